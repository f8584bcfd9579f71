/*
 * Creates secret-holding files and scratch folders that other users cannot open, and reports
 * failures as errno values. WritePrivateFile keeps the first error through write, sync and close,
 * and any error after creation removes the file.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace hv::os {

bool WritePrivateFile(const std::string& path, const std::string& content, int& error) {
  error = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // Returning here leaves a file that already existed untouched, since the unlink below is never
  // reached.
  if (fd < 0) {
    error = errno;
    return false;
  }
  // A strict umask may have taken the owner's bits too; the key file is meant to be 0600.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // write may take only part of the data; the next pass goes on from there.
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool IsFileExistsError(int code) { return code == EEXIST; }

std::string CreatePrivateTempFolder(const std::string& prefix, int& error) {
  error = 0;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = ec.value();
    return {};
  }
  const std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    error = errno;
    return {};
  }
  return std::string(name.data());
}

}  // namespace hv::os
