#pragma once
// The real `halvorn` in a temporary launcher folder, and the X display it draws on: a
// private Xvfb on a free display number with openbox as its window manager (focus and
// minimising need one), driven with xdotool.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return false;
}

// Waits until `done` holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// fork + exec with an explicit environment; stdout and stderr into files (or /dev/null).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                   const std::string& outFile = "/dev/null", const std::string& errFile = "/dev/null") {
  std::vector<char*> cargv, cenv;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// Exit code once the process has ended within `timeout` (128 + signal when killed);
// nullopt while it still runs.
inline std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitFor(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? static_cast<int>(static_cast<signed char>(WEXITSTATUS(status)))
                                 : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return code;
}

inline void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// CPU time (user + system) of a process in clock ticks.
inline long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

// The test's environment without the display, locale and per-user folder variables.
inline std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool skip = false;
    for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "LANG=", "LC_ALL=", "LC_MESSAGES=", "XDG_RUNTIME_DIR=",
                             "XDG_DATA_HOME="}) {
      if (v.rfind(drop, 0) == 0) skip = true;
    }
    if (!skip) env.push_back(v);
  }
  return env;
}

class XSession {
 public:
  static bool Available() { return OnPath("Xvfb") && OnPath("openbox") && OnPath("xdotool"); }

  XSession() {
    // Xvfb picks a free display number itself and reports it, so parallel tests never race for one.
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  BaseEnv(), fs::current_path());
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
    if (display_.empty()) return;
    wm_ = Spawn({"openbox"}, Env(), fs::current_path());
    // Ready once the window manager has announced itself on the root window.
    WaitFor([&] { return Run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 5s);
  }
  ~XSession() {
    Kill(wm_);
    Kill(xvfb_);
  }

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // The environment of a program on this display.
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> env = BaseEnv();
    env.push_back("DISPLAY=" + display_);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
  }

  // Runs a shell command on this display and returns its standard output.
  std::string Run(const std::string& command) const {
    const std::string full = "DISPLAY=" + display_ + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(full.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // The id of the window titled exactly `title`, "" when there is none.
  std::string FindWindow(const std::string& title) const {
    const std::string ids = Run("xdotool search --name '^" + title + "$'");
    return ids.substr(0, ids.find('\n'));
  }
  std::string ActiveWindow() const { return Run("xdotool getactivewindow"); }

  // Asks the window manager to close the window, as its caption's close button does
  // (_NET_CLOSE_WINDOW: the WM sends the window WM_DELETE_WINDOW). Needs no focus.
  bool CloseWindow(const std::string& id) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::stoul(id));
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // source: a pager or other direct user action
    const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return sent != 0;
  }

 private:
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

}  // namespace hv::test
