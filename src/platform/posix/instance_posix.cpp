#include "platform/os.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace hv::os {
namespace {

// "<runtime dir>/<name>" when the session has a runtime folder, else a per-user name in /tmp.
std::string LockBase(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  if (runtime && *runtime && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(runtime) + "/" + name;
  return "/tmp/" + name + "-" + std::to_string(::getuid());
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The process id written in the lock file, 0 when there is none.
std::uint32_t ReadPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// Tells a second instance who holds the lock; the lock itself is the flock, not this text.
void WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

struct InstanceLock::Impl {
  std::string lockPath;
  std::uint32_t holderPid = 0;
  int lockFd = -1;
  bool owned = false;
  std::string socketPath;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::thread listener;
};

InstanceLock::InstanceLock() : impl_(std::make_unique<Impl>()) {}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Outcome InstanceLock::Acquire(const std::string& name) {
  Release();
  std::string base = LockBase(name);
  impl_->socketPath = base + ".sock";
  // O_NOFOLLOW: in /tmp somebody else could have planted a link under our name.
  impl_->lockPath = base + ".lock";
  impl_->holderPid = 0;
  int fd = ::open(impl_->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) impl_->holderPid = ReadPid(fd);
    ::close(fd);
    return err == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::Failed;
  }
  WritePid(fd);
  impl_->holderPid = static_cast<std::uint32_t>(::getpid());
  impl_->lockFd = fd;
  impl_->owned = true;
  return Outcome::Owned;
}

bool InstanceLock::SignalOwner(const std::string& /*windowClass*/) {
  sockaddr_un addr{};
  if (impl_->socketPath.empty() || !FillAddress(impl_->socketPath, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char line[] = "show\n";
    sent = ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof line - 1);
  }
  ::close(fd);
  return sent;
}

bool InstanceLock::Listen(std::function<void()> onShowRequest) {
  if (!impl_->owned || impl_->listenFd >= 0) return false;
  sockaddr_un addr{};
  if (!FillAddress(impl_->socketPath, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(impl_->socketPath.c_str());
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 4) != 0 || ::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  impl_->listenFd = fd;
  int wakeFd = impl_->wakePipe[0];
  impl_->listener = std::thread([fd, wakeFd, onShowRequest = std::move(onShowRequest)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only our own user can reach the socket (umask 077); still, never block on a
      // silent peer for long.
      std::string line;
      char c = 0;
      pollfd one{client, POLLIN, 0};
      while (line.size() < 64 && ::poll(&one, 1, 1000) > 0 && ::read(client, &c, 1) == 1 && c != '\n') line += c;
      ::close(client);
      if (line == "show" && onShowRequest) onShowRequest();
    }
  });
  return true;
}

void InstanceLock::Release() {
  if (impl_->listener.joinable()) {
    char c = 'x';
    (void)!::write(impl_->wakePipe[1], &c, 1);
    impl_->listener.join();
  }
  for (int* fd : {&impl_->listenFd, &impl_->wakePipe[0], &impl_->wakePipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (impl_->owned) {
    ::unlink(impl_->socketPath.c_str());
    // The lock file itself stays: removing it would let two processes lock different files.
    ::close(impl_->lockFd);
    impl_->lockFd = -1;
    impl_->owned = false;
  }
}

std::string InstanceLock::Path() const { return impl_->lockPath; }

std::uint32_t InstanceLock::HolderPid() const { return impl_->holderPid; }

}  // namespace hv::os
