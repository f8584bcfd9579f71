/*
 * Makes an installed font visible by running fc-cache on the folder that holds it. Registering and
 * broadcasting do nothing here, so the cache refresh is the only step with an effect.
 */
#include "platform/fonts.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/os.h"

namespace hv::os {
namespace {

// fc-cache as found on PATH (programs are started by full path, without a shell).
std::string FindFcCache() {
  const std::optional<std::string> path = GetEnv("PATH");
  std::istringstream folders(path && !path->empty() ? *path : std::string("/usr/bin:/bin"));
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry, as in "/bin::/usr/bin", would otherwise give "/fc-cache" in the root folder.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/fc-cache";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

std::string DefaultSystemFontsFolder() { return "/usr/share/fonts"; }

bool SystemFontsFolderIsTree() { return true; }

std::string UserFontsFolder(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "fonts").string();
}

FontRegistration RegisterUserFont(const std::string&, const std::string&) { return {}; }

int LoadFontResource(const std::string& installedPath) {
  const std::string fcCache = FindFcCache();
  // Without fc-cache the font still counts as loaded; 0 means the program could not start or
  // exited non-zero.
  if (fcCache.empty()) return 1;
  const std::string folder = std::filesystem::path(installedPath).parent_path().string();
  return RunHiddenAndWait(fcCache, {"-f", folder}) == 0 ? 1 : 0;
}

void BroadcastFontChange() {}

const char* FontLoaderName() { return "fc-cache"; }

}  // namespace hv::os
