/*
 * Opens, reads, cuts and replaces files while refusing symbolic links, files with a second hard
 * link and special files under an expected name. With a root given, folders are walked one at a
 * time with openat, each step relative to the descriptor of the one before, so a link met on the
 * way stops the walk. With an empty root the path's folders are opened as they stand. OpenOwnFile
 * judges the descriptor it has opened, not the name, and Fd owns descriptors until a stream or the
 * caller takes over.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"

namespace hv::os {
namespace {

// Empty and "." parts are dropped: "a//./b/" gives a and b, and "" gives no parts.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size() itself: for "a/" the last pass starts at 2, finds an empty part and
  // adds nothing.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The held descriptor is closed first, so f must not be the one already held.
  void Reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int Release() {
    const int f = fd;
    // Without -1 here the destructor would close what the caller now owns.
    fd = -1;
    return f;
  }
};

// Opens root/folders[0]/.../folders[n-1], following links only at the root. -1 with
// `link` set (the link met) or errno set.
int OpenFolderChain(const std::string& root, const std::vector<std::string>& folders, std::string& link) {
  Fd dir(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  std::string at = root;
  for (const std::string& name : folders) {
    at += at.empty() ? name : "/" + name;
    const int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st{};
      // A plain file in the way also gives ENOTDIR, so a second look at the name itself tells a
      // link from it.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        link = at;
      }
      // fstatat may have overwritten errno, and callers report the failure of openat.
      errno = err;
      return -1;
    }
    // The parent is closed only now, because opening the child needed it.
    dir.Reset(next);
  }
  return dir.Release();
}

// The folder that holds the last item of root/relative, and that item's name.
int OpenParentOf(const std::string& root, const std::string& relative, std::string& name, std::string& link) {
  if (root.empty()) {
    // A whole path: its folders are taken as they are, only the last item is guarded.
    const auto slash = relative.find_last_of('/');
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // "/a/f" gives the folder "/a", "/f" gives "/", and a bare "f" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : relative.substr(0, slash));
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  std::vector<std::string> parts = Components(relative);
  // Input such as "" or "." has no last item to name.
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  name = parts.back();
  parts.pop_back();
  return OpenFolderChain(root, parts, link);
}

// A link count above 1 means the same data has another name, where a write made here would show up
// too.
bool IsOwnRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

OwnFile OpenOwnFile(const std::string& root, const std::string& relative, OwnFileMode mode) {
  OwnFile result;
  std::string name;
  Fd dir(OpenParentOf(root, relative, name, result.link));
  if (dir.fd < 0) {
    result.error = errno;
    return result;
  }
  // O_NONBLOCK: a fifo under the name must not hang the open; it is refused below.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (mode == OwnFileMode::Read) flags |= O_RDONLY;
  if (mode == OwnFileMode::Append) flags |= O_RDWR | O_CREAT | O_APPEND;
  // O_TRUNC is left out on purpose: a file that the checks below refuse must keep its content.
  if (mode == OwnFileMode::Rewrite) flags |= O_WRONLY | O_CREAT;
  Fd fd(::openat(dir.fd, name.c_str(), flags, 0644));
  if (fd.fd < 0) {
    const int err = errno;
    // A link (ELOOP), a folder opened for writing (EISDIR) or a fifo without a reader (ENXIO).
    result.inTheWay = err == ELOOP || err == EISDIR || err == ENXIO;
    result.error = err;
    return result;
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    result.error = errno;
    return result;
  }
  // Here inTheWay alone tells the reason; no system call failed, so error is not set.
  if (!IsOwnRegularFile(st)) {
    result.inTheWay = true;
    return result;
  }
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  // Taken before the truncation below, so rewriting a 500-byte file reports 500.
  result.size = static_cast<std::uint64_t>(st.st_size);
  if (mode == OwnFileMode::Rewrite && ::ftruncate(fd.fd, 0) != 0) {
    result.error = errno;
    return result;
  }
  result.file = ::fdopen(fd.fd, mode == OwnFileMode::Read ? "rb" : (mode == OwnFileMode::Append ? "a+b" : "wb"));
  if (!result.file) {
    result.error = errno;
    return result;
  }
  // The stream owns the descriptor from here on; without the release it would be closed a second
  // time under the stream.
  fd.Release();
  return result;
}

// Both names are resolved in one open folder, and the data is synced before the rename so that
// toName does not come to stand for unwritten content. False comes with either link or error set.
bool ReplaceFileBelow(const std::string& root, const std::string& folder, const std::string& fromName,
                      const std::string& toName, std::FILE* verified, std::string& link, std::error_code& error,
                      FolderSync sync) {
  error.clear();
  link.clear();
  auto fail = [&](int err) {
    error.assign(err, std::generic_category());
    return false;
  };
  Fd dir(root.empty() ? ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : OpenFolderChain(root, Components(folder), link));
  // When the walk met a link, link carries the reason and error stays clear.
  if (dir.fd < 0) return link.empty() ? fail(errno) : false;
  struct stat from{};
  if (::fstatat(dir.fd, fromName.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (S_ISLNK(from.st_mode)) {
    // Root "/d", folder "a" and name "t" give "/d/a/t".
    link = (root.empty() ? folder : (folder.empty() ? root : root + "/" + folder)) + "/" + fromName;
    return false;
  }
  if (!IsOwnRegularFile(from)) return fail(EINVAL);
  if (verified) {
    struct stat checked{};
    if (::fstat(::fileno(verified), &checked) != 0) return fail(errno);
    // Another file was put under the name after it was checked.
    if (checked.st_dev != from.st_dev || checked.st_ino != from.st_ino) return fail(ESTALE);
    if (::fdatasync(::fileno(verified)) != 0) return fail(errno);
  } else {
    Fd file(::openat(dir.fd, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0 || ::fdatasync(file.fd) != 0) return fail(errno);
  }
  if (::renameat(dir.fd, fromName.c_str(), dir.fd, toName.c_str()) != 0) return fail(errno);
  // The rename itself lasts through a crash only once the folder is synced. Other modes leave that
  // out here; SyncFolderBelow can do it once after several renames.
  if (sync == FolderSync::Now) ::fsync(dir.fd);
  return true;
}

bool SyncFolderBelow(const std::string& root, const std::string& folder) {
  std::string link;
  Fd dir(root.empty() ? ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : OpenFolderChain(root, Components(folder), link));
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

// Folders are left out because their link count can exceed 1 through their subfolders alone. A
// path that cannot be examined gives false.
bool HasOtherLinks(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

// pread leaves the file position alone and bypasses the stream's buffer. The result may be less
// than n, and 0 means the end of the file; error is written only on failure.
std::int64_t ReadAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t n, int& error) {
  while (true) {
    const ssize_t got = pread(fileno(file), buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

bool TruncateOpenFile(std::FILE* file, std::uint64_t size, int& error) {
  // Flushing comes first, or buffered bytes would be written after the cut; the seek then puts the
  // stream at the new end.
  if (std::fflush(file) != 0 || ::ftruncate(fileno(file), static_cast<off_t>(size)) != 0 ||
      std::fseek(file, 0, SEEK_END) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace hv::os
