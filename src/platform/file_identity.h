#pragma once
// What the file system says about a file without reading it: enough for a tool to tell
// that a file is the same one it saw before (same size, times and file number), so that its
// contents need not be read again.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace hv::os {

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // last write, nanoseconds since the system's epoch
  std::int64_t changedNs = 0;   // last change of contents or metadata (Linux: ctime)
  std::uint64_t fileNumber = 0; // Linux: inode; Windows: the file index
  std::uint64_t volume = 0;     // Linux: device; Windows: volume serial number

  bool operator==(const FileIdentity&) const = default;
};

// Follows links. nullopt when the file cannot be examined.
std::optional<FileIdentity> ReadFileIdentity(const std::string& path);
// The same for a file the caller holds open.
std::optional<FileIdentity> ReadFileIdentity(std::FILE* file);

}  // namespace hv::os
