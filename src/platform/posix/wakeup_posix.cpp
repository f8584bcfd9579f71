/*
 * Turns a wake-up call into a byte in a pipe: Raise writes one, and Wait polls the read end and
 * empties it. Both ends are non-blocking, so neither a full pipe in Raise nor the drained one in
 * Wait can block.
 */
#include "platform/wakeup.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hv::os {

Wakeup::Wakeup() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  handles_[0] = fds[0];
  handles_[1] = fds[1];
}

Wakeup::~Wakeup() {
  ::close(static_cast<int>(handles_[0]));
  ::close(static_cast<int>(handles_[1]));
}

void Wakeup::Raise() noexcept {
  const int saved = errno;  // a signal handler must leave errno as it found it
  const char byte = 1;
  // A full pipe already holds a call.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(handles_[1]), &byte, 1);
  errno = saved;
}

bool Wakeup::Wait(std::chrono::milliseconds limit) {
  pollfd readable{static_cast<int>(handles_[0]), POLLIN, 0};
  // A negative limit becomes 0, and the upper bound of 1 << 30 keeps the value within int.
  const auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 1 << 30));
  if (::poll(&readable, 1, ms) <= 0) return false;
  char drain[64];
  // Reading until empty merges several calls into one wake-up.
  while (::read(static_cast<int>(handles_[0]), drain, sizeof drain) > 0) {
  }
  return true;
}

}  // namespace hv::os
