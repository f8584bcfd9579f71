#include "platform/process_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace hv::os {
namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// kill(pid, 0) probes without sending anything; EPERM still means "exists".
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

ProcessWatch::~ProcessWatch() { Close(); }

bool ProcessWatch::Open(std::uint32_t pid) {
  Close();
  // 0 and values beyond pid_t would make kill() address a process group or wrap around.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const pid_t p = static_cast<pid_t>(pid);
  const int fd = PidfdOpen(p);
  if (fd >= 0) {
    handle_ = fd;
    pid_ = pid;
    return true;
  }
  if (errno != ENOSYS) return false;  // ESRCH: already gone
  if (!ProcessExists(p)) return false;
  polling_ = true;
  pid_ = pid;
  return true;
}

void ProcessWatch::Wait() {
  if (handle_ >= 0) {
    pollfd pfd{static_cast<int>(handle_), POLLIN, 0};
    while (true) {
      const int rc = ::poll(&pfd, 1, -1);
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) break;  // fall back to probing below
    }
  } else if (!polling_) {
    return;
  }
  const pid_t p = static_cast<pid_t>(pid_);
  while (ProcessExists(p)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void ProcessWatch::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  pid_ = 0;
  polling_ = false;
}

}  // namespace hv::os
