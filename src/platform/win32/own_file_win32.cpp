/*
 * Opens, reads, shortens and moves files, checking what a name leads to before it is used.
 * OpenOwnFile and ReplaceFileBelow share one pattern: CheckFolderChain walks the folders below a
 * non-empty root, the last name is opened without following a reparse point, and IsOwnRegularFile
 * judges the handle's own attributes and link count. OpenOwnFile then turns the handle into a C
 * stream, which ReadAt and TruncateOpenFile work on and which ReplaceFileBelow can take as proof
 * of the file's identity. With an empty root the folders are not walked.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"

#undef ReplaceFile

namespace hv::os {
namespace {

std::wstring Wide(const std::string& narrow) { return ToFsPath(narrow).wstring(); }

// Splits on both slash kinds and drops empty and "." parts, so "a//./b\c" gives a, b, c. A
// trailing slash leaves one last empty part, which is dropped as well.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// Walks root\folders..., refusing a reparse point below the root. Windows has no
// handle-relative open in its documented API: what is checked here can still change before
// the caller's open or move, a gap of a few calls.
bool CheckFolderChain(const std::string& root, const std::vector<std::string>& folders, std::string& at,
                      std::string& link, DWORD& error) {
  // On success at holds the full folder path, which the callers extend with the file name. On
  // failure either link or error is set, and that is how they tell a reparse point from a system
  // error.
  at = root;
  for (const std::string& name : folders) {
    at += at.empty() ? name : "\\" + name;
    const DWORD attributes = GetFileAttributesW(Wide(at).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error = GetLastError();
      return false;
    }
    // Tested before the directory bit because a junction or folder link carries both bits.
    // GetFileAttributesW describes the link itself, not its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      link = at;
      return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      error = ERROR_DIRECTORY;
      return false;
    }
  }
  return true;
}

// A link count above 1 means the same content is reachable under another name, so a write here
// would change that file too.
bool IsOwnRegularFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
         info.nNumberOfLinks == 1;
}

}  // namespace

OwnFile OpenOwnFile(const std::string& root, const std::string& relative, OwnFileMode mode) {
  OwnFile result;
  std::string path;
  if (root.empty()) {
    path = relative;
  } else {
    std::vector<std::string> parts = Components(relative);
    // Names such as "", "." or "/" leave no component to open.
    if (parts.empty()) {
      result.error = ERROR_INVALID_NAME;
      return result;
    }
    // The last component is kept out of the folder walk. It may not exist yet, and it is examined
    // through its handle after the open.
    const std::string name = parts.back();
    parts.pop_back();
    DWORD error = 0;
    if (!CheckFolderChain(root, parts, path, result.link, error)) {
      result.error = static_cast<int>(error);
      return result;
    }
    path += "\\" + name;
  }
  // Append also reads because its stream is opened as "a+b". Rewrite asks for FILE_READ_ATTRIBUTES
  // because the handle is queried below and GENERIC_WRITE does not include that right.
  const DWORD access = mode == OwnFileMode::Read     ? GENERIC_READ
                       : mode == OwnFileMode::Append ? GENERIC_READ | GENERIC_WRITE
                                                     : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  // Rewrite uses OPEN_ALWAYS rather than a truncating disposition, so a file that fails the checks
  // below keeps its content.
  const DWORD disposition = mode == OwnFileMode::Read ? OPEN_EXISTING : OPEN_ALWAYS;
  // FILE_SHARE_DELETE: the caller may move the file into place while it still holds it.
  HANDLE h = CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    result.error = static_cast<int>(GetLastError());
    // Without backup semantics a folder cannot be opened and the error code alone does not say
    // why. The attributes show whether a folder or link occupies the name; OpenTempFile relies on
    // inTheWay to decide on removal.
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    result.inTheWay = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    result.error = static_cast<int>(GetLastError());
    CloseHandle(h);
    return result;
  }
  if (!IsOwnRegularFile(info)) {
    result.inTheWay = true;
    CloseHandle(h);
    return result;
  }
  // Taken before the truncation, so for Rewrite this is the old size. High 1 and low 5 give
  // 4294967301.
  result.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The handle has just been opened and its position is 0, so this empties the file.
  if (mode == OwnFileMode::Rewrite && !SetEndOfFile(h)) {
    result.error = static_cast<int>(GetLastError());
    CloseHandle(h);
    return result;
  }
  const int flags = mode == OwnFileMode::Read ? (_O_RDONLY | _O_BINARY)
                                              : (mode == OwnFileMode::Append ? (_O_APPEND | _O_BINARY) : _O_BINARY);
  // On success the descriptor owns the handle. Failures up to here call CloseHandle, later ones
  // must call _close only, or the handle would be closed twice.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    result.error = ERROR_INVALID_HANDLE;
    CloseHandle(h);
    return result;
  }
  result.file = _fdopen(fd, mode == OwnFileMode::Read ? "rb" : (mode == OwnFileMode::Append ? "a+b" : "wb"));
  if (!result.file) {
    result.error = ERROR_INVALID_HANDLE;
    _close(fd);
  }
  return result;
}

// Moves fromName over toName within one folder. False with link set and error clear means a
// reparse point was met; other failures carry a system code in error.
bool ReplaceFileBelow(const std::string& root, const std::string& folder, const std::string& fromName,
                      const std::string& toName, std::FILE* verified, std::string& link, std::error_code& error,
                      FolderSync) {
  error.clear();
  link.clear();
  auto fail = [&](DWORD code) {
    error.assign(static_cast<int>(code), std::system_category());
    return false;
  };
  std::string at = folder;
  DWORD chainError = 0;
  if (!root.empty() && !CheckFolderChain(root, Components(folder), at, link, chainError)) {
    return link.empty() ? fail(chainError) : false;
  }
  const std::string from = at.empty() ? fromName : at + "\\" + fromName;
  const std::string to = at.empty() ? toName : at + "\\" + toName;
  // Full sharing lets this open succeed while the caller still holds the file through verified.
  HANDLE h = CreateFileW(Wide(from).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool examined = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!examined) return fail(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    link = from;
    return false;
  }
  if (!IsOwnRegularFile(info)) return fail(ERROR_INVALID_PARAMETER);
  // Volume serial number and file index together identify a file, so this confirms that the name
  // still leads to the file the caller has open and not to one put there since.
  if (verified) {
    BY_HANDLE_FILE_INFORMATION checked{};
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(verified)));
    if (!GetFileInformationByHandle(handle, &checked)) return fail(GetLastError());
    if (checked.dwVolumeSerialNumber != info.dwVolumeSerialNumber || checked.nFileIndexHigh != info.nFileIndexHigh ||
        checked.nFileIndexLow != info.nFileIndexLow) {
      return fail(ERROR_FILE_INVALID);
    }
  }
  // Write-through makes the call return only once the move has reached the disk.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(GetLastError());
  }
  return true;
}

// Does nothing and reports success; the move above already asks for write-through.
bool SyncFolderBelow(const std::string&, const std::string&) { return true; }

// False also covers a path that cannot be opened or queried. Backup semantics lets folders open,
// and they are then ruled out by their attribute.
bool HasOtherLinks(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool examined = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return examined && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks > 1;
}

// Reads at an absolute offset, past the stream's own buffer. Returns the byte count, 0 at the end
// of the file, or -1 with error set. The count can be below n, so ReadExactlyAt calls it in a
// loop.
std::int64_t ReadAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t n, int& error) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) {
    error = ERROR_INVALID_HANDLE;
    return -1;
  }
  OVERLAPPED at{};
  // The offset is split into two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap a request of exactly 4 GiB would turn into 0
  // and look like the end of the file.
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(h, buffer, want, &got, &at)) {
    const DWORD code = GetLastError();
    // With an OVERLAPPED offset, reading at or past the end is reported as this error and not as a
    // successful read of 0 bytes.
    if (code == ERROR_HANDLE_EOF) return 0;
    error = static_cast<int>(code);
    return -1;
  }
  return got;
}

bool TruncateOpenFile(std::FILE* file, std::uint64_t size, int& error) {
  // Buffered bytes must go out first, or a later flush would write them after the cut.
  if (std::fflush(file) != 0) {
    error = static_cast<int>(GetLastError());
    return false;
  }
  // A size beyond the current end extends the file with zeros.
  if (const errno_t e = _chsize_s(_fileno(file), static_cast<__int64>(size)); e != 0) {
    error = e == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    return false;
  }
  // The old position may lie past the cut, and writing there would leave a gap.
  if (std::fseek(file, 0, SEEK_END) != 0) {
    error = ERROR_SEEK;
    return false;
  }
  return true;
}

}  // namespace hv::os
