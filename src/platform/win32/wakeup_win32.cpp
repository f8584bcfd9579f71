#include "platform/wakeup.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace hv::os {

namespace {
HANDLE EventOf(const std::intptr_t* handles) { return reinterpret_cast<HANDLE>(handles[0]); }
}  // namespace

Wakeup::Wakeup() {
  // Auto-reset: a wait that returns uses the call up.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
  handles_[0] = reinterpret_cast<std::intptr_t>(event);
}

Wakeup::~Wakeup() { CloseHandle(EventOf(handles_)); }

// The C runtime runs a SIGINT handler on a thread of its own, where SetEvent is allowed.
void Wakeup::Raise() noexcept { SetEvent(EventOf(handles_)); }

bool Wakeup::Wait(std::chrono::milliseconds limit) {
  const auto ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 1 << 30));
  return WaitForSingleObject(EventOf(handles_), ms) == WAIT_OBJECT_0;
}

}  // namespace hv::os
