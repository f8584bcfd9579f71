// `halvorn-publish prune --keep N [--dry-run] TREE`: empties the chunk store of what no kept
// version uses. For every client (TREE itself when it holds a manifest.json, otherwise each
// folder of TREE that does), the kept versions are the last N of its record of versions
// (chunks/versions.json, newest last, one entry per `client` publish into the tree) and the
// version its manifest.json names; every chunk list they name is kept with every chunk it
// lists, and every other piece of the store is removed. The record is trimmed to the kept
// versions first, so a prune cut short leaves only pieces the next one removes. A chunk list
// a kept version names that cannot be read stops the client's prune: what it uses is not
// known. Prints each piece removed and, per client, what was kept and the bytes freed;
// --dry-run prints the same and removes nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/command_table.h"
#include "chunk_store.h"
#include "platform/os.h"
#include "publish_common.h"
#include "publish_files.h"
#include "update/manifest/chunk_list.h"
#include "update/manifest/manifest.h"

namespace {

namespace fs = std::filesystem;
using hv::publish::Narrow;
using hv::publish::PublishError;
using hv::publish::VersionRecord;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? "none" : out;
}

// The store names (chunks and lists) that `lists` use.
std::set<std::string> PiecesUsedBy(const fs::path& store, const std::set<std::string>& lists) {
  std::set<std::string> used;
  for (const std::string& hex : lists) {
    const std::string name = hex + ".list";
    const std::optional<std::string> bytes = hv::publish::ReadWholeFile(Narrow(store / name));
    std::string why = "cannot be read";
    std::optional<hv::ChunkList> list;
    if (bytes && hv::publish::Sha256Hex(*bytes) == hex) {
      list = hv::ParseChunkList(*bytes, why);
    } else if (bytes) {
      why = "its bytes do not match its name";
    }
    if (!list) {
      throw PublishError("chunks/" + name + ", which a kept version uses, " + why +
                         "; nothing is removed (halvorn-publish verify tells more)");
    }
    used.insert(name);
    for (const hv::ChunkEntry& c : list->chunks) used.insert(c.sha256.Hex());
  }
  return used;
}

void PruneClient(const fs::path& dir, std::size_t keep, bool dryRun) {
  const std::string client = Narrow(dir.filename());
  const fs::path store = dir / hv::publish::kChunksFolder;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    hv::publish::WriteStdout(client + ": no chunk store, nothing to prune\n");
    return;
  }
  const std::optional<std::string> text = hv::publish::ReadWholeFile(Narrow(dir / "manifest.json"));
  hv::ManifestRefusal refusal;
  const std::optional<hv::Manifest> manifest = text ? hv::ParseManifest(*text, &refusal) : std::nullopt;
  if (!manifest) throw PublishError("manifest.json is unusable, so what players fetch now is not known");
  std::string why;
  std::optional<std::vector<VersionRecord>> record = hv::publish::LoadVersionRecord(store, why);
  if (!record) throw PublishError(why + "; nothing is removed");

  const std::size_t cut = record->size() > keep ? record->size() - keep : 0;
  std::vector<std::string> dropped, kept;
  std::set<std::string> lists;
  for (std::size_t i = 0; i < record->size(); ++i) {
    const VersionRecord& v = (*record)[i];
    (i < cut ? dropped : kept).push_back(v.version);
    if (i >= cut) lists.insert(v.lists.begin(), v.lists.end());
  }
  for (const hv::ManifestFile& f : manifest->files) {
    if (f.HasChunkList()) lists.insert(f.chunk_list_sha256.Hex());
  }
  const std::set<std::string> used = PiecesUsedBy(store, lists);

  std::vector<std::pair<std::string, std::uint64_t>> unused;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Narrow(it->path().filename());
    std::error_code sizeError;
    if (name == hv::publish::kVersionsRecord || used.count(name)) continue;
    unused.emplace_back(name, it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0);
  }
  if (ec) throw PublishError(hv::publish::SystemError("cannot list", store, ec.value()));
  std::sort(unused.begin(), unused.end());

  if (!dryRun && cut > 0) {
    record->erase(record->begin(), record->begin() + static_cast<std::ptrdiff_t>(cut));
    hv::publish::SaveVersionRecord(store, *record);
  }
  std::uint64_t freed = 0;
  std::size_t chunks = 0, chunkLists = 0;
  std::string lines;
  for (const auto& [name, size] : unused) {
    if (!dryRun) {
      fs::remove_all(store / hv::os::ToFsPath(name), ec);
      if (ec) throw PublishError(hv::publish::SystemError("cannot remove", store / name, ec.value()));
    }
    lines += client + ": " + (dryRun ? "would remove" : "removed") + " chunks/" + name + " (" + std::to_string(size) +
             " bytes)\n";
    freed += size;
    ++(name.ends_with(".list") ? chunkLists : chunks);
  }
  hv::publish::WriteStdout(lines + client + ": kept " + Join(kept) + "; " + (dryRun ? "would drop " : "dropped ") +
                           Join(dropped) + "; " + (dryRun ? "would remove " : "removed ") + std::to_string(chunks) +
                           " chunks and " + std::to_string(chunkLists) + " chunk lists, " + std::to_string(freed) +
                           " bytes " + (dryRun ? "would be " : "") + "freed\n");
}

int RunPrune(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args, {{"--keep"}, {"--dry-run", false, false}}, {"TREE"}, "prune", rc);
  if (!parsed) return rc;
  const std::string keepText = parsed->Value("--keep");
  std::size_t keep = 0;
  const bool digits = !keepText.empty() && keepText.size() <= 6 &&
                      std::all_of(keepText.begin(), keepText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) keep = std::stoul(keepText);
  if (keep == 0) {
    return hv::tool::UsageError(hv::publish::kProgram, "prune: --keep takes a number of versions from 1 to 999999");
  }
  const fs::path tree = hv::os::ToFsPath(parsed->positionals[0]);
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return hv::publish::BadInput("prune: " + Narrow(tree) + " is not a folder");
  const std::vector<fs::path> clients = hv::publish::ClientFolders(tree);
  if (clients.empty()) return hv::publish::BadInput("prune: " + Narrow(tree) + " has no client folder with a manifest.json");
  for (const fs::path& c : clients) {
    try {
      PruneClient(c, keep, parsed->Has("--dry-run"));
    } catch (const std::exception& e) {
      return hv::publish::BadInput("prune: " + Narrow(c.filename()) + ": " + e.what());
    }
  }
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"prune", "--keep N [--dry-run] TREE",
     "remove the chunks and chunk lists that neither the last N published versions nor the current manifest use",
     RunPrune}};

}  // namespace
