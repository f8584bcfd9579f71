/*
 * Both lookups give the same empty answer as a failed one.
 */
#include "platform/system_folders.h"

namespace hv::os {

std::string WindowsFolder() { return {}; }

std::string SystemFolder() { return {}; }

}  // namespace hv::os
