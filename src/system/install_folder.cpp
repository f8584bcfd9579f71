#include "system/install_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/os.h"
#include "system/elevation.h"
#include "system/paths.h"

namespace hv {

namespace fs = std::filesystem;

std::string InstallFolderRefusal(const std::string& folder) {
  const std::string absolute = AbsoluteNormalPath(folder);
  const fs::path path = os::ToFsPath(absolute);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return absolute + " is a file, not a folder";
  if (path == path.root_path()) return absolute + " is the root of a file system";
  // A folder below a protected one stays allowed: installing there is what the elevated
  // launcher is for. The protected folder itself would hand the whole system folder to the
  // client's install and uninstall.
  for (const std::string& protectedFolder : ProtectedFolders()) {
    if (IsPathUnder(absolute, protectedFolder) && IsPathUnder(protectedFolder, absolute)) {
      return absolute + " is a protected system folder";
    }
  }
  return {};
}

}  // namespace hv
