/*
 * Looks up a file by path or open stream and reduces either result to the same FileIdentity, or
 * nullopt when the lookup fails.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace hv::os {

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedNs = ns(st.st_mtim);
  id.changedNs = ns(st.st_ctim);
  id.fileNumber = static_cast<std::uint64_t>(st.st_ino);
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  return id;
}

}  // namespace

std::optional<FileIdentity> ReadFileIdentity(const std::string& path) {
  struct stat st {};
  // Follows symbolic links, so a link reports its target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::optional<FileIdentity> ReadFileIdentity(std::FILE* file) {
  struct stat st {};
  if (!file || ::fstat(::fileno(file), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

}  // namespace hv::os
