#pragma once
// The status an updater run shows, and its names for log lines.

#include <cstdint>
#include <string>

namespace hv {

enum class UpdaterStatus : std::int32_t {
  IDLE = 0,
  CHECKING_LAUNCHER = 1,
  UPDATING_LAUNCHER = 2,
  CHECKING_FILES = 3,
  DOWNLOADING = 4,
  VERIFYING = 5,
  READY = 6,
  STATUS_ERROR = 7,
};

// "IDLE" ... "STATUS_ERROR"; "UNKNOWN" for any other value the enumeration's storage holds.
std::string StatusName(UpdaterStatus status);

}  // namespace hv
