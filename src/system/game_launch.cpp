#include "system/game_launch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "log/log.h"
#include "platform/os.h"
#include "system/paths.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused authorisation may take to show: pkexec ends at once when the user
// dismisses its prompt, while a game it started keeps it running.
constexpr std::chrono::milliseconds kAuthorisationWindow{5000};

std::string ElapsedMs(Clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return std::to_string(ns / 1000000);
}

std::string Name(os::Mechanism m) { return os::MechanismName(m); }

// A Windows program begins with the DOS header's "MZ".
bool IsWindowsProgramFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}

// Wine keeps its Windows folder tree in the launcher's data folder, not in the player's
// ~/.wine, unless the player chose a prefix.
os::EnvironmentOverrides WineEnvironment() {
  const std::optional<std::string> own = os::GetEnv("WINEPREFIX");
  if (own && !own->empty()) return {};
  const std::string dataRoot = os::LocalAppDataDir();
  if (dataRoot.empty()) return {};
  const fs::path dataDir = os::ToFsPath(dataRoot) / "Halvorn";
  // Wine creates the prefix itself, but not the folders above it.
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  return {{"WINEPREFIX", os::FromFsPath(dataDir / "wine")}};
}

bool LaunchThroughWine(const std::string& absoluteTarget, const std::string& targetText,
                       const std::string& workingDir, const std::string& wineCommand, Clock::time_point start,
                       std::string* errorKey, const std::vector<std::string>& args, std::uint32_t* startedPid) {
  // A relative wine_command means the launcher's working folder, not the game's.
  const std::string wine = wineCommand.empty() ? os::FindProgramOnPath("wine") : AbsoluteNormalPath(wineCommand);
  if (!wine.empty()) {
    std::vector<std::string> wineArgs{absoluteTarget};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    os::SpawnResult spawned = os::SpawnProcess(wine, wineArgs, workingDir, false, WineEnvironment());
    if (spawned.started) {
      if (startedPid) *startedPid = spawned.pid;
      LogLine("[INFO] launch succeeded via wine path=" + targetText + " pid=" + std::to_string(spawned.pid) +
              " elapsedMs=" + ElapsedMs(start));
      return true;
    }
    if (!os::IsNotFoundError(std::error_code(spawned.error, std::system_category()))) {
      LogLine("[ERROR] wine failed code=" + std::to_string(spawned.error) + " path=" + targetText + " wine=" + wine);
      return false;
    }
  }
  LogLine("[ERROR] wine not found path=" + targetText + " wine=" + (wineCommand.empty() ? "wine" : wineCommand));
  if (errorKey) *errorKey = kWineMissingKey;
  return false;
}

}  // namespace

bool LaunchExecutable(const std::string& path, const std::string& installFolder, const std::string& wineCommand,
                      std::string* errorKey, const std::vector<std::string>& args, std::uint32_t* startedPid) {
  if (startedPid) *startedPid = 0;
  Clock::time_point start = Clock::now();
  std::string raw = path;
  // A "\" in a run path is a separator on both systems.
  if (!os::IsWindows()) {
    for (char& c : raw) {
      if (c == '\\') c = '/';
    }
  }
  fs::path target = os::ToFsPath(raw).lexically_normal();
  target.make_preferred();
  const std::string targetText = os::FromFsPath(target);
  const std::string workingDir = target.has_parent_path() ? os::FromFsPath(target.parent_path()) : std::string();

  LogLine("[INFO] launch requested path=" + targetText + " workingDir=" + workingDir);

  // The run path comes from a downloaded manifest: it may only name a file inside the
  // client's own folder.
  const std::string absoluteTarget = AbsoluteNormalPath(targetText);
  const std::string absoluteBase = AbsoluteNormalPath(installFolder);
  if (!IsPathUnder(absoluteTarget, absoluteBase) || absoluteTarget.size() == absoluteBase.size()) {
    LogLine("[ERROR] launch target outside install folder: " + targetText);
    return false;
  }

  std::error_code ec;
  bool exists = fs::exists(target, ec);
  if (ec && !os::IsNotFoundError(ec)) throw fs::filesystem_error("exists", target, ec);
  if (!exists) {
    LogLine("[ERROR] launch target does not exist: " + targetText);
    return false;
  }

  // Linux runs a Windows client only through Wine: neither pkexec nor the desktop's opener
  // can do anything useful with it.
  if (!os::IsWindows() && IsWindowsProgramFile(target)) {
    return LaunchThroughWine(absoluteTarget, targetText, workingDir, wineCommand, start, errorKey, args, startedPid);
  }

  os::SpawnResult spawned = os::SpawnProcess(absoluteTarget, args, workingDir, false);
  // A program that arrived without its execute bit needs the bit a finished run gives it,
  // not administrator rights.
  if (!spawned.started && os::IsElevationRequiredError(spawned.error) && os::AddMissingExecuteBit(absoluteTarget)) {
    spawned = os::SpawnProcess(absoluteTarget, args, workingDir, false);
  }
  if (spawned.started) {
    if (startedPid) *startedPid = spawned.pid;
    LogLine("[INFO] launch succeeded via " + Name(os::Mechanism::ProcessStart) + " path=" + targetText +
            " pid=" + std::to_string(spawned.pid) + " elapsedMs=" + ElapsedMs(start));
    return true;
  }
  const int processError = spawned.error;
  const std::string processName = Name(os::Mechanism::ProcessStart);

  if (os::IsElevationRequiredError(processError)) {
    LogLine("[WARN] " + processName + " requires elevation, retrying with " + Name(os::Mechanism::ElevatedShell) +
            " path=" + targetText);
    os::ShellStart elevated = os::StartElevated(absoluteTarget, args, workingDir);
    long code = elevated.code;
    if (elevated.ok && os::ConfirmElevatedStart(elevated, kAuthorisationWindow, code)) {
      LogLine("[INFO] elevated launch succeeded path=" + targetText + " elapsedMs=" + ElapsedMs(start));
      return true;
    }
    LogLine("[ERROR] elevated launch failed code=" + std::to_string(code) + " path=" + targetText);
  }

  LogLine("[WARN] " + processName + " failed code=" + std::to_string(static_cast<unsigned>(processError)) +
          " path=" + targetText + " falling back to " + Name(os::Mechanism::ShellFallback));
  os::ShellStart opened = os::ShellOpenForLaunch(targetText, workingDir);
  if (opened.ok) {
    std::string pid = opened.hasPid ? " pid=" + std::to_string(opened.pid) : std::string();
    LogLine("[INFO] launch succeeded via " + Name(os::Mechanism::ShellFallbackCall) + " path=" + targetText + pid +
            " elapsedMs=" + ElapsedMs(start));
    return true;
  }
  LogLine("[ERROR] " + Name(os::Mechanism::ShellFallbackCall) + " failed code=" +
          std::to_string(static_cast<unsigned long>(opened.code)) + " path=" + targetText);
  std::string err = processName + " failed (" + std::to_string(processError) + ").\n";
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  return false;
}

void RunGameLaunch(const GameLaunchRequest& request) {
  bool launched = false;
  std::string errorKey;
  try {
    LogLine("[INFO] background game launch started client=" + request.client + " fullRunPath=" + request.fullRunPath);
    launched = LaunchExecutable(request.fullRunPath, request.installFolder, request.wineCommand, &errorKey,
                                request.args, request.startedPid);
  } catch (const std::exception& e) {
    LogLine("[ERROR] game launch raised an error client=" + request.client + " error=" + e.what());
  } catch (...) {
    LogLine("[ERROR] game launch raised an error client=" + request.client + " error=unknown");
  }
  if (launched) return;
  try {
    if (request.onFailed) request.onFailed(request.client, errorKey);
    LogLine("[ERROR] play failed client=" + request.client + " fullRunPath=" + request.fullRunPath);
  } catch (...) {
    // Nothing may escape a detached thread.
  }
}

void StartBackgroundLaunch(const std::string& client, std::string fullRunPath, const std::string& installFolder,
                           const std::string& wineCommand, LaunchFailedHandler onFailed) {
  GameLaunchRequest request{client, std::move(fullRunPath), installFolder, wineCommand, std::move(onFailed), {}, nullptr};
  std::thread([request = std::move(request)] { RunGameLaunch(request); }).detach();
}

}  // namespace hv
