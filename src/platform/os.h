#pragma once
// The one narrow interface to the operating system. Everything above this layer is
// portable C++; only src/platform/posix and src/platform/win32 include OS headers.
// Policy (what a protected folder means for the launcher, which error key a failure
// gets) lives in src/system and src/update; this layer only performs and reports.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace hv::os {

// ---- paths -------------------------------------------------------------------------

// Narrow path text <-> file-system path. Linux: UTF-8 as is. Windows: the ANSI code page.
std::filesystem::path ToFsPath(const std::string& narrow);
std::string FromFsPath(const std::filesystem::path& path);

// ---- time ----------------------------------------------------------------------------

std::tm LocalTime(std::time_t t);

// ---- files and folders ---------------------------------------------------------------

// True for the platform's "nothing exists there" errors (Linux: ENOENT, ENOTDIR;
// Windows: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_INVALID_NAME).
bool IsNotFoundError(const std::error_code& ec);

// Last-write time as 100-nanosecond intervals since 1601-01-01 UTC (the Windows file
// time count, so a cache file means the same on both systems). Follows links.
std::optional<std::int64_t> LastWriteTime(const std::string& path);

// Read-only attribute (Linux: the owner's write bit). nullopt when it cannot be read.
std::optional<bool> IsReadOnly(const std::string& path);
// Clears the read-only attribute (Linux: chmod u+w). True on success.
bool ClearReadOnly(const std::string& path);
// Sets the read-only attribute (used by tests and by nothing in the launcher).
bool SetReadOnly(const std::string& path);

// Bytes free to the calling user on the volume holding the existing folder; 0 on failure.
std::uint64_t FreeDiskSpace(const std::string& existingFolder);

// Moves `from` over `to`, durably: the data is on disk before the rename, and the rename
// is on disk before the call returns. Works across volumes (copy, sync, rename).
// On failure returns false and sets `error` to the platform error code.
bool ReplaceFile(const std::string& from, const std::string& to, std::error_code& error);

// ---- system facts --------------------------------------------------------------------

// True in the Windows build. Portable code uses it where the two systems take different
// roads (for example PowerShell versus in-process zip extraction), so both roads compile
// everywhere and can be tested as text on Linux.
bool IsWindows();

// The per-user application data folder (Windows: LOCALAPPDATA; Linux: $XDG_DATA_HOME,
// else $HOME/.local/share). Empty when it cannot be determined.
std::string LocalAppDataDir();

// A 32-bit id of the calling thread (Windows: GetCurrentThreadId; Linux: gettid).
std::uint32_t CurrentThreadId32();

// The value of an environment variable; nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

// ---- processes -----------------------------------------------------------------------

// Starts `program` (named explicitly, never looked up through a shell) with `args`,
// no window and standard input/output/error on the null device, waits for it and returns
// its exit code; -1 when it could not be started. An empty `workingDir` keeps the
// caller's working directory.
int RunHiddenProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir = "");

// ---- error codes ---------------------------------------------------------------------

enum class DiskErrorKind { NotWritable, Locked, DiskFull, Other };

// The platform error code of the last failed call on this thread (errno / GetLastError).
int LastErrorCode();
// Maps a platform error code (errno on Linux, a Windows error code on Windows).
DiskErrorKind ClassifyDiskError(int code);

}  // namespace hv::os
