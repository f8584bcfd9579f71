#pragma once
// Small stateless file helpers shared by the downloader, the update engine and the font
// installer. None of them logs; each reports through its result.
//
// The existence test behind PathExists, GetFileSizeOrZero and ComputeFileSha256 treats
// "not found" errors as "nothing there" and raises std::filesystem::filesystem_error
// (operation "exists", or "file_size" for the size query) for any other failure; the
// updater run catches those at its thread boundary.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/os.h"

namespace hv {

// Lower-case hex SHA-256 of the file's contents (64 characters), or "" on any failure.
std::string ComputeFileSha256(const std::string& path);
// The same for what is left to read in an open stream (read to its end).
std::string ComputeStreamSha256(std::FILE* stream);

// SHA-256 of bytes handed over piece by piece, for a caller that sees them pass anyway.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  // Starts over with no bytes.
  void Reset();
  void Update(const void* data, std::size_t size);
  // Lower-case hex of the bytes so far (64 characters), or "" when the digest failed. The
  // hasher starts over afterwards.
  std::string Finish();
  // The same as 32 bytes into `digest`; false when the digest failed.
  bool FinishInto(unsigned char (&digest)[32]);

 private:
  struct Context;
  Context* ctx_;
  bool failed_ = false;
};

// Reads exactly `size` bytes at `offset` of an open stream (os::ReadAt, so the stream's
// buffer is not used). False on a short read (`error` 0) or a read error (`error` set).
bool ReadExactlyAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size, int& error);

// Size in bytes; 0 when nothing exists at the path.
std::uint64_t GetFileSizeOrZero(const std::string& path);

// True when a file, folder or link exists at the path.
bool PathExists(const std::string& path);

// The first symbolic link met on the way from `root` down to root + "/" + `relative` (the
// last item included; "/" and "\" separate), or "" when there is none. `root` itself and
// what lies above it are not looked at: a linked games folder is the player's choice.
std::string LinkBelow(const std::string& root, const std::string& relative);

// True when the folder exists afterwards (or the path is empty). Retries once after
// clearing read-only attributes along the path (bounded by `root` as below).
bool EnsureDirectory(const std::string& path, const std::string& root = "");

// Clears the read-only attribute on the path (or its nearest existing ancestor) and on
// that item's parent. True when at least one item was usable, or there was none.
// When the path is a file with more than one link nothing is touched (its attribute is
// shared with the other names, and it is replaced by a new file anyway); with a `root`,
// nothing at or above it is touched either.
bool ClearReadOnlyAlongPath(const std::string& path, const std::string& root = "");

// Removes what is at the path without following a link: a file, a link, or a folder with
// everything in it. True when nothing is there afterwards.
bool RemoveWithoutFollowing(const std::string& path);

// The engine's own temporary file root/relative (a partial download, an inflated file
// before it is moved into place), opened as os::OpenOwnFile opens it. Anything else found
// under that name (a link, a file with other links, a fifo, a folder) is removed, never
// followed, and `removed` is set for the caller to log; Append and Rewrite then open a
// fresh file in its place, Read opens nothing.
os::OwnFile OpenTempFile(const std::string& root, const std::string& relative, os::OwnFileMode mode,
                         bool& removed);

// `path` split as OpenTempFile and os::ReplaceFileBelow take it: (root, the rest after root
// and a separator), or ("", path) when it does not start so.
std::pair<std::string, std::string> SplitBelowRoot(const std::string& root, const std::string& path);

// Bytes free to the user on the volume holding the path (existing or not); 0 on failure.
std::uint64_t GetFreeDiskSpace(const std::string& path);

// Appends "?key=value" or "&key=value"; unchanged when url, key or value is empty.
std::string AppendQueryParameter(const std::string& url, const std::string& key, const std::string& value);

// AppendQueryParameter(url, "v", version) when the version is not empty.
std::string AppendVersionQuery(const std::string& url, const std::string& version);

// Writes `content` to `target` + ".tmp", then moves it over `target` durably
// (os::ReplaceFile), so there is never a moment without a whole file. False when the
// temporary file cannot be written (it is left for the next save to truncate) or the
// replace fails. The target's folder must exist.
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& content);

}  // namespace hv
