/*
 * Normalises and compares paths as text, and asks the disk only for the current directory and the
 * nearest existing folder. SafeRelativePath splits its input itself rather than through the
 * file-system library, so both separators count on every system. Its result is what
 * UncreatablePathReason expects. The other helpers go through fs::path and return the platform's
 * separators; IsPathUnder builds on LexicallyNormal, and NearestExistingFolder on
 * AbsoluteNormalPath.
 */
#include "system/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/os.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

// Gives an empty path on failure instead of throwing; AbsoluteNormalPath then returns a relative
// path still relative.
fs::path CurrentDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::optional<std::string> SafeRelativePath(const std::string& path, RelativePathFault* fault) {
  RelativePathFault ignored;
  RelativePathFault& why = fault ? *fault : ignored;
  why = RelativePathFault::kNone;
  // Control bytes first: a refused name must never be echoed into a log line raw.
  if (std::any_of(path.begin(), path.end(), IsControlByte)) {
    why = RelativePathFault::kControl;
  } else if (!path.empty() && IsSeparator(path.front())) {
    why = RelativePathFault::kRooted;
  } else if (path.find(':') != std::string::npos) {
    why = RelativePathFault::kDrive;
  }
  if (why != RelativePathFault::kNone) return std::nullopt;

  std::string normal;
  std::size_t start = 0;
  // "<=" gives an empty path one pass, which leaves `normal` empty and ends in kEmpty. For "a//b"
  // the segments are "a", "" and "b", giving "a/b".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view segment(path.data() + start, end - start);
    // Refused even where it would cancel out, as in "a/../b"; nothing is resolved here.
    if (segment == "..") {
      why = RelativePathFault::kClimbs;
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") {
      if (!normal.empty()) normal += '/';
      normal += segment;
    }
    start = end + 1;
  }
  if (normal.empty()) {
    why = RelativePathFault::kEmpty;
    return std::nullopt;
  }
  return normal;
}

namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device for these names whatever the extension ("nul.txt" included).
bool IsReservedDeviceName(std::string_view segment) {
  // Cut at the first dot, then spaces are dropped, so "nul .tar.gz" is compared as "NUL".
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), AsciiUpper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

const char* UncreatablePathReason(std::string_view normalPath) {
  constexpr std::size_t kMaxPathBytes = 4096;
  constexpr std::size_t kMaxSegmentBytes = 255;
  if (normalPath.size() > kMaxPathBytes) return "path_too_long";
  std::size_t start = 0;
  while (start <= normalPath.size()) {
    std::size_t end = normalPath.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = normalPath.size();
    const std::string_view segment = normalPath.substr(start, end - start);
    if (segment.size() > kMaxSegmentBytes) return "segment_too_long";
    if (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) return "trailing_dot_or_space";
    if (IsReservedDeviceName(segment)) return "reserved_name";
    start = end + 1;
  }
  return nullptr;
}

std::string AbsoluteNormalPath(const std::string& path) {
  fs::path p = os::ToFsPath(path.empty() ? std::string(".") : path);
  if (!p.is_absolute()) p = CurrentDirectory() / p;
  p = p.lexically_normal();
  p.make_preferred();
  // "a/b/" normalises to "a/b/" (an empty last element); drop it unless it is the root.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return os::FromFsPath(p);
}

std::string LexicallyNormal(const std::string& path) {
  fs::path p = os::ToFsPath(path).lexically_normal();
  p.make_preferred();
  return os::FromFsPath(p);
}

// Neither side is made absolute here, and a relative path never matches an absolute base, so
// callers must bring both to the same form first.
bool IsPathUnder(const std::string& path, const std::string& base) {
  std::string p = LexicallyNormal(path);
  std::string b = LexicallyNormal(base);
  if (os::IsWindows()) {
    // Taking unsigned char matters: std::tolower is undefined for the negative values that bytes
    // above 0x7F may have as plain char.
    auto lower = [](std::string& s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    lower(p);
    lower(b);
  }
  // A base written with a trailing separator ("C:\", "/opt/") still ends at that separator.
  while (b.size() > 1 && IsSeparator(b.back()) && !(b.size() == 3 && b[1] == ':')) b.pop_back();
  if (b.empty() || p.compare(0, b.size(), b) != 0) return false;
  if (p.size() == b.size()) return true;
  // With base "/opt/a", the path "/opt/ab" shares the prefix but has "b" at index 6, so it is
  // refused. A root base such as "/" already ends in its separator, so the prefix match is enough.
  return IsSeparator(b.back()) || IsSeparator(p[b.size()]);
}

std::string NearestExistingFolder(const std::string& path) {
  fs::path p = os::ToFsPath(AbsoluteNormalPath(path));
  if (p.empty()) p = CurrentDirectory();
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) p = p.parent_path();
  // An error from exists counts as absent, so the walk climbs past folders it cannot query.
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    // A root is its own parent; without this stop a missing drive would loop forever.
    if (parent == p) break;
    p = parent;
  }
  if (!p.empty() && fs::is_directory(p, ec)) return os::FromFsPath(p);
  return os::FromFsPath(CurrentDirectory());
}

std::string EnvironmentPath(const std::string& name) {
  std::optional<std::string> value = os::GetEnv(name);
  if (!value || value->empty() || value->size() >= 260) return {};
  return LexicallyNormal(*value);
}

}  // namespace hv
