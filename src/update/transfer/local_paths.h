#pragma once
// Paths of manifest files on this machine, and their form in log lines.

#include <string>

namespace hv {

// Local path of a manifest file: install path + "/" + path, backslashes in the manifest
// path taken as separators.
std::string LocalFilePath(const std::string& installPath, const std::string& manifestPath);

// Temporary file of a plain transfer and of a delta build: target + "." + version + ".tmp".
std::string PlainTempPath(const std::string& target, const std::string& manifestVersion);

// Lexically normalised form of a path for log lines (platform separators, "." and ".."
// resolved).
std::string NormalisedPath(const std::string& path);

}  // namespace hv
