#pragma once
// Whether a client's install folder looks like a finished install, the test that decides
// at start-up between a check-only run (installed) and the "install" button (not).

#include "config/launcher_config.h"

namespace hv {

// True only when install_path names a folder that has at least one entry, run_path is set,
// and install_path + "/" + run_path (lexically normalised, "\" in run_path counting as a
// separator) is neither missing, a folder nor a link. Any file-system error gives false.
bool ClientLooksInstalled(const ClientEntry& entry);

}  // namespace hv
