// Test program: a second launcher's start-up steps with the session lock. Exit codes:
// 0 another instance ran and was asked to show itself, 3 the lock was free (now released),
// 4 the lock could not be created.
#include "system/single_instance.h"

int main() {
  hv::SingleInstance instance;
  switch (instance.Acquire()) {
    case hv::SingleInstance::Outcome::AlreadyRunning:
      instance.AskRunningInstanceToShow();
      return 0;
    case hv::SingleInstance::Outcome::Owned:
      return 3;
    case hv::SingleInstance::Outcome::Failed:
      return 4;
  }
  return 5;
}
