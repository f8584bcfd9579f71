#include "helper/swapkin.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/os.h"
#include "platform/process_wait.h"
#include "system/paths.h"
#include "update/archives/zip_extract.h"

namespace hv::helper {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Unpacks in-process with the launcher's checked extraction, on every system: an archive
// with an entry that would land outside the destination is refused before anything is
// written. An archive without entries would "succeed" without installing anything. (An
// external unpacker is no judge of its own success: a PowerShell without Expand-Archive
// exits 0 having written nothing, and the old launcher would be restarted as "updated".)
bool ExtractWithLibarchive(const std::string& package, const std::string& destination) {
  std::string error;
  std::uint64_t entries = 0;
  if (!ExtractArchiveInProcess(package, destination, error, &entries)) {
    HelperLogLine("[ERROR] libarchive extraction failed error=" + error);
    return false;
  }
  if (entries == 0) {
    HelperLogLine("[ERROR] launcher update package has no entries");
    return false;
  }
  return true;
}

// Windows cannot replace the file of a running program, swapkin's own among them, but it
// can rename it. So the helper's own file, when it lies in the folder being updated, is
// moved aside for the unpacking: a package that brings a new helper puts it in place, and
// one that brings none gets the old file back. The copy left aside cannot be deleted while
// this process runs (on Windows); the next run removes it.
class OwnFileAside {
 public:
  explicit OwnFileAside(const std::string& destination) {
    const std::string self = os::ExecutableModulePath();
    if (self.empty() || !IsPathUnder(self, AbsoluteNormalPath(destination.empty() ? "." : destination))) return;
    self_ = self;
    aside_ = self + ".old";
    RemoveQuietly(aside_);
    std::error_code ec;
    if (!os::ReplaceFile(self_, aside_, ec)) {
      HelperLogLine("[WARN] failed to move the helper aside for the unpacking: " + ec.message());
      self_.clear();
    }
  }

  // After the unpacking, successful or not.
  void Settle() {
    if (self_.empty()) return;
    std::error_code ec;
    if (std::filesystem::exists(os::ToFsPath(self_), ec)) {
      RemoveQuietly(aside_);
    } else if (!os::ReplaceFile(aside_, self_, ec)) {
      HelperLogLine("[ERROR] failed to put the helper back: " + ec.message());
    }
    self_.clear();
  }

 private:
  static void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(os::ToFsPath(path), ec);
  }

  std::string self_, aside_;
};

// A package made by a Windows zip tool carries no Unix modes, so the launcher's programs
// arrive without their execute bits and could not be started.
void RestoreExecuteBits(const std::string& destination) {
  if (os::IsWindows()) return;
  const std::filesystem::path folder = os::ToFsPath(destination.empty() ? "." : destination);
  for (const char* name : kLauncherExecutables) {
    const std::filesystem::path program = folder / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) continue;
    if (!os::MarkExecutable(os::FromFsPath(program))) {
      HelperLogLine("[WARN] failed to mark launcher program executable: " + os::FromFsPath(program));
    }
  }
}

}  // namespace

void HelperLogLine(const std::string& message) {
  try {
    std::ofstream out("swapkin.log", std::ios::binary | std::ios::app);
    if (!out) return;
    out << message << '\n';
    out.flush();
  } catch (...) {
  }
}

std::optional<std::uint32_t> ParseWaitPid(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string DestinationFolder(const std::string& executable) {
  std::size_t end = executable.size();
  while (end > 0 && !IsSeparator(executable[end - 1])) --end;  // drop the file name
  if (end == 0) return {};
  const std::string withSeparators = executable.substr(0, end);
  std::string folder = withSeparators;
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  // "/halvorn" or "C:\halvorn": the root keeps its separator.
  if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) folder += withSeparators[folder.size()];
  return folder;
}

int RunSwapkin(const std::vector<std::string>& args) {
  HelperLogLine("[INFO] swapkin helper start");
  if (args.size() < 3) {
    HelperLogLine("[ERROR] invalid arguments");
    std::fputs("Usage: updater_bootstrap [old_exe] [new_exe] [pid_to_wait]\n", stderr);
    return kExitFailed;
  }
  const std::string& oldExe = args[0];
  const std::string& packageZip = args[1];
  const std::optional<std::uint32_t> pid = ParseWaitPid(args[2]);
  if (!pid) {
    HelperLogLine("[ERROR] invalid pid_to_wait, expected a decimal process id: " + args[2]);
    return kExitFailed;
  }
  HelperLogLine("[INFO] oldExe=" + oldExe);
  HelperLogLine("[INFO] packageZip=" + packageZip);
  HelperLogLine("[INFO] waitPid=" + std::to_string(*pid));

  {
    os::ProcessWatch watch;
    if (watch.Open(*pid)) {
      HelperLogLine("[INFO] waiting for launcher process to exit");
      watch.Wait();
      watch.Close();
      HelperLogLine("[INFO] launcher process exited");
    } else {
      HelperLogLine("[WARN] failed to open launcher process handle");
    }
  }
  // The ended launcher's files may still be held for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string destination = DestinationFolder(oldExe);
  std::error_code ec;
  const std::filesystem::file_status package = std::filesystem::status(os::ToFsPath(packageZip), ec);
  if (!std::filesystem::exists(package)) {
    HelperLogLine("[ERROR] launcher update package not found");
    return kExitFailed;
  }
  // A device or a folder is never a package, and must not be deleted as one.
  if (!std::filesystem::is_regular_file(package)) {
    HelperLogLine("[ERROR] launcher update package is not a regular file");
    return kExitFailed;
  }

  HelperLogLine("[INFO] extracting launcher package to " + destination);
  OwnFileAside own(destination);
  const bool extracted = ExtractWithLibarchive(packageZip, destination.empty() ? "." : destination);
  own.Settle();
  if (!extracted) return kExitFailed;
  RestoreExecuteBits(destination);
  HelperLogLine("[INFO] launcher package extracted successfully");

  if (!std::filesystem::remove(os::ToFsPath(packageZip), ec) || ec) {
    HelperLogLine("[WARN] failed to remove launcher package after extraction");
  }

  const os::SpawnResult restarted = os::SpawnProcess(oldExe, {}, destination, false);
  if (!restarted.started) {
    HelperLogLine("[ERROR] failed to restart launcher code=" + std::to_string(restarted.error));
    std::fprintf(stderr, "Failed to restart: %d\n", restarted.error);
    return kExitFailed;
  }
  HelperLogLine("[INFO] launcher restarted successfully");
  HelperLogLine("[INFO] swapkin helper done");
  return kExitOk;
}

}  // namespace hv::helper
