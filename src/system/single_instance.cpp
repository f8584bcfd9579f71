#include "system/single_instance.h"

namespace hv {

// Linux has no session namespaces in file names: the lock is named after the mutex's
// own part, without the "Local\" prefix.
static std::string LockName() {
  if (os::IsWindows()) return kSingleInstanceName;
  std::string name = kSingleInstanceName;
  return name.substr(name.find('\\') + 1);
}

SingleInstance::Outcome SingleInstance::Acquire() { return lock_.Acquire(LockName()); }

bool SingleInstance::AskRunningInstanceToShow() { return lock_.SignalOwner(kLauncherWindowClass); }

bool SingleInstance::StartListening(std::function<void()> wake) {
  auto flag = showRequested_;
  return lock_.Listen([flag, wake = std::move(wake)] {
    flag->store(true);
    if (wake) wake();
  });
}

}  // namespace hv
