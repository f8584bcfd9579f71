#pragma once
// The one narrow interface to the operating system. Everything above this layer is
// portable C++; only src/platform/posix and src/platform/win32 include OS headers.
// Policy (what a protected folder means for the launcher, which error key a failure
// gets) lives in src/system and src/update; this layer only performs and reports.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// windows.h maps ReplaceFile to ReplaceFileA; a TU that includes it before this header
// must still see hv::os::ReplaceFile.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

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

// A text stream (Windows: "\n" written as CR LF) that writes at the end of `path`, created
// when missing and emptied first when `truncate`, shared with other processes for reading
// and writing. A program the process starts never inherits it (Linux: close-on-exec;
// Windows: a handle that is not inheritable), so a started game cannot hold or write the
// file. nullptr when it cannot be opened.
std::FILE* OpenAppendTextStream(const std::filesystem::path& path, bool truncate);

// Last-write time as 100-nanosecond intervals since 1601-01-01 UTC (the Windows file
// time count, so a cache file means the same on both systems). Follows links.
std::optional<std::int64_t> LastWriteTime(const std::string& path);

// Read-only attribute (Linux: the owner's write bit). nullopt when it cannot be read.
std::optional<bool> IsReadOnly(const std::string& path);
// Clears the read-only attribute (Linux: chmod u+w). True on success.
bool ClearReadOnly(const std::string& path);
// Sets the read-only attribute (used by tests and by nothing in the launcher).
bool SetReadOnly(const std::string& path);
// Lets everyone who may read the file also run it (Linux: the x bits that match the r bits;
// downloads arrive without them). Windows has no such bit: true.
bool MarkExecutable(const std::string& path);
// For a program file the caller may not run only because it lacks the execute bit (Linux:
// a download, or a copy that lost its mode): adds the bit as MarkExecutable does. True when
// the file was not runnable and is now; false when the bit was not the obstacle or could not
// be added. Windows has no such bit: false.
bool AddMissingExecuteBit(const std::string& path);

// Bytes free to the calling user on the volume holding the existing folder; 0 on failure.
std::uint64_t FreeDiskSpace(const std::string& existingFolder);

// Moves `from` over `to`, durably: the data is on disk before the rename, and the rename
// is on disk before the call returns. Works across volumes (copy, sync, rename).
// On failure returns false and sets `error` to the platform error code of the step that
// failed; `to` is as it was and no staging file is left beside it.
bool ReplaceFile(const std::string& from, const std::string& to, std::error_code& error);

// ---- the engine's own files below an install folder ----------------------------------
//
// Paths are given as a root folder and a "/"-separated path below it. The root itself and
// what lies above it are opened as they are (a linked games folder is the player's
// choice); every folder below the root is opened without following a link (Windows:
// checked for a reparse point first, so a small gap remains there), and so is the last
// item. With an empty root the relative part is a whole path and only its last item is
// guarded.

enum class OwnFileMode {
  Read,     // an existing file, for reading
  Append,   // created when missing; writes go to its end; readable from any position
  Rewrite,  // created when missing; emptied (through the handle) once it passed the checks
};

struct OwnFile {
  std::FILE* file = nullptr;  // binary stream when opened; the caller closes it
  std::uint64_t size = 0;     // of the opened file, read from its handle (before Rewrite empties it)
  std::string link;           // a folder below the root is a link (its path): nothing was opened
  bool inTheWay = false;      // the last item is not a regular file with one link: nothing was opened
  int error = 0;              // platform error code of any other failure
};
OwnFile OpenOwnFile(const std::string& root, const std::string& relative, OwnFileMode mode);

// When the folder entry of a move reaches the disk.
enum class FolderSync {
  Now,    // before the call returns, as ReplaceFile does
  Later,  // the caller syncs the folder itself (SyncFolderBelow) after a batch of moves
};

// Moves `fromName` over `toName`, both in the folder root/`folder` ("" for the root
// itself). The file's data is on disk before the move; the move itself as `sync` says.
// The folder chain is opened as OpenOwnFile opens it, so a folder swapped for a link at
// any moment before the move cannot redirect it (Linux: renameat within the folder's
// handle). `fromName` must be a regular file with one link, and the same file as
// `verified` when that is given (the stream the caller checked).
// `link` names the link met (nothing moved); otherwise false sets `error`.
bool ReplaceFileBelow(const std::string& root, const std::string& folder, const std::string& fromName,
                      const std::string& toName, std::FILE* verified, std::string& link, std::error_code& error,
                      FolderSync sync = FolderSync::Now);

// Makes the entries of root/`folder` durable (Linux: fsync of the folder, opened as
// OpenOwnFile opens folders). Windows moves write through already: true there.
bool SyncFolderBelow(const std::string& root, const std::string& folder);

// Reads up to `n` bytes at `offset` of an open stream without using its buffer, so several
// threads may read one handle at once. Bytes read (0 at the end of the file), or -1 with the
// platform error code in `error`. Linux leaves the stream's position alone; Windows moves
// it: seek before reading the stream itself again.
std::int64_t ReadAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t n, int& error);

// Cuts an open stream (opened for writing) to `size` bytes; its buffer is flushed first
// and its position is at the new end afterwards. False with the platform error code.
bool TruncateOpenFile(std::FILE* file, std::uint64_t size, int& error);

// True when the path names something other than a folder that has more than one name
// (a hard link); false when it has one or cannot be examined. Does not follow a link.
bool HasOtherLinks(const std::string& path);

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

// The user's locale name as the system reports it (Windows: GetUserDefaultLocaleName,
// e.g. "es-ES"). nullopt where the system has no such call (Linux: the caller reads the
// locale variables instead).
std::optional<std::string> SystemLocaleName();

// ---- processes -----------------------------------------------------------------------

// Starts `program` (named explicitly, never looked up through a shell) with `args`,
// no window and standard input/output/error on the null device, waits for it and returns
// its exit code; -1 when it could not be started. An empty `workingDir` keeps the
// caller's working directory. No other handle of the caller reaches the program.
int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir = "");

// Variables a started program gets on top of the caller's environment (name, value);
// a name the caller's environment already holds takes the value given here.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Starts `program` (named explicitly: Windows passes it as the application name and builds
// the command line by the CommandLineToArgvW rules; Linux hands over an argument vector,
// no shell) and does not wait for it. `hidden`: no window (Windows CREATE_NO_WINDOW;
// Linux standard input/output on the null device). An empty `workingDir` keeps the
// caller's. `environment`: Linux only (the Wine start); no Windows caller needs one, and
// there a non-empty list is refused with ERROR_CALL_NOT_IMPLEMENTED. Every handle is closed
// (Linux: the child is reaped in the background).
struct SpawnResult {
  bool started = false;
  std::uint32_t pid = 0;
  int error = 0;  // platform error code when not started
};
SpawnResult SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, bool hidden, const EnvironmentOverrides& environment = {});

// Blocks until a program SpawnProcess started has ended and returns its exit code (128 +
// the signal when a signal ended it); nullopt for a process id SpawnProcess did not give.
std::optional<int> WaitForSpawnedProcess(std::uint32_t pid);

// The program file `name` as the system's program search finds it (Linux: the first
// runnable regular file of that name in a PATH folder; Windows: SearchPathA with ".exe").
// Empty when there is none.
std::string FindProgramOnPath(const std::string& name);

// True for the process-start errors that mean "needs administrator rights"
// (Windows: ERROR_ELEVATION_REQUIRED, ERROR_ACCESS_DENIED; Linux: EACCES, EPERM).
bool IsElevationRequiredError(int code);

// Result of a start through the desktop shell. `code` is the shell's result on Windows
// (success when greater than 32) and an errno or the helper's exit status on Linux.
struct ShellStart {
  bool ok = false;
  long code = 0;
  bool hasPid = false;
  std::uint32_t pid = 0;
  std::uint32_t token = 0;  // Linux: pid of pkexec, for AwaitElevatedStart / ConfirmElevatedStart
};

// Starts `file` with administrator rights (Windows: ShellExecuteA "runas" with the
// arguments joined by JoinQuotedArgs; Linux: pkexec, found on PATH, with the display
// variables passed through). Does not wait.
ShellStart StartElevated(const std::string& file, const std::vector<std::string>& args,
                         const std::string& workingDir);

// For a successful StartElevated of a process that is about to end itself. Windows: true
// at once. Linux: pkexec refuses to serve a parent that has gone away, so this waits for
// it; false (with pkexec's status in `code`) when the authorisation was refused.
bool AwaitElevatedStart(const ShellStart& start, long& code);

// For a successful StartElevated that nobody waits for to the end (a game). Windows: the
// shell's result already said it all: true at once. Linux: pkexec asks for the
// authorisation first and ends with 126 (dismissed) or 127 (refused, or pkexec failed)
// when it is not given; it is watched for up to `window`: such an end is false with the
// status in `code`. Any other end, or a pkexec still running after `window` (the program
// runs), is true; a pkexec still running is reaped in the background.
bool ConfirmElevatedStart(const ShellStart& start, std::chrono::milliseconds window, long& code);

// Opens a URL or document with the desktop's handler (Windows: ShellExecuteA "open";
// Linux: xdg-open, as ShellOpenForLaunch).
ShellStart ShellOpen(const std::string& target);

// The game-launch fallback (Windows: ShellExecuteExA "open" asking for the process
// handle; Linux: xdg-open, whose exit status decides: 0 is success (no pid: the opener is
// not the program), another status is the failure `code`; an opener still running after a
// few seconds has handed the file on and counts as success). `code` on failure is the
// platform error code.
ShellStart ShellOpenForLaunch(const std::string& file, const std::string& workingDir);

// Shows the system folder picker. nullopt when cancelled or unavailable.
std::optional<std::string> PickFolder(const std::string& title);

// Ends the process at once with `code`; no destructors or exit handlers run.
[[noreturn]] void ExitProcessNow(int code);

// Names of the mechanisms above as the launcher's log lines spell them.
// ProcessStart "CreateProcess" / "posix_spawn"; ElevatedShell "ShellExecute runas" / "pkexec";
// ShellFallback "ShellExecuteEx open" / "xdg-open"; ShellFallbackCall "ShellExecuteEx" / "xdg-open".
enum class Mechanism { ProcessStart, ElevatedShell, ShellFallback, ShellFallbackCall };
const char* MechanismName(Mechanism mechanism);

// ---- identity and rights ---------------------------------------------------------------

std::uint32_t CurrentProcessId();

// The running executable as the system reports it (Windows: the module file name read
// into 260 characters, empty when that fails or is truncated; Linux: /proc/self/exe).
std::string ExecutableModulePath();

// True when the process runs with administrator rights (Windows: the token's elevation
// flag, false when the token cannot be queried; Linux: effective uid 0).
bool IsProcessElevated();

// The fixed protected folders of this system (Linux); empty on Windows, where they come
// from environment variables (see the system layer).
std::vector<std::string> FixedProtectedFolders();

// Creates `file` exclusively for writing and removes it again (Windows: CREATE_ALWAYS,
// temporary, delete-on-close; Linux: O_CREAT|O_EXCL, then unlink). True when it could be
// created.
bool ProbeWriteFile(const std::string& file);

// ---- single instance ----------------------------------------------------------------

// A per-session lock with a way to reach its owner (Windows: a named mutex, the owner's
// window is found by class; Linux: flock on a file in the runtime folder and a Unix socket
// beside it).
class InstanceLock {
 public:
  enum class Outcome { Owned, AlreadyRunning, Failed };

  InstanceLock();
  ~InstanceLock();  // Release()
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // `name` is the lock's name (Windows: the mutex name; Linux: the file name stem).
  Outcome Acquire(const std::string& name);

  // Second instance: asks the owner to show its window. Windows: finds the top-level
  // window of `windowClass`, restores or shows it and brings it forward. Linux: sends one
  // line over the owner's socket. True when the owner was reached.
  bool SignalOwner(const std::string& windowClass);

  // Owner: `onShowRequest` runs on a listener thread for every request (Linux). Windows
  // needs no listener (the window is brought forward by the second instance itself).
  bool Listen(std::function<void()> onShowRequest);

  // Stops listening and gives up ownership. Idempotent.
  void Release();

  // After Acquire: where the lock lives (Linux: the lock file; Windows: the mutex name),
  // and the process id its owner wrote there (0 when unknown). The owner writes its own.
  std::string Path() const;
  std::uint32_t HolderPid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- error codes ---------------------------------------------------------------------

enum class DiskErrorKind { NotWritable, Locked, DiskFull, Other };

// The platform error code of the last failed call on this thread (errno / GetLastError).
int LastErrorCode();
// Maps a platform error code (errno on Linux, a Windows error code on Windows).
DiskErrorKind ClassifyDiskError(int code);

// ---- memory ------------------------------------------------------------------------------

// Sets the heap up so that ReleaseFreeMemory can hand back everything that is free; called
// once at the start of a program that runs checks, before it starts any thread.
void KeepFreeMemoryReturnable();

// Hands memory the heap holds free back to the system (after a run that parsed a large
// manifest, so that an idle launcher is small again). Nothing else changes.
void ReleaseFreeMemory();

}  // namespace hv::os
