#include "platform/terminal.h"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace hv::os {

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::FILE* TakeStdoutForOwnStream() {
  std::fflush(stdout);
  const int own = _dup(_fileno(stdout));
  if (own < 0) return nullptr;
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    _close(own);
    return nullptr;
  }
  // The duplicate is inheritable as _dup makes it; started programs get no handles
  // (SpawnProcess passes none), so it stays this process's own.
  std::FILE* stream = _fdopen(own, "w");
  if (!stream) {
    _dup2(own, _fileno(stdout));
    _close(own);
    return nullptr;
  }
  // Programs started later take their standard output from the process's handle.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return stream;
}

}  // namespace hv::os
