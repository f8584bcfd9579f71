#pragma once
// Whether a folder may become a client's install folder. The window's folder button and
// halvorn-cli both go through it (LauncherConfig::SetInstallPath applies it): a client
// installed there could not be uninstalled safely, or would need system rights for every
// file.

#include <string>

namespace hv {

// Why `folder` cannot be an install folder ("" when it can): it is a regular file, a
// file-system root, or a protected system folder itself (a folder below one is allowed:
// the launcher installs there elevated).
std::string InstallFolderRefusal(const std::string& folder);

}  // namespace hv
