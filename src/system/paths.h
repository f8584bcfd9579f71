#pragma once
// Lexical path helpers shared by the configuration, the hash cache and the launch checks.

#include <optional>
#include <string>
#include <string_view>

namespace hv {

// Joins a relative path to the current working directory and normalises it lexically:
// "." and ".." resolved, separators in the platform's form (Windows "\", Linux "/"),
// no trailing separator except on a root. An empty path stands for ".".
std::string AbsoluteNormalPath(const std::string& path);

// Lexical normalisation only (no current directory, no disk access), separators in the
// platform's form. A trailing separator is kept, as the file-system library keeps it.
std::string LexicallyNormal(const std::string& path);

// True when `path` is `base` or lies below it, compared lexically after normalising both:
// the base must be followed by a separator or end the path, so "C:\Program Files Extra"
// is not under "C:\Program Files". Windows compares case-insensitively.
bool IsPathUnder(const std::string& path, const std::string& base);

// The deepest folder that exists on the way to `path` (its parent when `path` is a file);
// the current directory when there is none.
std::string NearestExistingFolder(const std::string& path);

// Why SafeRelativePath refused a path.
enum class RelativePathFault {
  kNone,
  kEmpty,    // nothing left once empty and "." segments are dropped ("", ".", "./")
  kRooted,   // starts with a separator: "/x", "\x", a UNC root "\\server\share"
  kDrive,    // holds ":" (a drive, "C:x" or "C:\x", or a Windows stream)
  kClimbs,   // has a ".." segment
  kControl,  // holds a C0 control byte (NUL included) or DEL
};

// The one rule for a path that must stay below a folder (manifest files, the installed
// files record, option sources, archive entries, published files): "/" and "\" both
// separate on every system, empty and "." segments are dropped. Returns the normalised
// path with "/" separators, or nothing when it is refused; `fault` (optional) says why.
std::optional<std::string> SafeRelativePath(const std::string& path, RelativePathFault* fault = nullptr);

// Why a path that SafeRelativePath accepted still cannot be created on every system the
// clients run on (Windows included); null when it can. "path_too_long" (over 4096 bytes),
// "segment_too_long" (a segment over 255 bytes), "reserved_name" (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, in any case, with or without an extension), "trailing_dot_or_space" (a
// segment ending in "." or " ", which Windows strips).
const char* UncreatablePathReason(std::string_view normalPath);

// An environment variable read as a path: empty when unset, empty, or 260 characters or
// longer (what a 260-character buffer cannot hold); otherwise lexically normalised.
std::string EnvironmentPath(const std::string& name);

}  // namespace hv
