/*
 * Queries the standard streams through their descriptors and can move standard output to a private
 * stream.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace hv::os {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int StderrColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::FILE* TakeStdoutForOwnStream() {
  std::fflush(stdout);
  // The minimum of 3 keeps the copy off the standard descriptors, even when one is closed.
  const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return nullptr;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(own);
    return nullptr;
  }
  std::FILE* stream = fdopen(own, "w");
  if (!stream) {
    dup2(own, STDOUT_FILENO);
    close(own);
  }
  return stream;
}

}  // namespace hv::os
