#include "system/paths.h"

#include <filesystem>

#include "platform/os.h"

namespace hv {

std::string AbsoluteNormalPath(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = os::ToFsPath(path.empty() ? std::string(".") : path);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = cwd / p;
  }
  p = p.lexically_normal();
  p.make_preferred();
  // "a/b/" normalises to "a/b/" (an empty last element); drop it unless it is the root.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return os::FromFsPath(p);
}

}  // namespace hv
