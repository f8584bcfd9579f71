// `halvorn-publish client --id CLIENT --version V --run-path PATH [options] SOURCE_DIR OUTPUT_DIR`:
// turns a client folder into the patch tree of one client, OUTPUT_DIR/<CLIENT>/manifest.json
// and OUTPUT_DIR/<CLIENT>/files/...
//
// Every file is streamed once for its SHA-256 and, from --compress-min bytes on, for its
// raw-DEFLATE transfer form ("files/<path>.gz"), which is kept only when it is smaller; the
// files are spread over --jobs threads. A file the file system reports as the one the last
// publish read (publish_state.h) is not read again: its entry and form come from the
// previous tree. Files the previous version installed that are gone become "delete"
// entries. Files of --chunk-min bytes and more are also cut into content-defined chunks,
// stored once each in the client's chunk store (chunk_store.h) with a chunk list that
// their entries name, so a launcher can fetch only the pieces it lacks; launchers that do
// not know chunks fetch the files as before. Memory stays bounded whatever the file sizes.
// The tree is built in a folder beside the target and renamed into place at the end, so a
// refused or failed run leaves the previous tree as it was and no half-written one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "chunk_store.h"
#include "client_settings.h"
#include "platform/file_identity.h"
#include "platform/os.h"
#include "progress_line.h"
#include "publish_common.h"
#include "publish_files.h"
#include "publish_state.h"
#include "update/manifest/chunk_list.h"
#include "update/manifest/manifest.h"
#include "update/archives/zip_extract.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using hv::publish::BadInput;
using hv::publish::ChunkStore;
using hv::publish::Narrow;
using hv::publish::PathProblem;
using hv::publish::PublishError;
using hv::publish::PublishedFile;
using hv::publish::PublishState;
using hv::publish::SystemError;
using hv::publish::Written;
using hv::publish::Writer;

constexpr std::uint64_t kDefaultCompressMin = 64 * 1024;
constexpr std::uint64_t kDefaultChunkMin = 4 << 20;
// The launcher's inflater counts in 32 bits on Windows: a file with a transfer form must
// stay below 4 GiB (its transfer form is smaller still).
constexpr std::uint64_t kCompressLimit = std::uint64_t{1} << 32;
constexpr const char* kOptionsFolder = "options";

bool IsUnder(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

struct SourceFile {
  std::string path;  // manifest path, "/" separated
  fs::path source;
};

// Collects the regular files under a folder in name order. Links are followed when they
// stay inside the folder; one that leaves it, dangles or closes a loop is refused, and so
// is anything that is neither a file nor a folder.
class SourceWalker {
 public:
  explicit SourceWalker(fs::path root) : root_(std::move(root)) {}

  std::vector<SourceFile> Walk() {
    std::vector<SourceFile> files;
    stack_.push_back(root_);
    WalkFolder(root_, "", files);
    return files;
  }

 private:
  void WalkFolder(const fs::path& folder, const std::string& prefix, std::vector<SourceFile>& out) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) throw PublishError(SystemError("cannot list", folder, ec.value()));
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string rel = prefix.empty() ? Narrow(entry.filename()) : prefix + "/" + Narrow(entry.filename());
      if (const std::string why = PathProblem(rel); !why.empty()) {
        throw PublishError("refusing " + rel + ": " + why);
      }
      const fs::file_status linkStatus = fs::symlink_status(entry, ec);
      if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
      fs::path resolved = entry;
      if (fs::is_symlink(linkStatus)) {
        resolved = fs::canonical(entry, ec);
        if (ec) throw PublishError("refusing " + rel + ": the symbolic link points to nothing usable");
        if (!IsUnder(resolved, root_)) {
          throw PublishError("refusing " + rel + ": the symbolic link points outside the source folder, to " +
                             Narrow(resolved));
        }
      }
      const fs::file_status status = fs::status(resolved, ec);
      if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
      if (fs::is_directory(status)) {
        const fs::path canonical = fs::canonical(resolved, ec);
        if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
        if (std::find(stack_.begin(), stack_.end(), canonical) != stack_.end()) {
          throw PublishError("refusing " + rel + ": the symbolic link leads back into a folder that contains it");
        }
        stack_.push_back(canonical);
        WalkFolder(entry, rel, out);
        stack_.pop_back();
      } else if (fs::is_regular_file(status)) {
        out.push_back({rel, entry});
      } else {
        throw PublishError("refusing " + rel + ": it is neither a regular file nor a folder");
      }
    }
  }

  fs::path root_;
  std::vector<fs::path> stack_;  // the canonical folders on the way down, to catch link loops
};

// Players on Windows see one file where names differ only in case, and a file cannot share
// its name with a folder there either.
void CheckCaseClashes(const std::vector<SourceFile>& files) {
  std::map<std::string, std::string> byLower;
  std::map<std::string, std::string> folders;  // lower-case folder -> a file below it
  for (const SourceFile& f : files) {
    const std::string lower = hv::publish::AsciiLower(f.path);
    auto [it, inserted] = byLower.emplace(lower, f.path);
    if (!inserted && it->second == f.path) {
      throw PublishError("refusing " + f.path + ": the source folder has a file where an option archive goes");
    }
    if (!inserted) throw PublishError("refusing " + f.path + ": it differs from " + it->second + " only in case");
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      folders.emplace(lower.substr(0, slash), f.path);
    }
  }
  for (const auto& [lower, path] : byLower) {
    if (auto it = folders.find(lower); it != folders.end()) {
      throw PublishError("refusing " + path + ": a folder of the same name (up to case) holds " + it->second);
    }
  }
}

double ModificationTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) throw PublishError(SystemError("cannot read the time of", path, ec.value()));
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Where a manifest entry's transfer form sits below the client folder.
fs::path FormPath(const json& entry) {
  fs::path p = fs::path("files") / hv::os::ToFsPath(entry.at("path").get<std::string>());
  if (!entry.value("compressed_sha256", std::string()).empty()) p += ".gz";
  return p;
}

// One source file of this run and what became of it.
struct Job {
  const SourceFile* file = nullptr;
  hv::os::FileIdentity identity;
  bool reused = false;  // taken over from the previous tree without reading the source
  bool carried = false;  // an option archive kept from the previous tree; it has no source here
  bool compressedNow = false;
  bool cutNow = false;
  json entry;
};

void SetChunkList(json& entry, std::uint64_t size, const std::string& sha256) {
  if (sha256.empty()) return;
  entry["chunk_list_size"] = size;
  entry["chunk_list_sha256"] = sha256;
}

// A previous entry's chunk list, when the store still holds it.
void KeepChunkList(json& entry, const json& old, const ChunkStore* store) {
  const std::string sha = old.value("chunk_list_sha256", std::string());
  if (store && !sha.empty() && store->Has(sha + ".list")) {
    SetChunkList(entry, old.value("chunk_list_size", std::uint64_t{0}), sha);
  }
}

// What PublishFile does beside the transfer form.
struct FileWork {
  fs::path filesDir;
  std::uint64_t compressMin = 0;
  ChunkStore* store = nullptr;  // none: nothing is cut
  std::uint64_t chunkMin = 0;
};

// Hashes the file and writes its transfer form: raw DEFLATE when it is at least
// `compressMin` bytes and deflate shrinks it, the file as it is otherwise. A file of
// `chunkMin` bytes or more is cut in the same read, its new chunks stored.
void PublishFile(Job& job, const FileWork& work, std::atomic<std::uint64_t>& bytes) {
  const SourceFile& f = *job.file;
  const fs::path plainOut = work.filesDir / hv::os::ToFsPath(f.path);
  json& entry = job.entry;
  std::optional<hv::publish::FileCutter> cutter;
  hv::publish::ReadTap tap;
  if (work.store && job.identity.size > 0 && job.identity.size >= work.chunkMin &&
      job.identity.size <= hv::MaxChunkedFileSize(hv::kDefaultChunkRule)) {
    cutter.emplace(*work.store, hv::kDefaultChunkRule, f.path);
    tap = [&](const char* p, std::size_t n) { cutter->Feed(p, n); };
  }
  if (job.identity.size < work.compressMin || job.identity.size >= kCompressLimit) {
    const Written w = hv::publish::CopyFile(f.source, plainOut, &bytes, tap);
    entry["size"] = w.size;
    entry["sha256"] = w.sha256;
  } else {
    fs::path formOut = plainOut;
    formOut += ".gz";
    const hv::publish::Published p = hv::publish::PublishPlainOrForm(f.source, plainOut, formOut, job.identity.size,
                                                                     kCompressLimit, &bytes, tap);
    entry["size"] = p.plain.size;
    entry["sha256"] = p.plain.sha256;
    if (p.compressed) {
      entry["compressed_size"] = p.form.size;
      entry["compressed_sha256"] = p.form.sha256;
      job.compressedNow = true;
    }
  }
  if (cutter) {
    const hv::publish::ChunkListRef list =
        cutter->Finish(entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>());
    SetChunkList(entry, list.size, list.sha256.Hex());
    job.cutNow = true;
  }
}

// Runs `work(i)` for i in [0, count) on up to `jobs` threads, redrawing the progress line
// while they run. The first failure stops the others and is thrown here.
template <typename Work>
void RunParallel(std::size_t count, unsigned jobs, hv::publish::ProgressLine& progress, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = std::min<std::size_t>(jobs, count);
  auto body = [&] {
    try {
      for (std::size_t i = next++; i < count && !failed.load(); i = next++) {
        work(i);
        ++progress.files;
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
      failed.store(true);
    }
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  };
  std::vector<std::thread> threads;
  const std::size_t started = running;
  for (std::size_t t = 0; t < started; ++t) threads.emplace_back(body);
  progress.Draw();
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      finished.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      progress.Draw();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  progress.Finish();
  if (error) std::rethrow_exception(error);
}

// The client tree that is being replaced, as far as this run needs it.
struct PreviousTree {
  fs::path dir;
  bool present = false;
  std::string version;
  json manifest;
  std::map<std::string, json> files;    // entries that install a file, by path
  std::map<std::string, json> deletes;  // "delete" entries, by path
};

PreviousTree LoadPreviousTree(const fs::path& dir) {
  PreviousTree prev;
  prev.dir = dir;
  const std::optional<std::string> text = hv::publish::ReadWholeFile(Narrow(dir / "manifest.json"));
  if (!text) return prev;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    throw PublishError("the previous tree's manifest " + Narrow(dir / "manifest.json") +
                       " is unreadable, so the files it installed cannot be tracked; move that tree away first");
  }
  prev.present = true;
  prev.version = doc.value("manifest_version", std::string());
  for (const json& e : doc.value("files", json::array())) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    const std::string path = e["path"].get<std::string>();
    (e.value("action", std::string("update")) == "delete" ? prev.deletes : prev.files)[path] = e;
  }
  prev.manifest = std::move(doc);
  return prev;
}

// Hard-links the transfer form of `entry` from the previous tree into the new one (copies
// it where links are not possible). False when the previous tree does not hold it at the
// size the entry gives.
bool LinkForm(const json& entry, const PreviousTree& prev, const fs::path& building) {
  const fs::path from = prev.dir / FormPath(entry);
  const fs::path to = building / FormPath(entry);
  std::error_code ec;
  const bool compressed = entry.contains("compressed_sha256");
  const std::uint64_t formSize = entry.value(compressed ? "compressed_size" : "size", std::uint64_t{0});
  if (fs::file_size(from, ec) != formSize || ec) return false;
  fs::create_directories(to.parent_path(), ec);
  if (ec) throw PublishError(SystemError("cannot create", to.parent_path(), ec.value()));
  fs::create_hard_link(from, to, ec);
  if (ec && !fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
    throw PublishError(SystemError("cannot copy", from, ec.value()));
  }
  return true;
}

// Takes a file's entry and transfer form over from the previous tree when the state says
// the source is the one that produced them and the tree still holds the form. The form is
// hard-linked (copied where links are not possible), never read from the source again.
bool ReuseFromPrevious(Job& job, const PublishState& state, const PreviousTree& prev, const fs::path& building,
                       const ChunkStore* store) {
  const auto record = state.files.find(job.file->path);
  const auto old = prev.files.find(job.file->path);
  if (record == state.files.end() || old == prev.files.end() || !(record->second.identity == job.identity)) {
    return false;
  }
  const PublishedFile& r = record->second;
  const json& e = old->second;
  if (e.value("sha256", std::string()) != r.sha256 || e.value("size", std::uint64_t{0}) != r.size ||
      e.value("compressed_sha256", std::string()) != r.compressedSha256 || !e.value("remote_path", std::string()).empty() ||
      e.value("chunk_list_sha256", std::string()) != r.chunkListSha256) {
    return false;
  }
  // Its chunk list must still be in the store; without it the file is cut again.
  if (!r.chunkListSha256.empty() && !(store && store->Has(r.chunkListSha256 + ".list"))) return false;
  json entry = {{"path", job.file->path}, {"size", r.size}, {"sha256", r.sha256}};
  if (!r.compressedSha256.empty()) {
    entry["compressed_size"] = r.compressedSize;
    entry["compressed_sha256"] = r.compressedSha256;
  }
  if (!LinkForm(entry, prev, building)) return false;
  SetChunkList(entry, r.chunkListSize, r.chunkListSha256);
  job.entry = std::move(entry);
  job.reused = true;
  return true;
}

// An option archive the previous tree published and this run keeps: its entry and
// transfer form exactly as they were (the archive is not read again).
void CarryFromPrevious(Job& job, const PreviousTree& prev, const fs::path& building, const ChunkStore* store) {
  const json& e = prev.files.at(job.file->path);
  json entry = {{"path", job.file->path}, {"size", e.value("size", std::uint64_t{0})},
                {"sha256", e.value("sha256", std::string())}};
  if (!e.value("compressed_sha256", std::string()).empty()) {
    entry["compressed_size"] = e.value("compressed_size", std::uint64_t{0});
    entry["compressed_sha256"] = e["compressed_sha256"];
  }
  if (!LinkForm(entry, prev, building)) {
    throw PublishError("the previous tree lost " + Narrow(FormPath(entry)) +
                       ", an option archive it published; give --options DIR again, or --no-options");
  }
  if (e.contains("mtime")) entry["mtime"] = e["mtime"];
  KeepChunkList(entry, e, store);
  job.entry = std::move(entry);
  job.reused = true;
  job.carried = true;
}

// What players' installs must lose: the files the previous version installed that are gone
// now, and the earlier "delete" entries, each until its path (or a folder of that name)
// comes back, compared without case as Windows does. Files players edit are never taken.
std::vector<json> DeleteEntries(const std::vector<Job>& jobs, const PreviousTree& prev, std::size_t& newlyDeleted) {
  std::set<std::string> taken;  // lower-case paths of the new files and their folders
  for (const Job& j : jobs) {
    const std::string lower = hv::publish::AsciiLower(j.file->path);
    taken.insert(lower);
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      taken.insert(lower.substr(0, slash));
    }
  }
  auto back = [&](const std::string& path) { return taken.count(hv::publish::AsciiLower(path)) != 0; };
  std::map<std::string, json> out;
  for (const auto& [path, e] : prev.deletes) {
    if (!back(path)) out[path] = e;
  }
  newlyDeleted = 0;
  for (const auto& [path, e] : prev.files) {
    if (back(path) || e.value("skip_if_exists", false) || out.count(path)) continue;
    out[path] = {{"path", path}, {"size", e.value("size", std::uint64_t{0})},
                 {"sha256", e.value("sha256", std::string())}, {"action", "delete"}};
    ++newlyDeleted;
  }
  std::vector<json> list;
  for (auto& [path, e] : out) list.push_back(std::move(e));
  return list;
}

// The manifest as players' installs see it: the published times are carried only.
json InstallContent(json manifest) {
  if (manifest.contains("files") && manifest["files"].is_array()) {
    for (json& f : manifest["files"]) {
      if (!f.is_object()) continue;
      // Chunk lists change how a file may be fetched, not what is installed.
      for (const char* key : {"mtime", "chunk_list_size", "chunk_list_sha256"}) f.erase(key);
    }
  }
  return manifest;
}

// The paths of --skip-if-exists: a file, or a folder whose files all count. A name that
// matches nothing may be a file that has left (release scripts keep their options) or a
// typo that would let updates overwrite what players edit: it is named, not refused.
std::set<std::string> SkipIfExistsPaths(const std::vector<SourceFile>& files, const std::vector<std::string>& given) {
  std::set<std::string> out;
  for (std::string g : given) {
    std::replace(g.begin(), g.end(), '\\', '/');
    while (!g.empty() && g.back() == '/') g.pop_back();
    bool matched = false;
    for (const SourceFile& f : files) {
      if (f.path == g || f.path.starts_with(g + "/")) out.insert(f.path), matched = true;
    }
    if (!matched) {
      std::fprintf(stderr, "%s: client: warning: --skip-if-exists %s is none of the files or folders of the source\n",
                   hv::publish::kProgram, g.c_str());
    }
  }
  return out;
}

bool IsClientId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The version travels in the "v" query of every file URL and names nothing on disk; it
// must not need escaping there.
// The option archives of --options DIR: every entry must be "<option>.zip" for an option
// the client's settings know, and an archive the launcher can unpack.
std::map<std::string, fs::path> OptionArchives(const fs::path& dir, const std::string& clientId,
                                               const fs::path& scratch) {
  const std::vector<std::string> known = hv::publish::OptionNamesFor(clientId);
  std::string knownText;
  for (const std::string& n : known) knownText += (knownText.empty() ? "" : ", ") + n;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw PublishError("the options folder " + Narrow(dir) + " is not a folder");
  std::map<std::string, fs::path> archives;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Narrow(it->path().filename());
    const std::string stem = name.size() > 4 && name.ends_with(".zip") ? name.substr(0, name.size() - 4) : "";
    if (stem.empty() || std::find(known.begin(), known.end(), stem) == known.end()) {
      throw PublishError("refusing option archive " + name + ": expected <option>.zip with an option of client " +
                         clientId + " (" + knownText + ")");
    }
    if (!fs::is_regular_file(it->path(), ec)) throw PublishError("refusing option archive " + name + ": not a file");
    // Unpacked here with the launcher's own checks, so an archive that every player's
    // launcher would refuse is caught now.
    std::string why;
    const fs::path trial = scratch / stem;
    if (!hv::ExtractArchiveInProcess(Narrow(it->path()), Narrow(trial), why)) {
      throw PublishError("refusing option archive " + name + ": the launcher cannot unpack it (" + why + ")");
    }
    fs::remove_all(trial, ec);
    archives[stem] = it->path();
  }
  if (ec) throw PublishError(SystemError("cannot list", dir, ec.value()));
  return archives;
}

// Puts `built` at `target`, replacing an earlier tree: the old one is moved aside first and
// restored when the new one cannot be moved in.
void MoveIntoPlace(const fs::path& built, const fs::path& target, const fs::path& aside) {
  std::error_code ec;
  const bool hadTree = fs::exists(fs::symlink_status(target, ec));
  if (hadTree) {
    fs::rename(target, aside, ec);
    if (ec) throw PublishError(SystemError("cannot move the previous tree aside:", target, ec.value()));
  }
  fs::rename(built, target, ec);
  if (ec) {
    const int error = ec.value();
    if (hadTree) fs::rename(aside, target, ec);
    throw PublishError(SystemError("cannot move the new tree into place:", target, error));
  }
  if (hadTree) fs::remove_all(aside, ec);  // what remains of it is only clutter
}

struct Request {
  std::string clientId;
  std::string version;
  std::string runPath;
  std::uint64_t compressMin = kDefaultCompressMin;
  std::uint64_t chunkMin = kDefaultChunkMin;  // 0: nothing is cut
  bool settings = false;
  bool noSettings = false;
  std::string optionsDir;
  bool noOptions = false;
  std::string keyPath;  // non-empty: sign manifest.json into manifest.json.sig
  std::vector<std::string> skipIfExists;
  unsigned jobs = 1;
  bool rehash = false;
  bool force = false;
  std::string sourceDir;
  std::string outputDir;
};

struct Counts {
  std::size_t reused = 0, read = 0, compressedNow = 0, cutNow = 0, added = 0, changed = 0, deleted = 0;
};

Counts CountChanges(const std::vector<Job>& jobs, const PreviousTree& prev, std::size_t deleted) {
  Counts c;
  c.deleted = deleted;
  for (const Job& j : jobs) {
    ++(j.reused ? c.reused : c.read);
    if (j.compressedNow) ++c.compressedNow;
    if (j.cutNow) ++c.cutNow;
    const auto old = prev.files.find(j.file->path);
    if (old == prev.files.end()) {
      ++c.added;
    } else if (old->second.value("sha256", std::string()) != j.entry["sha256"] ||
               old->second.value("size", std::uint64_t{0}) != j.entry["size"]) {
      ++c.changed;
    }
  }
  return c;
}

// A changed tree under a version that is already out: launchers holding that version skip
// the file check, so their players would never get the change.
void CheckVersionIsNew(const Request& r, const PreviousTree& prev, const json& manifest) {
  if (!prev.present || prev.version != r.version || InstallContent(prev.manifest) == InstallContent(manifest)) return;
  const std::string problem = "the tree differs from the published version " + r.version +
                              ", and launchers that have that version never look at its files again";
  if (!r.force) throw PublishError("refusing: " + problem + "; publish it under a new --version");
  std::fprintf(stderr, "%s: WARNING: --force: %s; players who have %s will keep their files until a new version\n",
               hv::publish::kProgram, problem.c_str(), r.version.c_str());
}

// Settings whose option archives are gone name no archive any more.
json WithoutMissingOptions(json settings, const json& options) {
  auto keep = [&](json& name) {
    if (name.is_string() && !name.get<std::string>().empty() && !options.contains(name.get<std::string>())) name = "";
  };
  for (auto& [client, list] : settings.items()) {
    if (!list.is_array()) continue;
    for (json& def : list) {
      if (!def.is_object()) continue;
      for (const char* key : {"enabled_option", "disabled_option"}) {
        if (def.contains(key)) keep(def[key]);
      }
      if (def.contains("choices") && def["choices"].is_array()) {
        for (json& choice : def["choices"]) {
          if (choice.is_object() && choice.contains("option")) keep(choice["option"]);
        }
      }
    }
  }
  return settings;
}

// The client settings and option archives the new manifest offers. --settings and
// --options DIR give new ones; without them the previous tree's are kept (a release
// script that names neither must not take them from players), unless --no-settings or
// --no-options drops them. `notes` says what was kept or dropped.
struct Offer {
  std::map<std::string, fs::path> archives;  // --options DIR: option -> archive
  std::vector<std::string> carried;          // archive paths kept from the previous tree
  json options = json::object();
  json settings;  // null: none
  std::vector<std::string> notes;
};

Offer MakeOffer(const Request& r, const PreviousTree& prev, const fs::path& building) {
  Offer offer;
  const json prevOptions = prev.present ? prev.manifest.value("options", json::object()) : json::object();
  const json prevSettings = prev.present ? prev.manifest.value("client_settings", json()) : json();
  const std::string since = " of " + prev.version;
  if (!r.optionsDir.empty()) {
    const fs::path scratch = building / "option-check";
    offer.archives = OptionArchives(hv::os::ToFsPath(r.optionsDir), r.clientId, scratch);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    for (const auto& [name, path] : offer.archives) {
      // Unpacked over the install folder itself.
      offer.options[name] = {{"source", std::string(kOptionsFolder) + "/" + name + ".zip"}, {"extract", ""}};
    }
  } else if (prevOptions.is_object() && !prevOptions.empty()) {
    if (r.noOptions) {
      offer.notes.push_back(std::to_string(prevOptions.size()) + " option archive(s)" + since +
                            " dropped (--no-options); players' installs lose them");
    } else {
      for (const auto& [name, def] : prevOptions.items()) {
        const std::string source = def.is_object() ? def.value("source", std::string()) : std::string();
        if (!prev.files.count(source)) {
          throw PublishError("the previous tree's option " + name + " names " + source +
                             ", which it does not publish; give --options DIR again, or --no-options");
        }
        offer.carried.push_back(source);
      }
      offer.options = prevOptions;
    }
  }
  if (r.settings) {
    std::set<std::string> available;
    for (const auto& [name, def] : offer.options.items()) available.insert(name);
    offer.settings = {{r.clientId, hv::publish::ClientSettingsJson(r.clientId, available)}};
  } else if (prevSettings.is_object()) {
    if (r.noSettings && !offer.carried.empty()) {
      throw PublishError("--no-settings would leave the option archives" + since +
                         " with no setting that selects them; add --no-options");
    }
    if (r.noSettings) {
      offer.notes.push_back("client settings" + since + " dropped (--no-settings)");
    } else {
      offer.settings = WithoutMissingOptions(prevSettings, offer.options);
    }
  }
  if (!r.settings && !offer.settings.is_null()) {
    offer.notes.push_back("client settings" + since + " carried over (--no-settings drops them)");
  }
  if (!offer.carried.empty()) {
    offer.notes.push_back(std::to_string(offer.carried.size()) + " option archive(s)" + since +
                          " carried over (--no-options drops them)");
  }
  return offer;
}

// Adds this version, with the chunk lists its manifest names, to the store's record of
// versions (replacing an earlier entry of the same version). A record that cannot be read
// is begun again from the previous manifest, with a warning: what older versions used is
// then no longer known, and the next prune removes it.
void RecordVersion(ChunkStore& store, const fs::path& previousStore, const PreviousTree& prev,
                   const std::string& version, const json& files) {
  auto listsOf = [](const json& entries) {
    std::set<std::string> lists;
    for (const json& e : entries) {
      const json* sha = e.is_object() && e.contains("chunk_list_sha256") ? &e["chunk_list_sha256"] : nullptr;
      if (sha && sha->is_string()) lists.insert(sha->get<std::string>());
    }
    return std::vector<std::string>(lists.begin(), lists.end());
  };
  std::string why;
  std::optional<std::vector<hv::publish::VersionRecord>> record = hv::publish::LoadVersionRecord(previousStore, why);
  if (!record) {
    std::fprintf(stderr, "%s: client: warning: %s; the record of versions starts again from %s\n",
                 hv::publish::kProgram, why.c_str(), prev.version.c_str());
    record.emplace();
    if (prev.present) record->push_back({prev.version, listsOf(prev.manifest.value("files", json::array()))});
  }
  std::erase_if(*record, [&](const hv::publish::VersionRecord& v) { return v.version == version; });
  record->push_back({version, listsOf(files)});
  hv::publish::SaveVersionRecord(store.dir(), *record);
}

int Publish(const Request& r) {
  std::error_code ec;
  const fs::path source = fs::canonical(hv::os::ToFsPath(r.sourceDir), ec);
  if (ec || !fs::is_directory(source, ec)) return BadInput("client: the source " + r.sourceDir + " is not a folder");
  const fs::path outputRoot = fs::weakly_canonical(fs::absolute(hv::os::ToFsPath(r.outputDir)), ec);
  if (ec) return BadInput("client: cannot resolve the output folder " + r.outputDir);
  const fs::path target = outputRoot / r.clientId;
  // The new tree must not be inside what is walked, and the swap must not remove the source.
  if (IsUnder(outputRoot, source) || IsUnder(source, target)) {
    return BadInput("client: the output folder and the source folder overlap; keep them apart");
  }

  const std::string stamp = std::to_string(hv::os::CurrentProcessId());
  const fs::path building = outputRoot / ("." + r.clientId + ".building-" + stamp);
  const fs::path aside = outputRoot / ("." + r.clientId + ".previous-" + stamp);
  const fs::path statePath = hv::publish::PublishStatePath(outputRoot, r.clientId);
  // The outermost folder this run creates, if any: a refused run takes it away again.
  fs::path created;
  for (fs::path p = outputRoot; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    created = p;
    if (p == p.parent_path()) break;
  }
  try {
    std::vector<SourceFile> files = SourceWalker(source).Walk();

    fs::create_directories(outputRoot, ec);
    if (ec) throw PublishError(SystemError("cannot create", outputRoot, ec.value()));
    fs::remove_all(building, ec);
    fs::create_directories(building / "files", ec);
    if (ec) throw PublishError(SystemError("cannot create", building, ec.value()));

    const PreviousTree prev = LoadPreviousTree(target);
    // The store goes on from the previous tree's (older versions' pieces stay until a prune).
    std::optional<ChunkStore> store;
    if (r.chunkMin > 0 || fs::is_directory(target / hv::publish::kChunksFolder, ec)) {
      store.emplace(building / hv::publish::kChunksFolder);
      store->CarryFrom(target / hv::publish::kChunksFolder);
    }
    ChunkStore* const storePtr = store ? &*store : nullptr;
    Offer offer = MakeOffer(r, prev, building);
    for (const auto& [name, path] : offer.archives) {
      files.push_back({std::string(kOptionsFolder) + "/" + name + ".zip", path});
    }
    const std::set<std::string> carried(offer.carried.begin(), offer.carried.end());
    for (const std::string& rel : offer.carried) files.push_back({rel, fs::path()});
    CheckCaseClashes(files);
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });

    std::string runPath = r.runPath;
    std::replace(runPath.begin(), runPath.end(), '\\', '/');
    if (std::none_of(files.begin(), files.end(), [&](const SourceFile& f) { return f.path == runPath; })) {
      throw PublishError("the run path " + r.runPath + " is not one of the files of " + r.sourceDir);
    }
    const std::set<std::string> playerFiles = SkipIfExistsPaths(files, r.skipIfExists);
    PublishState state = r.rehash ? PublishState{} : hv::publish::LoadPublishState(statePath);
    // The forms or chunk lists would come out differently.
    if (state.compressMin != r.compressMin || state.chunkMin != r.chunkMin) state.files.clear();

    std::vector<Job> jobs(files.size());
    std::vector<std::size_t> toRead;
    std::uint64_t bytesToRead = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      Job& job = jobs[i];
      job.file = &files[i];
      if (carried.count(files[i].path)) {
        CarryFromPrevious(job, prev, building, storePtr);
        continue;
      }
      const std::optional<hv::os::FileIdentity> id = hv::os::ReadFileIdentity(Narrow(files[i].source));
      if (!id) throw PublishError(SystemError("cannot read", files[i].source, errno));
      job.identity = *id;
      if (!ReuseFromPrevious(job, state, prev, building, storePtr)) {
        toRead.push_back(i);
        bytesToRead += id->size;
      }
    }
    hv::publish::ProgressLine progress(toRead.size(), bytesToRead);
    const FileWork work{building / "files", r.compressMin, r.chunkMin > 0 ? storePtr : nullptr, r.chunkMin};
    RunParallel(toRead.size(), r.jobs, progress, [&](std::size_t k) {
      Job& job = jobs[toRead[k]];
      job.entry = {{"path", job.file->path}};
      PublishFile(job, work, progress.bytes);
    });

    PublishState next;
    next.compressMin = r.compressMin;
    next.chunkMin = r.chunkMin;
    json list = json::array();
    for (Job& job : jobs) {
      if (!job.carried) job.entry["mtime"] = ModificationTime(job.file->source);
      if (playerFiles.count(job.file->path)) job.entry["skip_if_exists"] = true;
      list.push_back(job.entry);
      if (job.carried) {
        // What an earlier --options DIR read stays known, so giving that folder again reads nothing.
        if (const auto old = state.files.find(job.file->path); old != state.files.end()) next.files.insert(*old);
        continue;
      }
      next.files[job.file->path] = {job.identity, job.entry["size"].get<std::uint64_t>(),
                                    job.entry["sha256"].get<std::string>(),
                                    job.entry.value("compressed_size", std::uint64_t{0}),
                                    job.entry.value("compressed_sha256", std::string()),
                                    job.entry.value("chunk_list_size", std::uint64_t{0}),
                                    job.entry.value("chunk_list_sha256", std::string())};
    }
    std::size_t deleted = 0;
    for (json& d : DeleteEntries(jobs, prev, deleted)) list.push_back(std::move(d));

    json manifest = {{"manifest_version", r.version}, {"run_path", runPath}, {"files", std::move(list)}};
    if (!offer.options.empty()) manifest["options"] = offer.options;
    if (!offer.settings.is_null()) manifest["client_settings"] = offer.settings;
    CheckVersionIsNew(r, prev, manifest);
    if (store) RecordVersion(*store, target / hv::publish::kChunksFolder, prev, r.version, manifest["files"]);
    Writer out(building / "manifest.json");
    const std::string text = manifest.dump(1) + "\n";
    out.Write(text.data(), text.size());
    out.Close();
    if (!r.keyPath.empty()) {
      // The signature covers the exact bytes written above.
      std::string why;
      const std::optional<std::string> signature = hv::publish::SignWithKeyFile(r.keyPath, text, why);
      if (!signature) throw PublishError(why);
      Writer sig(building / "manifest.json.sig");
      const std::string line = *signature + "\n";
      sig.Write(line.data(), line.size());
      sig.Close();
    }

    // The old state describes the old tree: it goes before the swap, and the new one
    // comes after, so a state never names forms that are not there.
    fs::remove(statePath, ec);
    MoveIntoPlace(building, target, aside);
    if (!hv::publish::SavePublishState(statePath, next)) {
      std::fprintf(stderr, "%s: client: cannot write %s; the next publish reads every file again\n",
                   hv::publish::kProgram, Narrow(statePath).c_str());
    }

    std::size_t compressed = 0;
    std::uint64_t bytes = 0, transfer = 0;
    for (const Job& job : jobs) {
      const bool isCompressed = job.entry.contains("compressed_sha256");
      compressed += isCompressed ? 1 : 0;
      bytes += job.entry["size"].get<std::uint64_t>();
      transfer += job.entry[isCompressed ? "compressed_size" : "size"].get<std::uint64_t>();
    }
    const Counts c = CountChanges(jobs, prev, deleted);
    const std::string head = r.clientId + " " + r.version + ": ";
    hv::publish::WriteStdout(head + std::to_string(jobs.size()) + " files (" + std::to_string(compressed) +
                             " compressed), " + std::to_string(bytes) + " bytes, " + std::to_string(transfer) +
                             " to transfer -> " + Narrow(target) + "\n");
    hv::publish::WriteStdout(head + std::to_string(c.reused) + " reused, " + std::to_string(c.read) + " read, " +
                             std::to_string(c.compressedNow) + " compressed; " + std::to_string(c.added) + " added, " +
                             std::to_string(c.changed) + " changed, " + std::to_string(c.deleted) + " deleted" +
                             (prev.present ? " since " + prev.version : "") + "\n");
    if (store) {
      hv::publish::WriteStdout(head + std::to_string(c.cutNow) + " files cut into chunks, " +
                               std::to_string(store->newChunks()) + " new chunks stored (" +
                               std::to_string(store->newBytes()) + " bytes)\n");
    }
    for (const std::string& note : offer.notes) hv::publish::WriteStdout(head + note + "\n");
    return hv::tool::kExitOk;
  } catch (const std::exception& e) {
    fs::remove_all(building, ec);
    // Only empty folders go: fs::remove leaves one that something else put a file into.
    if (!created.empty()) {
      for (fs::path p = outputRoot; fs::remove(p, ec) && p != created; p = p.parent_path()) {
      }
    }
    return BadInput("client: " + std::string(e.what()));
  }
}

std::optional<std::uint64_t> ParseCount(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int RunClient(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args,
                                       {{"--id"},
                                        {"--version"},
                                        {"--run-path"},
                                        {"--compress-min", true, false},
                                        {"--chunk-min", true, false},
                                        {"--settings", false, false},
                                        {"--no-settings", false, false},
                                        {"--options", true, false},
                                        {"--no-options", false, false},
                                        {"--key", true, false},
                                        {"--skip-if-exists", true, false, true},
                                        {"--jobs", true, false},
                                        {"--rehash", false, false},
                                        {"--force", false, false}},
                                       {"SOURCE_DIR", "OUTPUT_DIR"}, "client", rc);
  if (!parsed) return rc;
  Request r;
  r.clientId = parsed->Value("--id");
  r.version = parsed->Value("--version");
  r.runPath = parsed->Value("--run-path");
  r.settings = parsed->Has("--settings");
  r.noSettings = parsed->Has("--no-settings");
  r.optionsDir = parsed->Value("--options");
  r.noOptions = parsed->Has("--no-options");
  r.keyPath = parsed->Value("--key");
  r.skipIfExists = parsed->Values("--skip-if-exists");
  r.rehash = parsed->Has("--rehash");
  r.force = parsed->Has("--force");
  r.sourceDir = parsed->positionals[0];
  r.outputDir = parsed->positionals[1];
  const auto usage = [](const std::string& message) {
    return hv::tool::UsageError(hv::publish::kProgram, "client: " + message);
  };
  if (!IsClientId(r.clientId)) return usage("--id takes letters, digits, '_' and '-'");
  if (!hv::IsManifestVersionToken(r.version)) {
    return usage("--version takes 1 to 64 letters, digits, '.', '_' and '-' (it goes into file names and URLs)");
  }
  if (parsed->Has("--compress-min")) {
    const std::optional<std::uint64_t> n = ParseCount(parsed->Value("--compress-min"));
    if (!n) return usage("--compress-min takes a number of bytes");
    r.compressMin = *n;
  }
  if (parsed->Has("--chunk-min")) {
    const std::optional<std::uint64_t> n = ParseCount(parsed->Value("--chunk-min"));
    if (!n) return usage("--chunk-min takes a number of bytes (0: cut nothing)");
    r.chunkMin = *n;
  }
  r.jobs = std::max(1u, std::thread::hardware_concurrency());
  if (parsed->Has("--jobs")) {
    const std::optional<std::uint64_t> n = ParseCount(parsed->Value("--jobs"));
    if (!n || *n == 0 || *n > 1024) return usage("--jobs takes a number of threads from 1 to 1024");
    r.jobs = static_cast<unsigned>(*n);
  }
  if (r.settings && r.noSettings) return usage("--settings and --no-settings contradict each other");
  if (!r.optionsDir.empty() && r.noOptions) return usage("--options and --no-options contradict each other");
  if (!r.optionsDir.empty() && !r.settings) {
    return usage("--options needs --settings (the settings name the archives)");
  }
  if (r.settings && !hv::publish::HasClientSettings(r.clientId)) {
    return BadInput("client: no client settings are known for client " + r.clientId);
  }
  return Publish(r);
}

hv::tool::CommandRegistration registration{
    {"client",
     "--id CLIENT --version V --run-path PATH [--compress-min BYTES] [--chunk-min BYTES] "
     "[--settings | --no-settings] "
     "[--options DIR | --no-options] [--key FILE] "
     "[--skip-if-exists PATH]... [--jobs N] [--rehash] [--force] SOURCE_DIR OUTPUT_DIR",
     "build OUTPUT_DIR/CLIENT (manifest.json, files/ and the chunk store chunks/) from a client folder, reusing "
     "what an earlier publish read",
     RunClient}};

}  // namespace
