// `halvorn-publish verify [--key-public B64] TREE`: checks a patch tree before it is made
// public. For every client (TREE itself when it holds a manifest.json, otherwise each
// folder of TREE that does): every entry's file or transfer form is there with its size
// and hash (a form must inflate to the file's), no file in files/ is left unlisted, the
// launcher's rule for a usable manifest accepts it (ParseManifest: paths, sizes, digests, the
// run path among the files), it has a version and a run path, and with --key-public the
// manifest's signature verifies; the chunk store holds every chunk list that the manifest
// and the record of versions name, each with its size, digest and the format's rules, and
// every chunk of those lists, whose bytes (inflated where stored so) hash to its name, and
// nothing else. Exit 0 with one summary line, or 1 with one line per problem.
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
#include "update/manifest/manifest_signature.h"
#include "update/self_update/package_signature.h"

namespace {

namespace fs = std::filesystem;
using hv::publish::Narrow;

constexpr int kExitProblems = 1;

struct Report {
  std::vector<std::string> problems;
  std::size_t clients = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t chunkLists = 0;
  std::size_t chunks = 0;
};

class ClientCheck {
 public:
  ClientCheck(fs::path dir, std::string name, std::string publicKey, Report& report)
      : dir_(std::move(dir)), name_(std::move(name)), key_(std::move(publicKey)), report_(report) {}

  void Run() {
    const std::optional<std::string> text = hv::publish::ReadWholeFile(Narrow(dir_ / "manifest.json"));
    if (!text) return Problem("manifest.json cannot be read");
    // The launcher's own rule decides whether players can use the manifest at all.
    hv::ManifestRefusal refusal;
    const std::optional<hv::Manifest> m = hv::ParseManifest(*text, &refusal);
    if (!m) return Problem("manifest.json is refused by the launcher: reason=" + refusal.reason + refusal.detail);
    ++report_.clients;
    if (m->manifest_version.empty()) Problem("manifest_version is missing (launchers then verify every file each run)");
    if (!m->has_files_array) return Problem("manifest.json has no files array");
    for (const hv::ManifestFile& f : m->files) CheckEntry(f);
    if (m->run_path.empty()) Problem("run_path is missing");
    CheckUnlisted();
    CheckChunkStore(*m);
    CheckSignature(*text);
  }

 private:
  void Problem(const std::string& what) { report_.problems.push_back(name_ + ": " + what); }

  void CheckEntry(const hv::ManifestFile& f) {
    if (f.IsDelete()) return;  // nothing to serve
    const std::string server = f.ServerPath();
    ++report_.files;
    report_.bytes += f.size;
    if (!f.IsCompressed()) {
      CheckFile(f.path, server, f.size, f.sha256.Hex(), false);
      return;
    }
    CheckFile(f.path, server + ".gz", static_cast<std::uint64_t>(f.compressed_size), f.compressed_sha256.Hex(), true);
    if (!served_.count(server + ".gz")) return;
    const hv::publish::Written plain = hv::publish::HashInflated(dir_ / hv::os::ToFsPath(server + ".gz"));
    if (plain.sha256.empty()) return Problem(server + ".gz: not one whole raw-DEFLATE stream");
    if (plain.size != f.size || plain.sha256 != f.sha256) {
      Problem(server + ".gz: inflates to " + std::to_string(plain.size) + " bytes with sha256 " + plain.sha256 +
              ", the entry says " + std::to_string(f.size) + " bytes with sha256 " + f.sha256.Hex());
    }
  }

  void CheckFile(const std::string& path, const std::string& server, std::uint64_t size, const std::string& sha,
                 bool form) {
    const fs::path file = dir_ / hv::os::ToFsPath(server);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return Problem(server + ": missing (" + (form ? "transfer form of " : "") + path + ")");
    served_.insert(server);
    const hv::publish::Written got = hv::publish::HashFile(file);
    if (got.size != size) {
      return Problem(server + ": " + std::to_string(got.size) + " bytes, the entry says " + std::to_string(size));
    }
    if (got.sha256 != sha) Problem(server + ": sha256 " + got.sha256 + ", the entry says " + sha);
  }

  void CheckUnlisted() {
    std::error_code ec;
    const fs::path files = dir_ / "files";
    if (!fs::is_directory(files, ec)) return;
    std::vector<std::string> unlisted;
    for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      // Narrowed from the path itself: generic_string() goes through the ANSI code page on
      // Windows, which has no room for most names.
      std::string rel = Narrow(it->path().lexically_relative(dir_));
      if constexpr (fs::path::preferred_separator == '\\') std::replace(rel.begin(), rel.end(), '\\', '/');
      if (!served_.count(rel)) unlisted.push_back(rel);
    }
    std::sort(unlisted.begin(), unlisted.end());
    for (const std::string& rel : unlisted) Problem(rel + ": not listed in the manifest");
  }

  void CheckSignature(const std::string& text) {
    if (key_.empty()) return;
    const std::optional<std::string> sig = hv::publish::ReadWholeFile(Narrow(dir_ / "manifest.json.sig"));
    if (!sig) return Problem("manifest.json.sig is missing (launchers with manifest_public_key refuse the manifest)");
    std::string why;
    if (!hv::VerifyManifestSignature(text, *sig, key_, why)) Problem("manifest.json.sig does not verify: " + why);
  }

  void CheckChunkStore(const hv::Manifest& m) {
    for (const hv::ManifestFile& f : m.files) {
      if (f.HasChunkList() && !f.IsDelete()) CheckList(f.chunk_list_sha256.Hex(), &f);
    }
    std::string why;
    const std::optional<std::vector<hv::publish::VersionRecord>> record =
        hv::publish::LoadVersionRecord(dir_ / hv::publish::kChunksFolder, why);
    if (!record) {
      Problem(why);
    } else if (!stored_.empty() && (record->empty() || record->back().version != m.manifest_version)) {
      Problem(std::string("chunks/") + hv::publish::kVersionsRecord + ": does not end with version " +
              m.manifest_version + " (prune would not know what it uses)");
    }
    if (record) {
      for (const hv::publish::VersionRecord& v : *record) {
        for (const std::string& list : v.lists) CheckList(list, nullptr);
      }
    }
    CheckUnusedPieces();
  }

  // One chunk list and its chunks, each checked once. `f` is the entry that names it.
  void CheckList(const std::string& hex, const hv::ManifestFile* f) {
    const std::string name = hex + ".list";
    const std::string rel = std::string("chunks/") + name;
    const std::string of = f ? " (chunk list of " + f->path + ")" : " (chunk list of an earlier version)";
    if (f) ++report_.chunkLists;
    if (!stored_.insert(name).second) {
      if (f) CheckListMatches(rel, f);
      return;
    }
    // Until it passes, its chunks are not known, and nothing in the store counts as unused.
    ++listsUnknown_;
    std::error_code ec;
    const fs::path file = dir_ / hv::os::ToFsPath(rel);
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return Problem(rel + ": missing" + of);
    if (f && size != f->chunk_list_size) {
      return Problem(rel + ": " + std::to_string(size) + " bytes, the entry says " + std::to_string(f->chunk_list_size));
    }
    if (size > hv::kMaxChunkListSize) return Problem(rel + ": larger than any chunk list may be" + of);
    const std::optional<std::string> bytes = hv::publish::ReadWholeFile(hv::publish::Narrow(file));
    if (!bytes) return Problem(rel + ": cannot be read");
    if (const std::string sha = hv::publish::Sha256Hex(*bytes); sha != hex) {
      return Problem(rel + ": sha256 " + sha + ", its name says " + hex + of);
    }
    const std::optional<hv::ChunkList> list = hv::ParseChunkList(*bytes, why_);
    if (!list) return Problem(rel + ": refused by the launcher: " + why_ + of);
    lists_[name] = list->header;
    --listsUnknown_;
    if (f) CheckListMatches(rel, f);
    for (const hv::ChunkEntry& c : list->chunks) CheckChunk(c, f ? f->path : "an earlier version");
  }

  void CheckListMatches(const std::string& rel, const hv::ManifestFile* f) {
    const auto it = lists_.find(f->chunk_list_sha256.Hex() + ".list");
    if (it == lists_.end()) return;  // its own problem is reported
    if (it->second.fileSize != f->size || !(it->second.fileSha256 == f->sha256)) {
      Problem(rel + ": describes a file of " + std::to_string(it->second.fileSize) + " bytes with sha256 " +
              it->second.fileSha256.Hex() + ", not " + f->path);
    }
  }

  void CheckChunk(const hv::ChunkEntry& c, const std::string& of) {
    const std::string hex = c.sha256.Hex();
    if (!stored_.insert(hex).second) return;
    ++report_.chunks;
    const std::string rel = hv::ChunkStorePath(c.sha256);
    std::string why;
    const std::optional<std::string> bytes = hv::publish::ReadStoredChunk(dir_ / hv::os::ToFsPath(rel), c, why);
    if (!bytes) return Problem(rel + ": " + why + " (chunk of " + of + ")");
    if (const std::string sha = hv::publish::Sha256Hex(*bytes); sha != hex) {
      Problem(rel + ": its bytes hash to " + sha + " (chunk of " + of + ")");
    }
  }

  void CheckUnusedPieces() {
    std::error_code ec;
    const fs::path store = dir_ / hv::publish::kChunksFolder;
    if (!fs::is_directory(store, ec) || listsUnknown_ > 0) return;
    std::vector<std::string> unused;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = hv::publish::Narrow(it->path().filename());
      if (name != hv::publish::kVersionsRecord && !stored_.count(name)) unused.push_back("chunks/" + name);
    }
    std::sort(unused.begin(), unused.end());
    for (const std::string& rel : unused) Problem(rel + ": used by no recorded version (prune removes it)");
  }

  fs::path dir_;
  std::string name_;
  std::string key_;
  Report& report_;
  std::set<std::string> served_;                   // tree files that entries name, relative to dir_
  std::set<std::string> stored_;                   // store names checked (chunks and lists)
  std::map<std::string, hv::ChunkListHeader> lists_;  // lists that passed, by store name
  std::string why_;
  std::size_t listsUnknown_ = 0;  // chunk lists that could not be read
};

int RunVerify(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args, {{"--key-public", true, false}}, {"TREE"}, "verify", rc);
  if (!parsed) return rc;
  const std::string key = parsed->Value("--key-public");
  if (parsed->Has("--key-public")) {
    const std::optional<std::string> raw = hv::DecodeBase64(key);
    if (!raw || raw->size() != hv::kEd25519PublicKeySize) {
      return hv::tool::UsageError(hv::publish::kProgram, "verify: --key-public takes base64 of a 32-byte public key");
    }
  }
  const fs::path tree = hv::os::ToFsPath(parsed->positionals[0]);
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return hv::publish::BadInput("verify: " + Narrow(tree) + " is not a folder");

  Report report;
  try {
    const std::vector<fs::path> clients = hv::publish::ClientFolders(tree);
    if (clients.empty()) report.problems.push_back(Narrow(tree) + ": no client folder with a manifest.json");
    for (const fs::path& c : clients) ClientCheck(c, Narrow(c.filename()), key, report).Run();
  } catch (const std::exception& e) {
    report.problems.push_back(e.what());
  }
  if (!report.problems.empty()) {
    std::string text;
    for (const std::string& p : report.problems) text += p + "\n";
    hv::publish::WriteStdout(text);
    std::fprintf(stderr, "%s: verify: %zu problem(s) in %s\n", hv::publish::kProgram, report.problems.size(),
                 Narrow(tree).c_str());
    return kExitProblems;
  }
  hv::publish::WriteStdout("verified " + Narrow(tree) + ": " + std::to_string(report.clients) + " client(s), " +
                           std::to_string(report.files) + " files, " + std::to_string(report.bytes) +
                           " bytes" +
                           (report.chunkLists ? ", " + std::to_string(report.chunkLists) + " chunk lists and " +
                                                    std::to_string(report.chunks) + " chunks"
                                              : "") +
                           ", all present and intact" + (key.empty() ? "" : ", signatures verified") + "\n");
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"verify", "[--key-public B64] TREE",
     "check a patch tree: every listed file present and intact, nothing unlisted, safe names, signatures; exit 1 "
     "with the problems",
     RunVerify}};

}  // namespace
