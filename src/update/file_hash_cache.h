#pragma once
// Per-client cache of verified file hashes, so that an update check can accept a large
// file whose size and last-write time have not changed without reading it again.
//
// One JSON file per client ("file_hash_cache/<client>.json" below the working directory),
// bound to the absolute install path: a cache written for another install path is ignored
// and replaced at the next save. Written compactly with sorted keys:
//   {"complete":bool,"entries":{path:{"mtime":int64,"sha256":text,"size":uint64}},
//    "install_path":text}
// "mtime" is the raw last-write time count (100-ns ticks since 1601-01-01 UTC).
//
// One object per update check or download run; not thread-safe (download workers share
// it under their run's lock, the check's workers through VerifyFile's lock). No operation
// throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace hv {

// File path text -> lower-case hex SHA-256, "" when the file cannot be read.
using FileHashFunction = std::function<std::string(const std::string& path)>;

// "file_hash_cache" / (clientKey + ".json"), relative to the working directory.
std::filesystem::path FileHashCachePath(const std::string& clientKey);

struct FileHashCache {
  std::filesystem::path cache_path;
  std::string install_path;  // absolute, lexically normalised
  FileHashFunction hash;
  nlohmann::json entries = nlohmann::json::object();  // manifest path -> entry
  bool complete = false;  // the last run of this install left nothing to fetch
  bool dirty = false;     // changed since loading or the last successful save

  // True when the file at `path` has `size` bytes and the SHA-256 `sha256`. A matching
  // entry (same size and last-write time) answers without reading the file, either way:
  // its digest is the file's; otherwise the file is hashed and the entry updated. A file that changes while it is being
  // hashed gives false and leaves the cache as it was. With `entriesMutex`, threads may
  // share the cache: the entries are read and changed under that lock, and the file is
  // hashed outside it.
  bool VerifyFile(const std::string& key, const std::string& path, std::uint64_t size,
                  const std::string& sha256, std::mutex* entriesMutex = nullptr);

  // Stores the entry of a file the caller has just verified itself, without hashing.
  // Does nothing when the file's size differs from `size` or its time cannot be read.
  void RecordFile(const std::string& key, const std::string& path, std::uint64_t size,
                  const std::string& sha256);

  // Forgets a file that is about to be fetched again; clears `complete`.
  void RemoveEntry(const std::string& key);

  void MarkComplete();
};

// Never fails: an unreadable, unparsable or foreign cache file gives an empty cache.
// `hash` defaults to ComputeFileSha256.
FileHashCache LoadFileHashCache(const std::filesystem::path& cachePath, const std::string& installPath,
                                FileHashFunction hash = nullptr);

// Writes the cache when it is dirty, through cache path + ".tmp" and an atomic replace.
// True when nothing needed writing or the write succeeded.
bool SaveFileHashCache(FileHashCache& cache);

}  // namespace hv
