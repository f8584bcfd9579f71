#pragma once
// A wake-up call for one waiting thread that any thread, and a signal handler, may give:
// a tool's main thread sleeps until something happens (a status change, a helper's end,
// Ctrl-C) instead of looking every few milliseconds. Linux: a pipe; Windows: an event.

#include <chrono>
#include <cstdint>

namespace hv::os {

class Wakeup {
 public:
  Wakeup();  // std::system_error when the system gives no pipe or event
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the waiter, or the next Wait when nobody waits yet; calls before a Wait count as
  // one. Safe inside a signal handler.
  void Raise() noexcept;

  // Returns when raised (true; the call is used up) or when `limit` has passed (false). A
  // signal arriving on the waiting thread may end it early, also with false.
  bool Wait(std::chrono::milliseconds limit);

 private:
  std::intptr_t handles_[2] = {-1, -1};  // Linux: the pipe's read and write ends; Windows: the event
};

}  // namespace hv::os
