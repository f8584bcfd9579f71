#pragma once
// Runs the built halvorn-cli as a child process in the working directory, with its own
// session lock folder and data folder (so parallel tests never share the single-instance
// lock), and collects exit code, stdout and stderr.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace hv::test {

struct CliResult {
  int rc = -1;  // exit code; 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

// The last non-empty line of `text`.
inline std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Forks halvorn-cli with `args`: stdin on `inFd` (-1: /dev/null), stdout into `outName`,
// stderr on `errFd` (closed in the parent). Returns the pid, or -1.
inline pid_t StartCli(const std::vector<std::string>& args, const std::string& outName, int errFd, int inFd = -1) {
  namespace fs = std::filesystem;
  const fs::path cwd = fs::current_path();
  const fs::path runtime = cwd / ".cli-runtime";
  const fs::path data = cwd / ".cli-data";
  fs::create_directories(runtime);
  fs::create_directories(data);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env.push_back("XDG_DATA_HOME=" + data.string());
  std::vector<std::string> argv{std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(errFd, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(errFd);
  return pid;
}

inline int WaitForExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `whileRunning` (optional) runs while the child does; it gets the child's pid and the
// file that collects the child's stderr.
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::function<void(pid_t, const std::string&)>& whileRunning = {}) {
  static int counter = 0;
  const std::string outName = ".cli-out-" + std::to_string(++counter);
  const std::string errName = ".cli-err-" + std::to_string(counter);
  CliResult r;
  const pid_t pid = StartCli(args, outName, open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (pid < 0) return r;
  if (whileRunning) whileRunning(pid, errName);
  r.rc = WaitForExit(pid);
  r.out = ReadFile(outName);
  r.err = ReadFile(errName);
  std::filesystem::remove(outName);
  std::filesystem::remove(errName);
  return r;
}

// Like RunCli, with stderr on a pseudo-terminal in raw mode, so that the bytes written
// arrive unchanged ("\r" and all). `whileRunning` gets the pid and a function returning
// what the terminal has received so far; r.err holds everything once the child has ended.
// `columns` (0: the default) sets the terminal's width; `typed` (when given) puts stdin on
// the terminal too and is typed there once the child's question has arrived.
inline CliResult RunCliOnTerminal(const std::vector<std::string>& args,
                                  const std::function<void(pid_t, const std::function<std::string()>&)>& whileRunning,
                                  int columns = 0, const std::optional<std::string>& typed = std::nullopt) {
  CliResult r;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  if (columns > 0) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(slave, TIOCSWINSZ, &size);
  }

  // Drained all the time: a full terminal buffer would block the child's writes.
  std::mutex mutex;
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    while (true) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child's side is closed
      std::lock_guard<std::mutex> lock(mutex);
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string outName = ".cli-out-terminal";
  const int in = typed ? dup(slave) : -1;
  const pid_t pid = StartCli(args, outName, slave, in);
  if (in >= 0) close(in);
  if (pid >= 0) {
    const std::function<std::string()> sofar = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return received;
    };
    whileRunning(pid, sofar);
    if (typed) (void)!write(master, typed->data(), typed->size());
    r.rc = WaitForExit(pid);
  }
  reader.join();
  close(master);
  r.out = ReadFile(outName);
  r.err = received;
  std::filesystem::remove(outName);
  return r;
}

}  // namespace hv::test
