// The updater's worker lifecycle: starting, interrupting, stopping and joining runs, and
// the run itself with its phases, status, telemetry and remote-debug uploads.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "log/log.h"
#include "config/installed_files.h"
#include "platform/os.h"
#include "system/paths.h"
#include "telemetry/remote_debug.h"
#include "telemetry/telemetry.h"
#include "update/client_options.h"
#include "update/client_updater.h"
#include "update/launcher_update.h"

namespace hv {
namespace {

const char* Flag(bool v) { return v ? "true" : "false"; }

// Joins `worker` and returns how long that took, in whole milliseconds.
std::int64_t TimedJoin(std::thread& worker) {
  const auto start = std::chrono::steady_clock::now();
  worker.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// 64-bit FNV-1a over the four bytes of the thread id, least significant first: a stable
// number that tells the runs of different threads apart in the log.
std::uint64_t ThreadIdHash(std::uint32_t id) {
  std::uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= static_cast<std::uint8_t>(id >> (8 * i));
    hash *= 1099511628211ull;
  }
  return hash;
}

bool ManifestRefused(const std::string& errorKey) {
  return errorKey == "error_manifest_invalid" || errorKey == "error_manifest_signature";
}

bool IsBusy(UpdaterStatus s) {
  return s == UpdaterStatus::DOWNLOADING || s == UpdaterStatus::VERIFYING || s == UpdaterStatus::CHECKING_FILES ||
         s == UpdaterStatus::CHECKING_LAUNCHER;
}

// Downloads arrive without execute permission on Linux; the game's executable needs it.
// A run path that leaves the install folder is left alone (the launch refuses it anyway).
void MakeGameStartable(const std::string& installPath, const std::string& runPath) {
  if (installPath.empty() || runPath.empty()) return;
  const std::string target = LocalFilePath(installPath, runPath);
  if (!IsPathUnder(target, installPath)) return;
  os::MarkExecutable(target);
}

}  // namespace

void ClientUpdater::Start() {
  LogLine("[INFO] updater start requested client=" + clientId + " threadJoinable=" + Flag(worker.joinable()) +
          " status=" + StatusName(status.load()) + " checkOnly=" + Flag(checkOnly.load()));
  if (worker.joinable()) {
    const UpdaterStatus s = status.load();
    if (checkOnly.load() && (s == UpdaterStatus::CHECKING_LAUNCHER || s == UpdaterStatus::CHECKING_FILES)) {
      LogLine("[INFO] interrupting check-only run before start client=" + clientId + " status=" + StatusName(s));
      // The check may be waiting on its parallel manifest attempts: they are stopped too.
      RequestStopAll();
      const std::int64_t ms = TimedJoin(worker);
      LogLine("[INFO] interrupted check-only run joined client=" + clientId + " waitMs=" + std::to_string(ms));
    } else if (IsBusy(s)) {
      LogLine("[INFO] updater already running, ignoring start client=" + clientId + " status=" + StatusName(s) +
              " checkOnly=" + Flag(checkOnly.load()));
      return;
    }
    if (worker.joinable()) {
      const std::int64_t ms = TimedJoin(worker);
      LogLine("[INFO] joined previous updater thread before start client=" + clientId + " waitMs=" +
              std::to_string(ms));
    }
  }
  ClearErrorKey();
  downloader.ClearStopRequest();
  stopRequested.store(false);
  checkOnly.store(false);
  overallProgress.store(0.0);
  fileProgress.store(0.0);
  bytesPerSecond.store(0.0);
  status.store(UpdaterStatus::IDLE);
  runFinished.store(false);
  worker = std::thread([this] { Run(); });
  LogLine("[INFO] updater worker thread started client=" + clientId + " mode=full");
}

void ClientUpdater::StartRepair() {
  forceRepair.store(true);
  Start();
}

void ClientUpdater::StartCheckOnly() {
  LogLine("[INFO] updater check-only requested client=" + clientId + " threadJoinable=" + Flag(worker.joinable()) +
          " status=" + StatusName(status.load()));
  if (worker.joinable() && status.load() == UpdaterStatus::IDLE) {
    const std::int64_t ms = TimedJoin(worker);
    LogLine("[INFO] joined idle updater thread before check-only start client=" + clientId + " waitMs=" +
            std::to_string(ms));
  }
  if (!worker.joinable() && status.load() == UpdaterStatus::IDLE) {
    ClearErrorKey();
    downloader.ClearStopRequest();
    stopRequested.store(false);
    checkOnly.store(true);
    runFinished.store(false);
    worker = std::thread([this] { Run(); });
    LogLine("[INFO] updater worker thread started client=" + clientId + " mode=check_only");
    return;
  }
  LogLine("[INFO] skipped check-only start client=" + clientId + " threadJoinable=" + Flag(worker.joinable()) +
          " status=" + StatusName(status.load()));
}

void ClientUpdater::Stop() {
  LogLine("[INFO] updater stop requested client=" + clientId + " threadJoinable=" + Flag(worker.joinable()) +
          " status=" + StatusName(status.load()));
  RequestStopAll();
  if (worker.joinable()) {
    const std::int64_t ms = TimedJoin(worker);
    LogLine("[INFO] updater stop joined worker client=" + clientId + " waitMs=" + std::to_string(ms));
  }
  status.store(UpdaterStatus::IDLE);
  LogLine("[INFO] updater stop completed client=" + clientId);
}

void ClientUpdater::Run() {
  struct FinishedOnExit {
    std::atomic<bool>& flag;
    ~FinishedOnExit() { flag.store(true); }
  } finished{runFinished};
  const bool checkOnlyRun = checkOnly.load();
  try {
    const std::string mode = checkOnlyRun ? "check_only" : (forceRepair.load() ? "repair" : "full");
    LogLine("[INFO] updater run start client=" + clientId + " mode=" + mode +
            " threadId=" + std::to_string(ThreadIdHash(os::CurrentThreadId32())));

    const auto entry = config().FindClient(clientId);
    const std::int32_t startState = entry ? entry->install_state : kInstallStateNotInstalled;
    const std::string action =
        forceRepair.load() ? "repair" : (startState != kInstallStateNotInstalled ? "update" : "install");
    const std::int32_t failedState =
        startState != kInstallStateNotInstalled ? kInstallStateUpdateAvailable : kInstallStateNotInstalled;

    // What the previous run left must not be fetched or recorded again when this run's
    // check ends before it builds new lists (an unreachable patch server, say).
    downloadList.clear();
    totalBytes = 0;
    manifestFiles.clear();

    if (!checkOnlyRun) TrackEvent("patch_start", clientId, action, "");

    LogLine("[INFO] updater phase begin client=" + clientId + " phase=CheckLauncher");
    if (skipLauncherCheck.load()) {
      LogLine("[INFO] launcher check skipped in headless mode client=" + clientId);
    } else {
      CheckLauncherUpdate(*this);
    }
    if (stopRequested.load()) {
      LogLine("[INFO] updater run stopped client=" + clientId + " after=CheckLauncher");
      return;
    }

    LogLine("[INFO] updater phase begin client=" + clientId + " phase=CheckFiles");
    UpdateCheck();
    if (stopRequested.load()) {
      LogLine("[INFO] updater run stopped client=" + clientId + " after=CheckFiles");
      return;
    }

    if (checkOnlyRun) {
      status.store(UpdaterStatus::IDLE);
      LogLine("[INFO] updater check-only finished client=" + clientId);
      return;
    }

    // The record is written before the first file lands, so that an install that fails
    // halfway is one the uninstall knows as well. A check that ended in an error leaves
    // nothing to record or fetch.
    if (status.load() != UpdaterStatus::STATUS_ERROR) {
      if (const auto current = config().FindClient(clientId)) RecordInstalledFiles(current->install_path);
    }

    if (!downloadList.empty() && status.load() != UpdaterStatus::STATUS_ERROR) {
      LogLine("[INFO] updater phase begin client=" + clientId +
              " phase=DownloadQueue fileCount=" + std::to_string(downloadList.size()));
      RunDownloadQueue();
    }
    if (stopRequested.load()) {
      LogLine("[INFO] updater run stopped client=" + clientId + " after=DownloadQueue");
      return;
    }

    auto setFailedState = [&] {
      config().ModifyClient(clientId, [&](ClientEntry& e) { e.install_state = failedState; }, false);
    };

    if (status.load() == UpdaterStatus::STATUS_ERROR) {
      // No mirror served a manifest the launcher could trust: nothing is known about the
      // install, so its state stays as it was.
      if (!ManifestRefused(ErrorKey())) setFailedState();
      LogLine("[WARN] updater run ended with status error client=" + clientId);
      TrackEvent("patch_error", clientId, downloadList.empty() ? "check" : "download", "patch_failed");
      ReportRemoteDebugLog(clientId, "run_status_error");
      return;
    }

    if (ApplyConfiguredOptions(*this)) {
      // A run's result is its final status: a key left by an attempt that a later one
      // made good does not outlive the run.
      ClearErrorKey();
      status.store(UpdaterStatus::READY);
      overallProgress.store(1.0);
      std::string installPath;
      std::string runPath;
      config().ModifyClient(clientId, [&](ClientEntry& e) {
        e.install_state = kInstallStateReady;
        if (!manifestVersion.empty()) e.version = manifestVersion;
        e.last_run_check = UnixNow();
        installPath = e.install_path;
        runPath = e.run_path;
      });
      MakeGameStartable(installPath, runPath);
      LogLine("[INFO] updater run finished client=" + clientId + " status=READY");
      TrackEvent("patch_ready", clientId, action, "");
    } else {
      setFailedState();
      status.store(UpdaterStatus::STATUS_ERROR);
      LogLine("[ERROR] updater configured option apply failed client=" + clientId);
      TrackEvent("patch_error", clientId, "configure", "configure_failed");
      ReportRemoteDebugLog(clientId, "apply_configured_options");
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    LogLine("[ERROR] updater run exception client=" + clientId + " error=" + (message.empty() ? "unknown" : message));
    status.store(UpdaterStatus::STATUS_ERROR);
    if (!checkOnlyRun) TrackEvent("patch_error", clientId, "check", "updater_exception");
    ReportRemoteDebugLog(clientId, message.empty() ? "run_exception_unknown" : "run_exception");
  } catch (...) {
    LogLine("[ERROR] updater run exception client=" + clientId + " error=unknown");
    status.store(UpdaterStatus::STATUS_ERROR);
    if (!checkOnlyRun) TrackEvent("patch_error", clientId, "check", "updater_exception");
    ReportRemoteDebugLog(clientId, "run_exception_unknown");
  }
}

void ClientUpdater::RecordInstalledFiles(const std::string& installPath) {
  if (installPath.empty()) return;
  const auto path = InstalledFilesPath(clientId);
  const InstalledFilesRecord record =
      MergeInstalledFiles(LoadInstalledFiles(path, installPath), installPath, manifestFiles);
  if (!SaveInstalledFiles(path, record)) {
    LogLine("[WARN] unable to save installed files record client=" + clientId);
  }
}

}  // namespace hv
