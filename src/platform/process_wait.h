#pragma once
// Waiting for a process that is not our child to end (the self-update helper waits for the
// launcher that started it). Windows: a process handle opened with SYNCHRONIZE only.
// Linux: a pidfd polled for readability; on kernels without pidfd_open, kill(pid, 0) every
// 100 ms.

#include <cstdint>

namespace hv::os {

class ProcessWatch {
 public:
  ProcessWatch() = default;
  ~ProcessWatch();  // Close()
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Opens `pid` with no right but waiting for it. False when the process has already ended,
  // cannot be opened (access denied), or the id is 0 or not a valid id on this system.
  bool Open(std::uint32_t pid);
  // Blocks, without a time limit, until the opened process has ended. Returns at once when
  // nothing is open.
  void Wait();
  void Close();

 private:
  std::intptr_t handle_ = -1;  // Windows HANDLE or Linux pidfd; -1 when none
  std::uint32_t pid_ = 0;
  bool polling_ = false;       // Linux fallback: no pidfd, poll with kill(pid, 0)
};

}  // namespace hv::os
