#pragma once
// One ClientUpdater per configured game client: the worker that runs its updates, and the
// state record that the run writes and the window reads every frame.
//
// State rules:
//  - status, the stop and mode flags and the three progress values are single atomics.
//  - currentFile, errorKey and completedBytes lie under stateMutex_.
//  - activeDownloaders lies under downloadersMutex_; its holder only raises stop flags.
//  - the last update plan lies under planMutex_; every accessor of plan data returns a
//    copy, since a check on the worker thread replaces the plan while the window reads it.
// No code holds two of these locks at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/launcher_config.h"
#include "net/downloader.h"
#include "net/downloader_owner.h"
#include "net/mirrors.h"
#include "update/error_keys.h"
#include "update/transfer/local_paths.h"
#include "update/manifest/manifest.h"
#include "update/run_reporter.h"
#include "update/update_plan.h"
#include "update/updater_status.h"

namespace hv {

class LanguageCatalog;
class LauncherCheck;

// The translated status: "update_available" for an IDLE client whose install_state is 2,
// else the status's own text; empty for a value outside the enumeration.
std::string StatusText(std::int32_t status, std::int32_t installState, LanguageCatalog& catalog);

// Seams for tests, handed to the constructor. Production leaves every member empty and gets
// the real clock, sleep and volume.
struct EngineHooks {
  // The retry back-off wait between download attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Rewrites the limits of a client file transfer after they were chosen and logged (a test
  // shortens the low-speed window so that a stall is noticed quickly).
  std::function<TransferOptions(const TransferOptions&)> adjustTransfer;
  // Current Unix time in seconds (manifest probe parameter, preferred-mirror age).
  std::function<std::int64_t()> unixNow;
  // Free bytes on the volume that holds a path (the space check before a run's transfers).
  std::function<std::uint64_t(const std::string&)> freeSpace;
  // The SHA-256 of a local file as the update check takes it, on the check's workers (a
  // test watches the hashing, or stops the check in the middle of it).
  std::function<std::string(const std::string& path)> hashFile;
};

// What an update would fetch and delete, as CompareWithServer found it.
struct UpdateComparison {
  bool compared = false;        // a manifest was read and compared with the install
  std::string errorKey;         // when not compared: the classified reason, "" when none
  bool updateAvailable = false;
  std::string version;          // the manifest's version
  std::size_t fileCount = 0;    // files an update would fetch
  std::int64_t bytes = 0;       // their transfer size
  // What the update would transfer with delta updates: for a file with a chunk list and an
  // older copy, the list and the pieces the copy lacks; for any other its transfer size.
  std::int64_t deltaBytes = 0;
  std::vector<std::string> deletePaths;  // present files an update would delete (manifest paths)
};

class ClientUpdater : public ErrorKeySink, private RunReporter, private DownloaderOwner {
 public:
  // `catalog` null: the process-wide LanguageCatalog::Instance(). `hooks` stay as given for
  // the updater's life: the run's threads call them without a lock.
  explicit ClientUpdater(std::string clientId, LauncherConfig& config = LauncherConfig::Instance(),
                         LanguageCatalog* catalog = nullptr, EngineHooks hooks = {});
  // Stops a running run and joins its thread first.
  ~ClientUpdater();
  ClientUpdater(const ClientUpdater&) = delete;
  ClientUpdater& operator=(const ClientUpdater&) = delete;

  // ---- phases of a run (each runs on the calling thread) ----

  // Fetches and compares the manifest and leaves a new plan (LastPlan). True when updates
  // are available. Runs on the worker thread, or on the UI thread while no run is active.
  bool UpdateCheck();
  // Downloads the plan's files with up to five workers. Throws std::system_error when a
  // worker thread cannot be started (after stopping and joining those already started).
  void RunDownloadQueue(const UpdatePlan& plan);
  // The same for the plan the last UpdateCheck left.
  void RunDownloadQueue();
  // A copy of the plan the last UpdateCheck left.
  UpdatePlan LastPlan() const;
  // The same without its file lists and hash cache (PlanWithoutLists): all that applying
  // options needs, without a copy of a large manifest's lists.
  UpdatePlan LastPlanWithoutLists() const;
  // The update check as a comparison: fetches the manifest and compares every file that a
  // full run would compare, but deletes, downloads and saves nothing (no obsolete file is
  // removed; config.json, the hash cache and the preferred mirror stay as they are, in
  // memory too). Runs on the calling thread while no run is active; lowers the stop flags
  // an earlier Stop left, as PrepareForegroundCheck does.
  UpdateComparison CompareWithServer();

  // ---- run lifecycle ----
  // UI thread: start and stop runs. Start: a full run unless one is busy (a check-only run
  // that is still checking is interrupted first; a finished run is joined). StartRepair:
  // the same with every file verified. StartCheckOnly: a check-only run, only from IDLE.
  // Stop: raises every stop flag, joins the worker and leaves IDLE.
  void Start();
  void StartRepair();
  // `verifyFiles`: the check compares the files as a full run's would (no shortcut to
  // "update available" while the hash cache is incomplete), and still fetches nothing.
  void StartCheckOnly(bool verifyFiles = false);
  void Stop();
  // The worker thread's body: launcher check, update check, download queue, configured
  // options, then READY or STATUS_ERROR. Catches every error at this boundary.
  void Run();
  // Raises the stop flag of the updater, its own downloader and every registered one.
  void RequestStopAll();

  // ---- the state record (any thread) ----
  const std::string& clientId() const { return clientId_; }
  UpdaterStatus status() const { return status_.load(); }
  double overallProgress() const { return overallProgress_.load(); }
  double fileProgress() const { return fileProgress_.load(); }
  // Bytes per second over the last few seconds of the download run.
  double bytesPerSecond() const { return bytesPerSecond_.load(); }
  // Estimated whole seconds until the download run is done at that rate; -1 when unknown
  // (no run downloading, or nothing arriving).
  std::int64_t secondsLeft() const { return secondsLeft_.load(); }
  bool stopRequested() const { return stopRequested_.load(); }
  bool forceRepair() const { return forceRepair_.load(); }
  bool checkOnly() const { return checkOnly_.load(); }
  // True once the worker's Run has returned (its last log line, event and save are done);
  // cleared when a run starts. Lets a caller wait for a run without stopping it.
  bool runFinished() const { return runFinished_.load(); }
  // True while a run unpacks the configured option archives after its downloads.
  bool applyingOptions() const { return applyingOptions_.load(); }

  // Copies of the last plan's data, taken under its lock.
  std::vector<ManifestFile> downloadList() const;
  // What the download run transfers in all: the plan's transfer sizes, less what delta
  // builds saved once they knew it.
  std::int64_t totalBytes() const;
  std::string manifestVersion() const;
  MirrorList mirrorOrder() const;
  std::map<std::string, ManifestOption> manifestOptions() const;
  // The manifest's settings for this client, or an empty list.
  std::vector<ClientSettingDef> ClientSettings() const;

  // ---- display accessors (any thread) ----
  std::string StatusText() const;
  std::string ErrorText() const;
  std::string CurrentFile() const;
  void SetErrorKey(const std::string& key) override;
  void ClearErrorKey();
  std::string ErrorKey() const override;
  std::int64_t CompletedBytes() const;

  // ---- settings of the front end and tests ----
  // Headless front ends leave the launcher's own update to the launcher.
  void SetSkipLauncherCheck(bool skip) { skipLauncherCheck_.store(skip); }
  // The launcher check runs take; without one, the process's (ProcessLauncherCheck). It
  // must outlive the updater's runs.
  void SetLauncherCheck(LauncherCheck& check) { launcherCheck_ = &check; }
  // The mode flags a direct UpdateCheck call reads (StartRepair and StartCheckOnly set them
  // for runs).
  void SetForceRepair(bool repair) { forceRepair_.store(repair); }
  void SetCheckOnly(bool checkOnly) { checkOnly_.store(checkOnly); }
  // Called on the changing thread after every status change, and once more when a run has
  // finished (runFinished() is true by then): a window wakes its frame loop with it, a tool
  // its waiting main thread. Set it before the first run; it must be cheap and take none of
  // the updater's locks.
  void SetStatusObserver(std::function<void()> observer) { statusObserver_ = std::move(observer); }
  // UI thread, no run active, before the caller runs UpdateCheck itself (the window's check
  // before play): lowers the stop flags an earlier Stop left, which would end this check
  // at once, and leaves check-only mode, so that the check verifies files as a full one.
  void PrepareForegroundCheck();
  // Test seam: a status as a run would set it (screen tests draw each state without a run).
  void SetStatusForTest(UpdaterStatus status) { SetStatus(status); }
  // UI thread, no run active: back to IDLE without an error (an uninstalled client has no
  // result of its last run left to show).
  void ResetToIdle();
  // UI thread: whether a worker thread exists that no operation has joined yet.
  bool WorkerJoinable() const { return worker_.joinable(); }
  // Downloaders of the current run's extra threads.
  std::size_t ActiveDownloaderCount() const;

  LauncherConfig& config() const { return config_; }
  std::int64_t UnixNow() const;

 private:
  // RunReporter: what the phases outside this class may change.
  void SetStatus(UpdaterStatus status) override;
  void SetOverallProgress(double value) override { overallProgress_.store(value); }
  void SetFileProgress(double value) override { fileProgress_.store(value); }
  void SetBytesPerSecond(double value) override { bytesPerSecond_.store(value); }
  void SetSecondsLeft(std::int64_t seconds) override { secondsLeft_.store(seconds); }
  void SetRunTotalBytes(std::int64_t bytes) override { runTotalBytes_.store(bytes); }
  void SetCurrentFile(const std::string& path) override;
  void AddCompletedBytes(std::int64_t bytes) override;
  std::string SetFirstErrorKey(const std::string& key) override;
  const std::atomic<bool>& StopFlag() const override { return stopRequested_; }
  void RegisterDownloader(const std::shared_ptr<Downloader>& downloader) override;
  void UnregisterDownloader(const std::shared_ptr<Downloader>& downloader) override;
  void StopActiveDownloaders() override;
  void Sleep(std::chrono::milliseconds wait) const override;
  TransferOptions AdjustTransfer(const TransferOptions& options) const override;
  std::uint64_t FreeSpace(const std::string& path) const override;

  // DownloaderOwner: the parallel manifest attempts register here.
  std::mutex& DownloadersMutex() override { return downloadersMutex_; }
  std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() override { return activeDownloaders_; }

  // The check's body; the plan it fills is published by UpdateCheck however it returns.
  // `compareOnly`: the comparison of CompareWithServer, which changes nothing.
  bool CheckFiles(UpdatePlan& plan, bool compareOnly);
  // The comparison's transfer size with delta updates (UpdateComparison::deltaBytes).
  std::int64_t DeltaTransferBytes(const UpdatePlan& plan);
  // Ends the run before its first transfer when the install folder's volume cannot hold
  // what the plan still has to fetch. False when the run must not go on.
  bool EnoughSpaceFor(const UpdatePlan& plan);
  void PublishPlan(UpdatePlan plan);
  // After a run: drops what only the run needed from the plan and gives freed memory back.
  void ReleaseRunMemory();
  // The last plan, shared (no copy); it stays valid while held.
  std::shared_ptr<const UpdatePlan> CurrentPlan() const;
  // Empties what the previous run left to fetch and record.
  void ClearPlanResult();
  void CheckLauncher();
  // The end of a run the stop flag cut short; installState < 0 leaves the entry alone.
  void EndStoppedRun(const std::string& after, std::int32_t installState);
  // Writes the installed-files record of the plan's install folder (config/installed_files.h).
  void RecordInstalledFiles(const UpdatePlan& plan);

  const std::string clientId_;
  std::atomic<UpdaterStatus> status_{UpdaterStatus::IDLE};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> forceRepair_{false};
  std::atomic<bool> checkOnly_{false};
  std::atomic<bool> checkVerifies_{false};
  std::atomic<bool> runFinished_{false};
  std::atomic<bool> applyingOptions_{false};
  std::atomic<bool> skipLauncherCheck_{false};
  std::thread worker_;  // UI thread only
  Downloader downloader_;
  std::atomic<double> overallProgress_{0.0};
  std::atomic<double> fileProgress_{0.0};
  std::atomic<double> bytesPerSecond_{0.0};
  std::atomic<std::int64_t> secondsLeft_{-1};
  // The download run's whole where delta builds lowered it below the plan's; -1: the plan's.
  std::atomic<std::int64_t> runTotalBytes_{-1};

  mutable std::mutex stateMutex_;
  std::string currentFile_;         // stateMutex_
  std::string errorKey_;            // stateMutex_
  std::int64_t completedBytes_ = 0;  // stateMutex_

  mutable std::mutex downloadersMutex_;
  std::vector<std::shared_ptr<Downloader>> activeDownloaders_;  // downloadersMutex_

  std::function<void()> statusObserver_;
  mutable std::mutex planMutex_;
  // Replaced whole, never changed in place: a run and the window share one copy.
  std::shared_ptr<const UpdatePlan> plan_;  // planMutex_

  LauncherConfig& config_;
  LanguageCatalog* catalog_;
  LauncherCheck* launcherCheck_ = nullptr;
  const EngineHooks hooks_;
};

}  // namespace hv
