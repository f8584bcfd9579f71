#pragma once
// One launcher per user session. The launcher's entry and halvorn-cli both take it.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/os.h"

namespace hv {

inline constexpr const char* kSingleInstanceName = "Local\\HalvornLauncherSingleInstance";
inline constexpr const char* kLauncherWindowClass = "HalvornLauncherWindow";

class SingleInstance {
 public:
  using Outcome = os::InstanceLock::Outcome;

  SingleInstance() = default;
  ~SingleInstance() { Release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the session's lock. Owned: this process is the one launcher until Release.
  // AlreadyRunning: another process holds it. Failed: the lock could not be created.
  Outcome Acquire();

  // Second instance: asks the running launcher to show its window. Writes no log line.
  bool AskRunningInstanceToShow();

  // Owner: start accepting show requests from later instances. `wake` (optional) runs on
  // a listener thread after each request, to wake a UI that sleeps until the next event.
  bool StartListening(std::function<void()> wake = {});

  // UI thread, once per frame: true once for every pending show request.
  bool TakeShowRequest() { return showRequested_->exchange(false); }

  void Release() { lock_.Release(); }

  // After Acquire: the lock file (Windows: the mutex name) and the process id of its
  // holder (0 when unknown).
  std::string LockPath() const { return lock_.Path(); }
  std::uint32_t HolderPid() const { return lock_.HolderPid(); }

 private:
  os::InstanceLock lock_;
  // Shared with the listener thread, which may still run while Release joins it.
  std::shared_ptr<std::atomic<bool>> showRequested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace hv
