#include "update/client_presence.h"

#include <filesystem>
#include <system_error>

#include "platform/os.h"
#include "update/client_updater.h"

namespace hv {

bool ClientLooksInstalled(const ClientEntry& entry) {
  namespace fs = std::filesystem;
  try {
    if (entry.install_path.empty() || entry.run_path.empty()) return false;
    std::error_code ec;
    const fs::path folder = os::ToFsPath(entry.install_path);
    if (!fs::is_directory(folder, ec) || ec) return false;
    if (fs::is_empty(folder, ec) || ec) return false;
    // The same file the run downloaded and the launch starts: "\" in a run path separates.
    const fs::path target = os::ToFsPath(LocalFilePath(entry.install_path, entry.run_path)).lexically_normal();
    const fs::file_status st = fs::symlink_status(target, ec);
    if (ec || !fs::exists(st)) return false;
    return !fs::is_directory(st) && !fs::is_symlink(st);
  } catch (...) {
    return false;
  }
}

}  // namespace hv
