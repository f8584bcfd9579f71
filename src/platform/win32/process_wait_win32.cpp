/*
 * Holds a handle to another process so that Wait can block until it ends; with nothing open,
 * marked by -1, Wait returns at once.
 */
#include "platform/process_wait.h"

#include <windows.h>

namespace hv::os {

ProcessWatch::~ProcessWatch() { Close(); }

bool ProcessWatch::Open(std::uint32_t pid) {
  Close();
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // OpenProcess reports failure as null, so handle_ keeps the -1 from Close.
  if (!process) return false;
  handle_ = reinterpret_cast<std::intptr_t>(process);
  pid_ = pid;
  return true;
}

void ProcessWatch::Wait() {
  if (handle_ == -1) return;
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
}

void ProcessWatch::Close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  pid_ = 0;
  polling_ = false;
}

}  // namespace hv::os
