#pragma once
// One ClientUpdater per configured game client: the state record that the update check,
// the download run and the worker lifecycle write, and that the window reads every frame.
//
// Field rules:
//  - status, stopRequested, forceRepair, checkOnly and the three progress values are single
//    atomics; read them directly from any thread.
//  - currentFile, errorKey and completedBytes only under stateMutex (the accessors below).
//  - activeDownloaders only under downloadersMutex; its holder only raises stop flags.
//  - downloadList, manifestOptions, clientSettings, totalBytes, manifestVersion and
//    mirrorOrder belong to the thread that runs the check; others read them only while no
//    run is replacing them.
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
#include "update/manifest.h"

namespace hv {

class LanguageCatalog;

enum class UpdaterStatus : std::int32_t {
  IDLE = 0,
  CHECKING_LAUNCHER = 1,
  UPDATING_LAUNCHER = 2,
  CHECKING_FILES = 3,
  DOWNLOADING = 4,
  VERIFYING = 5,
  READY = 6,
  STATUS_ERROR = 7,
};

// "IDLE" ... "STATUS_ERROR"; "UNKNOWN" for any other value.
std::string StatusName(UpdaterStatus status);
std::string StatusName(std::int32_t status);

// Seams for tests. Production leaves every member empty and gets the real clock and sleep.
struct EngineHooks {
  // The retry back-off wait between download attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Rewrites the limits of a client file transfer after they were chosen and logged (a test
  // shortens the low-speed window so that a stall is noticed quickly).
  std::function<TransferOptions(const TransferOptions&)> adjustTransfer;
  // Current Unix time in seconds (manifest probe parameter, preferred-mirror age).
  std::function<std::int64_t()> unixNow;
};

class ClientUpdater : public DownloaderOwner {
 public:
  // `catalog` null: the process-wide LanguageCatalog::Instance().
  explicit ClientUpdater(std::string clientId, LauncherConfig& config = LauncherConfig::Instance(),
                         LanguageCatalog* catalog = nullptr);
  // Stops a running run and joins its thread first.
  ~ClientUpdater();
  ClientUpdater(const ClientUpdater&) = delete;
  ClientUpdater& operator=(const ClientUpdater&) = delete;

  // ---- phases of a run (each runs on the calling thread) ----

  // Fetches and compares the manifest; leaves downloadList / totalBytes. True when updates
  // are available. Runs on the worker thread, or on the UI thread while no run is active.
  bool UpdateCheck();
  // Downloads downloadList with up to five workers. Throws std::system_error when a worker
  // thread cannot be started (after stopping and joining those already started).
  void RunDownloadQueue();

  // ---- run lifecycle ----
  // UI thread: start and stop runs. Start: a full run unless one is busy (a check-only run
  // that is still checking is interrupted first; a finished run is joined). StartRepair:
  // the same with every file verified. StartCheckOnly: a check-only run, only from IDLE.
  // Stop: raises every stop flag, joins the worker and leaves IDLE.
  void Start();
  void StartRepair();
  void StartCheckOnly();
  void Stop();
  // The worker thread's body: launcher check, update check, download queue, configured
  // options, then READY or STATUS_ERROR. Catches every error at this boundary.
  void Run();
  // True once the worker's Run has returned (its last log line, event and save are done);
  // cleared when a run starts. Lets a caller wait for a run without stopping it.
  std::atomic<bool> runFinished{false};
  // Headless front ends leave the launcher's own update to the launcher.
  std::atomic<bool> skipLauncherCheck{false};
  // Paths of the files (not "delete" entries) of the manifest the last update check read;
  // a run records them as what the launcher installed before it writes the first file.
  std::vector<std::string> manifestFiles;
  // Writes the installed-files record of `installPath` (see config/installed_files.h).
  void RecordInstalledFiles(const std::string& installPath);

  // ---- display accessors (any thread) ----
  std::string StatusText() const;
  std::string ErrorText() const;
  std::string CurrentFile() const;
  const std::vector<ClientSettingDef>& ClientSettings() const;
  void SetErrorKey(const std::string& key);
  void ClearErrorKey();
  std::string ErrorKey() const;
  std::int64_t CompletedBytes() const;

  // Raises the stop flag of the updater, its own downloader and every registered one.
  void RequestStopAll();
  // Raises the stop flag of every registered downloader (not the updater's own).
  void StopActiveDownloaders();

  // DownloaderOwner
  std::mutex& DownloadersMutex() override { return downloadersMutex; }
  std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() override { return activeDownloaders; }

  LauncherConfig& config() const { return config_; }
  EngineHooks hooks;

  // ---- the state record ----
  const std::string clientId;
  std::atomic<UpdaterStatus> status{UpdaterStatus::IDLE};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> forceRepair{false};
  std::atomic<bool> checkOnly{false};
  std::thread worker;
  Downloader downloader;
  std::atomic<double> overallProgress{0.0};
  std::atomic<double> fileProgress{0.0};
  std::atomic<double> bytesPerSecond{0.0};
  std::string currentFile;  // stateMutex
  mutable std::mutex stateMutex;
  std::string errorKey;  // stateMutex
  std::mutex downloadersMutex;
  std::vector<std::shared_ptr<Downloader>> activeDownloaders;  // downloadersMutex
  std::vector<ManifestFile> downloadList;
  std::map<std::string, ManifestOption> manifestOptions;
  std::map<std::string, std::vector<ClientSettingDef>> clientSettings;
  std::int64_t totalBytes = 0;
  std::int64_t completedBytes = 0;  // stateMutex
  std::string manifestVersion;
  MirrorList mirrorOrder;

  // Helpers shared by the phases.
  void SetCurrentFile(const std::string& path);
  std::int64_t UnixNow() const;
  void Sleep(std::chrono::milliseconds wait) const;

 private:
  LauncherConfig& config_;
  LanguageCatalog* catalog_;
};

// Local path of a manifest file: install path + "/" + path, backslashes in the manifest
// path taken as separators.
std::string LocalFilePath(const std::string& installPath, const std::string& manifestPath);

// Lexically normalised form of a path for log lines (platform separators, "." and ".."
// resolved).
std::string NormalisedPath(const std::string& path);

}  // namespace hv
