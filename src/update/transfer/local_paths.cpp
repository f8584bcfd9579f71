/*
 * Builds path strings by plain joining; only the log form goes through the filesystem path type.
 */
#include "update/transfer/local_paths.h"

#include <algorithm>

#include "platform/os.h"

namespace hv {

std::string LocalFilePath(const std::string& installPath, const std::string& manifestPath) {
  std::string rel = manifestPath;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return installPath + "/" + rel;
}

std::string PlainTempPath(const std::string& target, const std::string& manifestVersion) {
  return target + "." + manifestVersion + ".tmp";
}

// Works on the text alone, so links are not resolved: "a/link/../b" becomes "a/b".
std::string NormalisedPath(const std::string& path) {
  return os::FromFsPath(os::ToFsPath(path).lexically_normal().make_preferred());
}

}  // namespace hv
