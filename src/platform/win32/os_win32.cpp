/*
 * Provides the launcher's Windows system services: path conversion, file attributes and
 * replacement, environment lookup, starting programs, shell dialogs and error classification.
 * Narrow strings are in the ANSI code page, matching the A functions called throughout. Programs
 * are started either through CreateNamedProcess, which takes the arguments as a list, or through
 * the shell, which can ask for elevation. Failures come back as values, mostly Win32 error codes,
 * which IsNotFoundError, IsElevationRequiredError and ClassifyDiskError then sort into cases.
 */
#include "platform/os.h"

#include <winsock2.h>  // before windows.h (shell headers pull in the old winsock otherwise)
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <malloc.h>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/command_line.h"

// windows.h turns these into their A/W forms; this file defines hv::os functions of the
// same names.
#undef ReplaceFile

#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

namespace hv::os {
namespace {

// The first call only measures and the second converts. The length is passed explicitly, so no
// terminator is counted; an empty string returns early because a length of 0 is an error to the
// API.
std::wstring Widen(const std::string& narrow) {
  if (narrow.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), n);
  return wide;
}

// The way back can lose information: a character that the ANSI code page lacks is replaced, so
// such a path no longer names the same file.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), n, nullptr, nullptr);
  return narrow;
}

// For optional API parameters, where null means "not given"; a null working directory, for
// instance, makes the new process inherit ours.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// CreateProcessA with the program named as the application name; the command line is
// rebuilt from the arguments by the CommandLineToArgvW rules.
bool CreateNamedProcess(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingDir, DWORD flags, STARTUPINFOA& si, BOOL inherit,
                        PROCESS_INFORMATION& pi) {
  std::string commandLine = BuildCommandLine(program, args);
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');  // CreateProcessA may write into its command line
  return CreateProcessA(program.c_str(), buffer.data(), nullptr, nullptr, inherit, flags, nullptr,
                        OrNull(workingDir), &si, &pi) != 0;
}

}  // namespace

std::filesystem::path ToFsPath(const std::string& narrow) { return std::filesystem::path(Widen(narrow)); }

std::string FromFsPath(const std::filesystem::path& path) { return Narrow(path.wstring()); }

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  // localtime_s fills our own structure, so threads do not share a static result as they can with
  // localtime.
  localtime_s(&local, &t);
  return local;
}

bool IsNotFoundError(const std::error_code& ec) {
  // The numbers below are Win32 codes and mean something else in another category, so the category
  // is checked first.
  if (ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH:
      case ERROR_INVALID_NAME:
        return true;
      default:
        break;
    }
  }
  // The C++ runtime reports some of them through errno values.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::FILE* OpenAppendTextStream(const std::filesystem::path& path, bool truncate) {
  // _wopen shares the file with everyone (_SH_DENYNO); _O_NOINHERIT keeps it out of the
  // handles CreateProcess hands on, as fopen's "N" does.
  const int flags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_TEXT | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  const int fd = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* stream = _fdopen(fd, "at");
  // When _fdopen fails it has not taken the descriptor over, so it is closed here; on success
  // fclose does that.
  if (!stream) _close(fd);
  return stream;
}

// The result counts 100 ns ticks since 1601, not Unix time, so compare it only with values on the
// same scale.
std::optional<std::int64_t> LastWriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER t;
  // The halves are copied one by one because a FILETIME need not have the alignment of a 64-bit
  // integer.
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return static_cast<std::int64_t>(t.QuadPart);
}

std::optional<bool> IsReadOnly(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool ClearReadOnly(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A file that is already writable counts as success without a write to its attributes.
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
  return SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool SetReadOnly(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return SetFileAttributesA(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY) != 0;
}

// Windows has no execute bit, so there is nothing to do and that counts as success.
bool MarkExecutable(const std::string&) { return true; }

// False because no bit was added.
bool AddMissingExecuteBit(const std::string&) { return false; }

// This is the space available to the calling user, which a quota can make smaller than the free
// space of the disk. A failed query also gives 0 and looks like a full disk.
std::uint64_t FreeDiskSpace(const std::string& existingFolder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(existingFolder.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

// Within one volume this is a rename over the target. Across volumes MOVEFILE_COPY_ALLOWED turns
// it into a copy followed by a delete, so the target is then not swapped in one step.
// Write-through delays the return until the move has reached the disk.
bool ReplaceFile(const std::string& from, const std::string& to, std::error_code& error) {
  error.clear();
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return true;
  // The code goes into the system category, where IsNotFoundError looks for Win32 values.
  error.assign(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

bool IsWindows() { return true; }

std::string LocalAppDataDir() { return GetEnv("LOCALAPPDATA").value_or(std::string()); }

std::uint32_t CurrentThreadId32() { return static_cast<std::uint32_t>(GetCurrentThreadId()); }

// A failed query gives an empty string, not nullopt.
std::optional<std::string> SystemLocaleName() {
  wchar_t wide[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(wide, LOCALE_NAME_MAX_LENGTH) <= 0) return std::string();
  // Locale names are plain ASCII ("es-ES"); the narrow form is the same letters.
  std::string narrow;
  for (const wchar_t* c = wide; *c; ++c) narrow.push_back(static_cast<char>(*c & 0x7f));
  return narrow;
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    // A variable that is set but empty also returns 0, and the API need not reset the last error
    // then; clearing it first keeps an old code from being read as "not found".
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n excludes the terminator, so it is below the buffer size. For a value of 300
    // characters the first call returns 301, the buffer grows to that, and the second call returns
    // 300.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

// Returns the program's exit code, or -1 when it could not be started. It blocks without a time
// limit, and the program's input and output go to the null device.
int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nullIn = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE nullOut = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  auto closeNull = [&] {
    if (nullIn != INVALID_HANDLE_VALUE) CloseHandle(nullIn);
    if (nullOut != INVALID_HANDLE_VALUE) CloseHandle(nullOut);
  };
  if (nullIn == INVALID_HANDLE_VALUE || nullOut == INVALID_HANDLE_VALUE) {
    closeNull();
    return -1;
  }
  // Inheritance limited to the two null-device handles: every other inheritable handle of
  // the launcher (sockets, files of other threads) stays out of the helper.
  HANDLE handed[2] = {nullIn, nullOut};
  SIZE_T size = 0;
  // This call is expected to fail; it only reports the number of bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    closeNull();
    return -1;
  }
  STARTUPINFOEXA si{};
  // The size covers the extended structure, although only its first member is passed on;
  // EXTENDED_STARTUPINFO_PRESENT tells CreateProcess that the attribute list follows.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullIn;
  si.StartupInfo.hStdOutput = nullOut;
  si.StartupInfo.hStdError = nullOut;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const bool started =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr,
                                nullptr) &&
      CreateNamedProcess(program, args, workingDir, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, si.StartupInfo,
                         TRUE, pi);
  // The list refers to the handed array without copying it, so both had to live until the process
  // was created. The child has its own copies of the null handles, and ours can be closed.
  DeleteProcThreadAttributeList(attributes);
  closeNull();
  if (!started) return -1;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  // An exit code that cannot be read counts as 1: the program ran, it did not succeed.
  int result = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : 1;
  CloseHandle(pi.hProcess);
  return result;
}

// Does not wait: both handles are closed at once and the caller keeps only the pid. Environment
// overrides are refused before anything is started, so they are not silently dropped.
SpawnResult SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, bool hidden, const EnvironmentOverrides& environment) {
  SpawnResult result;
  if (!environment.empty()) {
    result.error = ERROR_CALL_NOT_IMPLEMENTED;
    return result;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateNamedProcess(program, args, workingDir, hidden ? CREATE_NO_WINDOW : 0, si, FALSE, pi)) {
    result.error = static_cast<int>(GetLastError());
    return result;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  result.started = true;
  result.pid = static_cast<std::uint32_t>(pi.dwProcessId);
  return result;
}

// nullopt means that the process could not be opened or its exit code not read, which keeps
// "unknown" apart from exit code 0.
std::optional<int> WaitForSpawnedProcess(std::uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!known) return std::nullopt;
  return static_cast<int>(code);
}

// ".exe" is added only when the name has no extension. With a null path SearchPathA follows the
// system's search order, which covers more than PATH.
std::string FindProgramOnPath(const std::string& name) {
  char found[MAX_PATH] = {};
  const DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr);
  // When the buffer is too small n is the size needed, so a long path gives an empty result
  // instead of a cut one.
  return n > 0 && n < MAX_PATH ? std::string(found, n) : std::string();
}

// Access denied counts too, so a start refused for that reason is also treated as one that
// elevation may solve.
bool IsElevationRequiredError(int code) { return code == ERROR_ELEVATION_REQUIRED || code == ERROR_ACCESS_DENIED; }

ShellStart StartElevated(const std::string& file, const std::vector<std::string>& args,
                         const std::string& workingDir) {
  ShellStart result;
  std::string parameters = JoinQuotedArgs(args);
  HINSTANCE h = ShellExecuteA(nullptr, "runas", file.c_str(), OrNull(parameters), OrNull(workingDir), SW_SHOWNORMAL);
  result.code = static_cast<long>(reinterpret_cast<INT_PTR>(h));
  // ShellExecute returns a number dressed as a handle: values above 32 mean success, the others
  // are error codes.
  result.ok = result.code > 32;
  return result;
}

// ShellExecuteA has already given its answer in StartElevated, so this only passes it on.
bool AwaitElevatedStart(const ShellStart& start, long& code) {
  code = start.code;
  return start.ok;
}

// The window goes unused for the same reason: the outcome is known before this is called.
bool ConfirmElevatedStart(const ShellStart& start, std::chrono::milliseconds /*window*/, long& code) {
  code = start.code;
  return start.ok;
}

ShellStart ShellOpen(const std::string& target) {
  ShellStart result;
  HINSTANCE h = ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  result.code = static_cast<long>(reinterpret_cast<INT_PTR>(h));
  result.ok = result.code > 32;
  return result;
}

// Unlike in ShellOpen, a failure code here is a GetLastError value, and a successful start can
// bring a pid.
ShellStart ShellOpenForLaunch(const std::string& file, const std::string& workingDir) {
  ShellStart result;
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = "open";
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = OrNull(workingDir);
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExA(&info)) {
    result.code = static_cast<long>(GetLastError());
    return result;
  }
  result.ok = true;
  // The shell can succeed without a new process, for example when a running program takes the file
  // over; hasPid then keeps its initial value.
  if (info.hProcess) {
    result.hasPid = true;
    result.pid = static_cast<std::uint32_t>(GetProcessId(info.hProcess));
    CloseHandle(info.hProcess);
  }
  return result;
}

// nullopt covers a cancelled dialog as well as a choice that has no file system path.
std::optional<std::string> PickFolder(const std::string& title) {
  // The new dialog style needs COM on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BROWSEINFOA info{};
  info.hwndOwner = nullptr;
  info.pidlRoot = nullptr;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_VALIDATE | BIF_NEWDIALOGSTYLE;
  std::optional<std::string> picked;
  if (PIDLIST_ABSOLUTE item = SHBrowseForFolderA(&info)) {
    char path[MAX_PATH] = {};
    if (SHGetPathFromIDListA(item, path)) picked = std::string(path);
    // The item list belongs to the caller of SHBrowseForFolder and is freed whether or not a path
    // came out of it.
    CoTaskMemFree(item);
  }
  // Each successful CoInitializeEx needs its counterpart, also when COM was already set up on this
  // thread (S_FALSE). A failed one, as on a thread with another COM mode, must not be undone.
  if (SUCCEEDED(com)) CoUninitialize();
  return picked;
}

// Nothing is unwound, so destructors of live local objects do not run.
void ExitProcessNow(int code) { ExitProcess(static_cast<UINT>(code)); }

const char* MechanismName(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::ProcessStart: return "CreateProcess";
    case Mechanism::ElevatedShell: return "ShellExecute runas";
    case Mechanism::ShellFallback: return "ShellExecuteEx open";
    case Mechanism::ShellFallbackCall: return "ShellExecuteEx";
  }
  return "";
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::string ExecutableModulePath() {
  char buffer[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A path that fills the buffer was cut off, so it is dropped rather than returned incomplete.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(buffer, n);
}

// A token that cannot be opened or queried counts as not elevated.
bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
  CloseHandle(token);
  return elevated;
}

std::vector<std::string> FixedProtectedFolders() { return {}; }

// CREATE_ALWAYS empties a file already under this name and the close then deletes it, so pass a
// name that is not in use.
bool ProbeWriteFile(const std::string& file) {
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);  // delete-on-close removes it
  return true;
}

// Call this right after the failed call; another API call in between can replace the code.
int LastErrorCode() { return static_cast<int>(GetLastError()); }

// Expects Win32 codes, not errno values: ERROR_SHARING_VIOLATION gives Locked, and a code not
// listed gives Other.
DiskErrorKind ClassifyDiskError(int code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
      return DiskErrorKind::NotWritable;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return DiskErrorKind::Locked;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return DiskErrorKind::DiskFull;
    default:
      return DiskErrorKind::Other;
  }
}

// The Windows heap hands free memory back on its own; _heapmin asks it to do so now.
void KeepFreeMemoryReturnable() {}

void ReleaseFreeMemory() { _heapmin(); }

}  // namespace hv::os
