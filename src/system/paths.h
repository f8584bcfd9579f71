#pragma once
// Lexical path helpers shared by the configuration, the hash cache and the launch checks.

#include <string>

namespace hv {

// Joins a relative path to the current working directory and normalises it lexically:
// "." and ".." resolved, separators in the platform's form (Windows "\", Linux "/"),
// no trailing separator except on a root. An empty path stands for ".".
std::string AbsoluteNormalPath(const std::string& path);

}  // namespace hv
