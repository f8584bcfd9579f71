#include "platform/os.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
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

// Runs a program found on PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string list = path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
  int stdoutFd = -1;  // read end when captured
};

// Where a started program's standard output goes.
enum class StdoutMode { Inherit, NullDevice, Captured };

// The caller's environment with `overrides` put in place of the variables they name.
std::vector<std::string> MergedEnvironment(const EnvironmentOverrides& overrides) {
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    bool overridden = false;
    for (const auto& [name, value] : overrides) {
      overridden = overridden || (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                                  entry[name.size()] == '=');
    }
    if (!overridden) merged.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) merged.push_back(name + "=" + value);
  return merged;
}

// posix_spawn with an argument vector.
Spawned Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
              bool nullInput, StdoutMode stdoutMode, bool nullError = false,
              const EnvironmentOverrides& environment = {}) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  Spawned result;
  const bool captured = stdoutMode == StdoutMode::Captured;
  int pipeFds[2] = {-1, -1};
  if (captured && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutMode == StdoutMode::NullDevice) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (captured) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (nullError) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  // Nothing but the standard streams is handed on: descriptors opened without
  // close-on-exec (sockets, download files) would otherwise live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!environment.empty()) {
    envStore = MergedEnvironment(environment);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                         environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captured) ::close(pipeFds[1]);
  if (rc != 0) {
    if (captured) ::close(pipeFds[0]);
    result.error = rc;
    return result;
  }
  result.pid = pid;
  result.stdoutFd = captured ? pipeFds[0] : -1;
  return result;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by a signal: it started, so report it the way shells do rather than as "not started".
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

// The exit code when the child ends within `window`; nullopt while it still runs
// (it is then left to the caller, not reaped).
std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return ExitCodeOf(status);
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// pkexec's own ends: 126 the user dismissed the prompt; 127 not authorised or pkexec failed.
bool IsDeclinedAuthorisation(long code) { return code == 126 || code == 127; }

// xdg-open hands the file to the desktop's handler and ends; some handlers keep it
// waiting while the program runs, and then it has plainly started.
constexpr std::chrono::milliseconds kOpenerWindow{5000};

// Copies `from` into a new file `to` (mode of `from`) and syncs it. On failure `to` is
// removed and the errno of the failing call is returned; 0 on success.
int CopyAndSync(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[65536];
  while (error == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      done += w;
    }
  }
  // A full disk may only show when the data reaches it.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) ::unlink(to.c_str());
  return error;
}

// The launcher never waits for what it starts; a thread per child keeps it from
// lingering as a zombie.
// Exit codes of the children reaped in the background, kept until WaitForSpawnedProcess
// asks for them (a front end that waits for its game).
struct ReapedChildren {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<pid_t> running;
  std::map<pid_t, int> codes;
};

ReapedChildren& Reaped() {
  static ReapedChildren* reaped = new ReapedChildren;  // detached reapers may outlive exit
  return *reaped;
}

void ReapInBackground(pid_t pid) {
  {
    std::lock_guard lock(Reaped().mutex);
    Reaped().running.insert(pid);
  }
  std::thread([pid] {
    const int code = WaitForExit(pid);
    ReapedChildren& reaped = Reaped();
    std::lock_guard lock(reaped.mutex);
    reaped.running.erase(pid);
    reaped.codes[pid] = code;
    reaped.ended.notify_all();
  }).detach();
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

std::FILE* OpenAppendTextStream(const std::filesystem::path& path, bool truncate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "a");
  if (!stream) ::close(fd);
  return stream;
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

bool MarkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const mode_t mode = st.st_mode & 07777;
  // r (4) -> x (1) for owner, group and others.
  const mode_t execForReaders = (mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
  if ((mode & execForReaders) == execForReaders) return true;
  return ::chmod(path.c_str(), mode | execForReaders) == 0;
}

bool AddMissingExecuteBit(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) == 0) return false;  // something else stands in the way
  return MarkExecutable(path) && ::access(path.c_str(), X_OK) == 0;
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
    if (int copyError = CopyAndSync(from, staging)) {
      error.assign(copyError, std::generic_category());
      return false;
    }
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

std::optional<std::string> SystemLocaleName() { return std::nullopt; }

int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  Spawned child = Spawn(program, args, workingDir, true, StdoutMode::NullDevice, true);
  if (child.pid < 0) return -1;
  return WaitForExit(child.pid);
}

SpawnResult SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, bool hidden, const EnvironmentOverrides& environment) {
  SpawnResult result;
  Spawned child = Spawn(program, args, workingDir, hidden, hidden ? StdoutMode::NullDevice : StdoutMode::Inherit,
                        false, environment);
  if (child.pid < 0) {
    result.error = child.error;
    return result;
  }
  ReapInBackground(child.pid);
  result.started = true;
  result.pid = static_cast<std::uint32_t>(child.pid);
  return result;
}

std::optional<int> WaitForSpawnedProcess(std::uint32_t pid) {
  ReapedChildren& reaped = Reaped();
  const auto child = static_cast<pid_t>(pid);
  std::unique_lock lock(reaped.mutex);
  if (!reaped.running.count(child) && !reaped.codes.count(child)) return std::nullopt;
  reaped.ended.wait(lock, [&] { return reaped.codes.count(child) > 0; });
  const int code = reaped.codes[child];
  reaped.codes.erase(child);
  return code;
}

std::string FindProgramOnPath(const std::string& name) { return FindOnPath(name); }

bool IsElevationRequiredError(int code) { return code == EACCES || code == EPERM; }

ShellStart StartElevated(const std::string& file, const std::vector<std::string>& args,
                         const std::string& workingDir) {
  ShellStart result;
  std::string pkexec = FindOnPath("pkexec");
  if (pkexec.empty()) {
    result.code = ENOENT;
    return result;
  }
  // pkexec clears the environment and changes into root's home; env puts back the
  // display and the working folder the elevated program expects.
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (!workingDir.empty()) argv.push_back("--chdir=" + workingDir);
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value && *value) argv.push_back(std::string(name) + "=" + value);
  }
  argv.push_back(file);
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned child = Spawn(pkexec, argv, "", false, StdoutMode::Inherit);
  if (child.pid < 0) {
    result.code = child.error;
    return result;
  }
  result.ok = true;
  result.code = 0;
  result.token = static_cast<std::uint32_t>(child.pid);
  return result;
}

bool AwaitElevatedStart(const ShellStart& start, long& code) {
  code = WaitForExit(static_cast<pid_t>(start.token));
  return !IsDeclinedAuthorisation(code) && code != -1;
}

bool ConfirmElevatedStart(const ShellStart& start, std::chrono::milliseconds window, long& code) {
  code = start.code;
  if (!start.ok || start.token == 0) return false;
  const pid_t pid = static_cast<pid_t>(start.token);
  const std::optional<int> ended = WaitForExitWithin(pid, window);
  if (!ended) {
    ReapInBackground(pid);
    return true;
  }
  code = *ended;
  return !IsDeclinedAuthorisation(code);
}

ShellStart ShellOpen(const std::string& target) { return ShellOpenForLaunch(target, ""); }

ShellStart ShellOpenForLaunch(const std::string& file, const std::string& workingDir) {
  ShellStart result;
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    result.code = ENOENT;
    return result;
  }
  Spawned child = Spawn(opener, {file}, workingDir, true, StdoutMode::NullDevice);
  if (child.pid < 0) {
    result.code = child.error;
    return result;
  }
  const std::optional<int> ended = WaitForExitWithin(child.pid, kOpenerWindow);
  if (!ended) {
    ReapInBackground(child.pid);
    result.ok = true;
    return result;
  }
  result.ok = *ended == 0;
  result.code = *ended;
  return result;
}

std::optional<std::string> PickFolder(const std::string& title) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> pickers = {
      {"zenity", {"--file-selection", "--directory", "--title=" + title}},
      {"kdialog", {"--getexistingdirectory", ".", "--title", title}},
  };
  for (const auto& [name, args] : pickers) {
    std::string program = FindOnPath(name);
    if (program.empty()) continue;
    Spawned child = Spawn(program, args, "", true, StdoutMode::Captured);
    if (child.pid < 0) continue;
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(child.stdoutFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(child.stdoutFd);
    int rc = WaitForExit(child.pid);
    // The first picker that ran decides: a cancel there is a cancel.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (rc != 0 || out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

void ExitProcessNow(int code) { ::_exit(code); }

const char* MechanismName(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::ProcessStart: return "posix_spawn";
    case Mechanism::ElevatedShell: return "pkexec";
    case Mechanism::ShellFallback: return "xdg-open";
    case Mechanism::ShellFallbackCall: return "xdg-open";
  }
  return "";
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::string ExecutableModulePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsProcessElevated() { return ::geteuid() == 0; }

std::vector<std::string> FixedProtectedFolders() {
  return {"/usr", "/opt", "/etc", "/var", "/srv", "/boot", "/bin", "/sbin", "/lib"};
}

bool ProbeWriteFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(file.c_str());
  return true;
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

void KeepFreeMemoryReturnable() {
#if defined(__GLIBC__)
  // malloc_trim never trims the top of a thread's own arena, and that is where a large
  // manifest's freed entries end up. One arena puts everything within its reach.
  mallopt(M_ARENA_MAX, 1);
  // glibc's own starting thresholds, held fixed. Left dynamic, the first large block freed
  // raises them to 32 MiB and 64 MiB, so that a parse's big buffers are carved from the heap
  // and its freed top is kept.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace hv::os
