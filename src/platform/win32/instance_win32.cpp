#include "platform/os.h"

#include <windows.h>

namespace hv::os {

struct InstanceLock::Impl {
  std::string name;
  HANDLE mutex = nullptr;
  bool owned = false;
};

InstanceLock::InstanceLock() : impl_(std::make_unique<Impl>()) {}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Outcome InstanceLock::Acquire(const std::string& name) {
  Release();
  impl_->name = name;
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
  if (!mutex) return Outcome::Failed;
  impl_->mutex = mutex;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return Outcome::AlreadyRunning;  // not owned; closed by Release
  impl_->owned = true;
  return Outcome::Owned;
}

bool InstanceLock::SignalOwner(const std::string& windowClass) {
  HWND window = FindWindowA(windowClass.c_str(), nullptr);
  if (!window) return false;
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
  return true;
}

// The second instance brings the window forward itself; nothing to listen for.
bool InstanceLock::Listen(std::function<void()> /*onShowRequest*/) { return impl_->owned; }

void InstanceLock::Release() {
  if (!impl_->mutex) return;
  if (impl_->owned) ReleaseMutex(impl_->mutex);
  CloseHandle(impl_->mutex);
  impl_->mutex = nullptr;
  impl_->owned = false;
}

std::string InstanceLock::Path() const { return impl_->name; }

// A named mutex carries no owner: the holder is not known.
std::uint32_t InstanceLock::HolderPid() const { return 0; }

}  // namespace hv::os
