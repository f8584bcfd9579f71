// The updater's worker lifecycle: starting, interrupting, stopping and joining runs, and
// the run itself with its phases, status, telemetry and remote-debug uploads.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "log/log.h"
#include "config/installed_files.h"
#include "net/bandwidth_limit.h"
#include "platform/os.h"
#include "system/paths.h"
#include "telemetry/remote_debug.h"
#include "telemetry/telemetry.h"
#include "update/archives/client_options.h"
#include "update/client_updater.h"
#include "update/self_update/launcher_update.h"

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
  LogLine("[INFO] updater start requested client=" + clientId_ + " threadJoinable=" + Flag(worker_.joinable()) +
          " status=" + StatusName(status_.load()) + " checkOnly=" + Flag(checkOnly_.load()));
  if (worker_.joinable()) {
    const UpdaterStatus s = status_.load();
    if (checkOnly_.load() && (s == UpdaterStatus::CHECKING_LAUNCHER || s == UpdaterStatus::CHECKING_FILES)) {
      LogLine("[INFO] interrupting check-only run before start client=" + clientId_ + " status=" + StatusName(s));
      // The check may be waiting on its parallel manifest attempts: they are stopped too.
      RequestStopAll();
      const std::int64_t ms = TimedJoin(worker_);
      LogLine("[INFO] interrupted check-only run joined client=" + clientId_ + " waitMs=" + std::to_string(ms));
    } else if (IsBusy(s)) {
      LogLine("[INFO] updater already running, ignoring start client=" + clientId_ + " status=" + StatusName(s) +
              " checkOnly=" + Flag(checkOnly_.load()));
      return;
    }
    if (worker_.joinable()) {
      const std::int64_t ms = TimedJoin(worker_);
      LogLine("[INFO] joined previous updater thread before start client=" + clientId_ + " waitMs=" +
              std::to_string(ms));
    }
  }
  ClearErrorKey();
  downloader_.ClearStopRequest();
  stopRequested_.store(false);
  checkOnly_.store(false);
  checkVerifies_.store(false);
  overallProgress_.store(0.0);
  fileProgress_.store(0.0);
  bytesPerSecond_.store(0.0);
  secondsLeft_.store(-1);
  SetStatus(UpdaterStatus::IDLE);
  runFinished_.store(false);
  worker_ = std::thread([this] { Run(); });
  LogLine("[INFO] updater worker thread started client=" + clientId_ + " mode=full");
}

void ClientUpdater::StartRepair() {
  forceRepair_.store(true);
  Start();
}

void ClientUpdater::StartCheckOnly(bool verifyFiles) {
  LogLine("[INFO] updater check-only requested client=" + clientId_ + " threadJoinable=" + Flag(worker_.joinable()) +
          " status=" + StatusName(status_.load()));
  if (worker_.joinable() && status_.load() == UpdaterStatus::IDLE) {
    const std::int64_t ms = TimedJoin(worker_);
    LogLine("[INFO] joined idle updater thread before check-only start client=" + clientId_ + " waitMs=" +
            std::to_string(ms));
  }
  if (!worker_.joinable() && status_.load() == UpdaterStatus::IDLE) {
    ClearErrorKey();
    downloader_.ClearStopRequest();
    stopRequested_.store(false);
    checkOnly_.store(true);
    checkVerifies_.store(verifyFiles);
    runFinished_.store(false);
    worker_ = std::thread([this] { Run(); });
    LogLine("[INFO] updater worker thread started client=" + clientId_ + " mode=check_only" +
            (verifyFiles ? " verifyFiles=true" : ""));
    return;
  }
  LogLine("[INFO] skipped check-only start client=" + clientId_ + " threadJoinable=" + Flag(worker_.joinable()) +
          " status=" + StatusName(status_.load()));
}

void ClientUpdater::Stop() {
  LogLine("[INFO] updater stop requested client=" + clientId_ + " threadJoinable=" + Flag(worker_.joinable()) +
          " status=" + StatusName(status_.load()));
  RequestStopAll();
  if (worker_.joinable()) {
    const std::int64_t ms = TimedJoin(worker_);
    LogLine("[INFO] updater stop joined worker client=" + clientId_ + " waitMs=" + std::to_string(ms));
  }
  SetStatus(UpdaterStatus::IDLE);
  LogLine("[INFO] updater stop completed client=" + clientId_);
}

void ClientUpdater::Run() {
  struct FinishedOnExit {
    ClientUpdater& updater;
    ~FinishedOnExit() {
      updater.ReleaseRunMemory();
      updater.applyingOptions_.store(false);
      updater.runFinished_.store(true);
      // A front end that sleeps until the run ends hears of it.
      if (updater.statusObserver_) updater.statusObserver_();
    }
  } finished{*this};
  const bool checkOnlyRun = checkOnly_.load();
  try {
    const std::string mode = checkOnlyRun ? "check_only" : (forceRepair_.load() ? "repair" : "full");
    LogLine("[INFO] updater run start client=" + clientId_ + " mode=" + mode +
            " threadId=" + std::to_string(ThreadIdHash(os::CurrentThreadId32())));

    // Each run takes the download budget as config.json states it now.
    constexpr std::int64_t kMaxLimitKib = std::int64_t{1} << 30;
    BandwidthLimit::Process().SetConfigured(std::min(config().DownloadLimitKib(), kMaxLimitKib) * 1024);

    const auto entry = config().FindClient(clientId_);
    const std::int32_t startState = entry ? entry->install_state : kInstallStateNotInstalled;
    const std::string action =
        forceRepair_.load() ? "repair" : (startState != kInstallStateNotInstalled ? "update" : "install");
    const std::int32_t failedState =
        startState != kInstallStateNotInstalled ? kInstallStateUpdateAvailable : kInstallStateNotInstalled;

    // What the previous run left must not be fetched or recorded again when this run's
    // check ends before it builds new lists (an unreachable patch server, say).
    ClearPlanResult();

    if (!checkOnlyRun) TrackEvent("patch_start", clientId_, action, "");

    LogLine("[INFO] updater phase begin client=" + clientId_ + " phase=CheckLauncher");
    if (skipLauncherCheck_.load()) {
      LogLine("[INFO] launcher check skipped in headless mode client=" + clientId_);
    } else {
      CheckLauncher();
    }
    if (stopRequested_.load()) {
      EndStoppedRun("CheckLauncher", checkOnlyRun ? -1 : failedState);
      return;
    }

    LogLine("[INFO] updater phase begin client=" + clientId_ + " phase=CheckFiles");
    UpdateCheck();
    // The rest of the run works from what this check decided.
    const std::shared_ptr<const UpdatePlan> shared = CurrentPlan();
    const UpdatePlan& plan = *shared;
    if (stopRequested_.load()) {
      EndStoppedRun("CheckFiles", checkOnlyRun ? -1 : failedState);
      return;
    }

    if (checkOnlyRun) {
      SetStatus(UpdaterStatus::IDLE);
      LogLine("[INFO] updater check-only finished client=" + clientId_);
      return;
    }

    // The record is written before the first file lands, so that an install that fails
    // halfway is one the uninstall knows as well. A check that ended in an error leaves
    // nothing to record or fetch.
    if (status_.load() != UpdaterStatus::STATUS_ERROR) RecordInstalledFiles(plan);

    if (!plan.downloadList.empty() && status_.load() != UpdaterStatus::STATUS_ERROR) {
      LogLine("[INFO] updater phase begin client=" + clientId_ +
              " phase=DownloadQueue fileCount=" + std::to_string(plan.downloadList.size()));
      RunDownloadQueue(plan);
    }
    if (stopRequested_.load()) {
      EndStoppedRun("DownloadQueue", checkOnlyRun ? -1 : failedState);
      return;
    }

    auto setFailedState = [&] {
      config().ModifyClient(clientId_, [&](ClientEntry& e) { e.install_state = failedState; }, false);
    };

    if (status_.load() == UpdaterStatus::STATUS_ERROR) {
      // A check that read no manifest (no mirror answered, none served one the launcher could
      // trust, or the install folder was refused before anything was looked at) learnt
      // nothing about the install: its state stays as it was, since marking the client as
      // needing an update would offer an update nobody saw.
      if (plan.fromManifest) setFailedState();
      LogLine("[WARN] updater run ended with status error client=" + clientId_);
      TrackEvent("patch_error", clientId_, plan.downloadList.empty() ? "check" : "download", "patch_failed");
      ReportRemoteDebugLog(clientId_, "run_status_error");
      return;
    }

    SetCurrentFile("");
    applyingOptions_.store(true);
    if (statusObserver_) statusObserver_();
    const bool optionsApplied = ApplyConfiguredOptions(plan, config_, *this);
    applyingOptions_.store(false);
    if (optionsApplied) {
      // A run's result is its final status_: a key left by an attempt that a later one
      // made good does not outlive the run.
      ClearErrorKey();
      SetStatus(UpdaterStatus::READY);
      overallProgress_.store(1.0);
      config().ModifyClient(clientId_, [&](ClientEntry& e) {
        e.install_state = kInstallStateReady;
        if (!plan.manifestVersion.empty()) e.version = plan.manifestVersion;
        e.last_run_check = UnixNow();
      });
      MakeGameStartable(plan.installPath, plan.runPath);
      LogLine("[INFO] updater run finished client=" + clientId_ + " status=READY");
      TrackEvent("patch_ready", clientId_, action, "");
    } else {
      setFailedState();
      SetStatus(UpdaterStatus::STATUS_ERROR);
      LogLine("[ERROR] updater configured option apply failed client=" + clientId_);
      TrackEvent("patch_error", clientId_, "configure", "configure_failed");
      ReportRemoteDebugLog(clientId_, "apply_configured_options");
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    LogLine("[ERROR] updater run exception client=" + clientId_ + " error=" + (message.empty() ? "unknown" : message));
    SetStatus(UpdaterStatus::STATUS_ERROR);
    if (!checkOnlyRun) TrackEvent("patch_error", clientId_, "check", "updater_exception");
    ReportRemoteDebugLog(clientId_, message.empty() ? "run_exception_unknown" : "run_exception");
  } catch (...) {
    LogLine("[ERROR] updater run exception client=" + clientId_ + " error=unknown");
    SetStatus(UpdaterStatus::STATUS_ERROR);
    if (!checkOnlyRun) TrackEvent("patch_error", clientId_, "check", "updater_exception");
    ReportRemoteDebugLog(clientId_, "run_exception_unknown");
  }
}

void ClientUpdater::EndStoppedRun(const std::string& after, std::int32_t installState) {
  // What a cut-off transfer left is no error; the files may be half replaced, so an
  // installed client needs an update, and one that was not installed stays so.
  ClearErrorKey();
  if (installState >= 0) {
    config().ModifyClient(clientId_, [&](ClientEntry& e) { e.install_state = installState; }, false);
  }
  SetStatus(UpdaterStatus::IDLE);
  LogLine("[INFO] updater run stopped by the player client=" + clientId_ + " after=" + after);
}

void ClientUpdater::ReleaseRunMemory() {
  // Only the run's own installed-files record reads the manifest's path list.
  const std::shared_ptr<const UpdatePlan> plan = CurrentPlan();
  if (!plan->manifestFiles.empty()) {
    UpdatePlan kept = PlanWithoutLists(*plan);
    kept.downloadList = plan->downloadList;
    kept.totalBytes = plan->totalBytes;
    kept.hashCache = plan->hashCache;
    kept.fromManifest = plan->fromManifest;
    PublishPlan(std::move(kept));
  }
  os::ReleaseFreeMemory();
}

void ClientUpdater::CheckLauncher() {
  LauncherCheck& check = launcherCheck_ ? *launcherCheck_ : ProcessLauncherCheck();
  check.CheckOnce({clientId_, config_, downloader_, UnixNow(), [this](UpdaterStatus s) { SetStatus(s); }});
}

void ClientUpdater::RecordInstalledFiles(const UpdatePlan& plan) {
  const std::string& installPath = plan.installPath;
  if (installPath.empty()) return;
  const auto path = InstalledFilesPath(clientId_);
  const InstalledFilesRecord record =
      MergeInstalledFiles(LoadInstalledFiles(path, installPath), installPath, plan.manifestFiles);
  if (!SaveInstalledFiles(path, record)) {
    LogLine("[WARN] unable to save installed files record client=" + clientId_);
  }
}

}  // namespace hv
