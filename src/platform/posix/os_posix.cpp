#include "platform/os.h"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern char** environ;

namespace hv::os {
namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochIn1601Ticks = 116444736000000000LL;

bool SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string ParentFolder(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::filesystem::path ToFsPath(const std::string& narrow) { return std::filesystem::path(narrow); }

std::string FromFsPath(const std::filesystem::path& path) { return path.string(); }

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

bool IsNotFoundError(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::optional<std::int64_t> LastWriteTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return kUnixEpochIn1601Ticks + static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000LL +
         st.st_mtim.tv_nsec / 100;
}

std::optional<bool> IsReadOnly(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return (st.st_mode & S_IWUSR) == 0;
}

bool ClearReadOnly(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool SetReadOnly(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::uint64_t FreeDiskSpace(const std::string& existingFolder) {
  struct statvfs vfs{};
  if (::statvfs(existingFolder.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool ReplaceFile(const std::string& from, const std::string& to, std::error_code& error) {
  error.clear();
  SyncPath(from, O_RDONLY);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) {
      error.assign(errno, std::generic_category());
      return false;
    }
    // Another file system: copy next to the target, sync it, then rename it into place.
    std::string staging = to + ".replacetmp";
    std::filesystem::copy_file(from, staging, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    SyncPath(staging, O_RDONLY);
    if (::rename(staging.c_str(), to.c_str()) != 0) {
      error.assign(errno, std::generic_category());
      ::unlink(staging.c_str());
      return false;
    }
    ::unlink(from.c_str());
  }
  SyncPath(ParentFolder(to), O_RDONLY | O_DIRECTORY);
  return true;
}

bool IsWindows() { return false; }

std::string LocalAppDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
  return {};
}

std::uint32_t CurrentThreadId32() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

int RunHiddenProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int LastErrorCode() { return errno; }

DiskErrorKind ClassifyDiskError(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return DiskErrorKind::NotWritable;
    case ETXTBSY:
    case EBUSY:
      return DiskErrorKind::Locked;
    case ENOSPC:
    case EDQUOT:
      return DiskErrorKind::DiskFull;
    default:
      return DiskErrorKind::Other;
  }
}

}  // namespace hv::os
