/*
 * Moves a process started through a symbolic link to its executable's folder, unless the current
 * one holds settings.bin.
 */
#include "working_folder.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os.h"
#include "system/elevation.h"

namespace hv::cli {

namespace fs = std::filesystem;

void ChooseWorkingFolder(const char* argv0) {
  std::error_code ec;
  if (!argv0 || fs::exists("settings.bin", ec)) return;
  const std::string invoked = argv0;
  // A name without a slash was found through PATH; "./halvorn-cli" is taken as given.
  const std::string path = invoked.find('/') != std::string::npos ? invoked : os::FindProgramOnPath(invoked);
  if (path.empty() || !fs::is_symlink(os::ToFsPath(path), ec)) return;
  const std::string own = ExecutableDir();
  if (!own.empty()) fs::current_path(os::ToFsPath(own), ec);
}

}  // namespace hv::cli
