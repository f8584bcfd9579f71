#include "update/file_hash_cache.h"

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "config/json_nesting.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "system/paths.h"

namespace hv {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::uint64_t> SizeOf(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(os::ToFsPath(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

json Entry(std::uint64_t size, std::int64_t mtime, const std::string& sha256) {
  return json{{"size", size}, {"mtime", mtime}, {"sha256", sha256}};
}

// True when `entry` is a well-formed record of a file with this size and time.
bool EntryMatches(const json& entry, std::uint64_t size, std::int64_t mtime) {
  if (!entry.is_object()) return false;
  auto s = entry.find("size");
  auto t = entry.find("mtime");
  if (s == entry.end() || t == entry.end()) return false;
  if (!s->is_number_unsigned() && !(s->is_number_integer() && s->get<std::int64_t>() >= 0)) return false;
  if (!t->is_number_integer()) return false;
  if (s->get<std::uint64_t>() != size) return false;
  // A time stored as unsigned is still an integer; the library compares across the two.
  return *t == json(mtime);
}

// A SHA-256 as this cache writes it: 64 lower-case hex digits.
bool IsDigestText(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

fs::path FileHashCachePath(const std::string& clientKey) {
  return fs::path("file_hash_cache") / os::ToFsPath(clientKey + ".json");
}

FileHashCache LoadFileHashCache(const fs::path& cachePath, const std::string& installPath, FileHashFunction hash) {
  FileHashCache cache;
  cache.cache_path = cachePath;
  cache.hash = hash ? std::move(hash) : FileHashFunction(ComputeFileSha256);
  cache.install_path = AbsoluteNormalPath(installPath);

  std::ifstream in(cachePath, std::ios::binary);
  if (!in.is_open()) return cache;
  std::ostringstream text;
  text << in.rdbuf();

  if (JsonNestingDepth(text.str()) > kMaxJsonNesting) return cache;
  json root = json::parse(text.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (root.is_discarded() || !root.is_object()) return cache;

  auto path = root.find("install_path");
  if (path == root.end() || !path->is_string() || path->get<std::string>() != cache.install_path) return cache;
  auto entries = root.find("entries");
  if (entries == root.end() || !entries->is_object()) return cache;

  cache.entries = *entries;
  auto complete = root.find("complete");
  cache.complete = complete != root.end() && complete->is_boolean() && complete->get<bool>();
  return cache;
}

bool FileHashCache::VerifyFile(const std::string& key, const std::string& path, std::uint64_t size,
                               const std::string& sha256, std::mutex* entriesMutex) {
  auto lockEntries = [entriesMutex] {
    return entriesMutex ? std::unique_lock<std::mutex>(*entriesMutex) : std::unique_lock<std::mutex>();
  };
  std::optional<std::uint64_t> size0 = SizeOf(path);
  if (!size0 || *size0 != size) return false;
  std::optional<std::int64_t> t0 = os::LastWriteTime(path);
  if (!t0) return false;

  // The file is not the manifest's: its entry goes, and so does `complete`.
  auto forget = [&] {
    if (entries.erase(key) > 0) dirty = true;
    if (complete) {
      complete = false;
      dirty = true;
    }
    return false;
  };
  {
    const auto lock = lockEntries();
    auto it = entries.find(key);
    if (it != entries.end() && EntryMatches(*it, size, *t0)) {
      auto cached = it->find("sha256");
      if (cached != it->end() && cached->is_string() && cached->get<std::string>() == sha256) return true;
      // Unchanged since it hashed to another digest: it differs without being read again, so
      // a delta update's cut is the only pass over it.
      if (cached != it->end() && IsDigestText(*cached)) return forget();
    }
  }

  std::string actual;
  try {
    actual = hash(path);
  } catch (const std::exception&) {
    actual.clear();  // unreadable counts as a mismatch
  }

  std::optional<std::uint64_t> size1 = SizeOf(path);
  if (!size1 || *size1 != size) return false;
  std::optional<std::int64_t> t1 = os::LastWriteTime(path);
  if (!t1 || *t1 != *t0) return false;  // changed while it was read: decide nothing

  const auto lock = lockEntries();
  if (!actual.empty() && actual == sha256) {
    entries[key] = Entry(size, *t0, actual);
    dirty = true;
    return true;
  }
  return forget();
}

void FileHashCache::RecordFile(const std::string& key, const std::string& path, std::uint64_t size,
                               const std::string& sha256) {
  std::optional<std::uint64_t> actual = SizeOf(path);
  if (!actual || *actual != size) return;
  std::optional<std::int64_t> t = os::LastWriteTime(path);
  if (!t) return;
  entries[key] = Entry(size, *t, sha256);
  dirty = true;
}

void FileHashCache::RemoveEntry(const std::string& key) {
  if (entries.erase(key) > 0) dirty = true;
  if (complete) {
    complete = false;
    dirty = true;
  }
}

void FileHashCache::MarkComplete() {
  if (!complete) {
    complete = true;
    dirty = true;
  }
}

bool SaveFileHashCache(FileHashCache& cache) {
  if (!cache.dirty) return true;

  const fs::path& target = cache.cache_path;
  if (target.has_parent_path() && !EnsureDirectory(os::FromFsPath(target.parent_path()))) return false;

  json root{{"install_path", cache.install_path}, {"entries", cache.entries}, {"complete", cache.complete}};
  // Replacement characters rather than an exception for text that is not valid UTF-8.
  // An atomic replace: there is never a moment without a cache file, and a crash leaves
  // either the old or the new one.
  if (!WriteFileAtomically(target, root.dump(-1, ' ', false, json::error_handler_t::replace))) return false;
  cache.dirty = false;
  return true;
}

}  // namespace hv
