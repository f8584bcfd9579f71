/*
 * Decides whether a path needs administrator rights and restarts the program with them.
 * NeedsElevation combines the process state, the list of protected folders and a real write test;
 * RelaunchElevated then starts the same executable again and ends this process once that start is
 * confirmed. The remaining functions hand URL opening and folder picking to the os layer and log
 * the outcome.
 */
#include "system/elevation.h"

#include <atomic>
#include <filesystem>

#include "log/log.h"
#include "platform/os.h"
#include "system/paths.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

// Several threads may test the same folder at once; the counter keeps their files apart.
std::atomic<std::uint64_t> g_writeTestCounter{0};

std::string ParentOf(const std::string& path) {
  fs::path parent = os::ToFsPath(path).parent_path();
  return os::FromFsPath(parent.lexically_normal());
}

}  // namespace

std::vector<std::string> ProtectedFolders() {
  if (!os::IsWindows()) return os::FixedProtectedFolders();
  std::vector<std::string> folders;
  // In a 32-bit process ProgramFiles names the x86 folder, and ProgramW6432 supplies the 64-bit
  // one. Repeated folders do no harm, as the search stops at the first match.
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "WINDIR", "SystemRoot", "ProgramData"}) {
    std::string folder = EnvironmentPath(name);
    if (!folder.empty()) folders.push_back(folder);
  }
  return folders;
}

bool IsProtectedLocation(const std::string& path) {
  std::string p = AbsoluteNormalPath(path);
  for (const auto& folder : ProtectedFolders()) {
    if (IsPathUnder(p, folder)) return true;
  }
  return false;
}

bool CanWriteToFolder(const std::string& path) {
  fs::path folder = os::ToFsPath(NearestExistingFolder(path));
  // Process 1234 starts with "hv_write_test_1234_0.tmp"; the process id keeps two running copies
  // apart.
  std::string name = "hv_write_test_" + std::to_string(os::CurrentProcessId()) + "_" +
                     std::to_string(g_writeTestCounter.fetch_add(1)) + ".tmp";
  return os::ProbeWriteFile(os::FromFsPath(folder / name));
}

bool NeedsElevation(const std::string& path) {
  if (os::IsProcessElevated()) return false;
  if (!IsProtectedLocation(path)) return false;
  // Comes last because it touches the disk, and a protected folder may still be writable for this
  // user.
  return !CanWriteToFolder(path);
}

std::string ExecutablePath() {
  std::string module = os::ExecutableModulePath();
  if (module.empty()) return {};
  return LexicallyNormal(module);
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  return ParentOf(exe);
}

bool RelaunchElevated(const std::vector<std::string>& args) {
  std::string exe = ExecutablePath();
  if (exe.empty()) {
    LogLine("[ERROR] failed to resolve current executable path for elevation");
    return false;
  }
  os::ShellStart start = os::StartElevated(exe, args, ParentOf(exe));
  long code = start.code;
  if (start.ok) {
    LogLine("[INFO] relaunching launcher elevated");
    // A start that was accepted can still fail while it is awaited. Control then falls through to
    // the error line, and this process keeps running.
    if (os::AwaitElevatedStart(start, code)) os::ExitProcessNow(0);
  }
  LogLine("[ERROR] failed to relaunch elevated code=" + std::to_string(code));
  return false;
}

bool OpenUrl(const std::string& url) {
  if (os::ShellOpen(url).ok) {
    LogLine("[INFO] opened URL: " + url);
    return true;
  }
  LogLine("[ERROR] failed to open URL: " + url);
  return false;
}

std::string PickInstallFolder() {
  std::optional<std::string> picked = os::PickFolder("Select install folder");
  // A cancelled dialog and an empty choice both give an empty string, and neither is logged.
  if (!picked || picked->empty()) return {};
  std::string path = LexicallyNormal(*picked);
  LogLine("[INFO] selected install folder: " + path);
  return path;
}

}  // namespace hv
