#pragma once
// Runs the built halvorn-cli as a child process in the working directory, with its own
// session lock folder and data folder (so parallel tests never share the single-instance
// lock), and collects exit code, stdout and stderr.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// `whileRunning` (optional) runs while the child does; it gets the child's pid and the
// file that collects the child's stderr.
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::function<void(pid_t, const std::string&)>& whileRunning = {}) {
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

  static int counter = 0;
  const std::string outName = ".cli-out-" + std::to_string(++counter);
  const std::string errName = ".cli-err-" + std::to_string(counter);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  CliResult r;
  if (pid < 0) return r;
  if (whileRunning) whileRunning(pid, errName);
  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(outName);
  r.err = ReadFile(errName);
  fs::remove(outName);
  fs::remove(errName);
  return r;
}

}  // namespace hv::test
