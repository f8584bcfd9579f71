// The update check: fetch the client's manifest from the mirrors, compare it with the
// install, delete obsolete files and leave the list of files to fetch.

#include <algorithm>
#include <limits>
#include <optional>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "system/install_folder.h"
#include "update/transfer/chunked_fetch.h"
#include "update/transfer/local_paths.h"
#include "update/client_updater.h"
#include "net/patch_layout.h"
#include "update/file_hash_cache.h"
#include "update/manifest/manifest_signature.h"

namespace hv {
namespace {

constexpr std::uint64_t kLargeFileThreshold = 1048576;  // 1 MiB
constexpr unsigned kMaxRepairWorkers = 6;
constexpr unsigned kRepairWorkersWhenUnknown = 4;

const char* Bool(bool v) { return v ? "true" : "false"; }

void LogDecision(const std::string& clientId, const ManifestFile& f, const std::string& decision,
                 const std::string& detail) {
  std::string line = "[INFO] update check client=" + clientId + " file=" + f.path + " decision=" + decision;
  if (!detail.empty()) line += " " + detail;
  LogLine(line);
}

// Deletes an obsolete file after clearing read-only along its path. True when it is gone.
bool DeleteObsolete(const std::string& p) {
  ClearReadOnlyAlongPath(p);
  std::error_code ec;
  const bool removed = std::filesystem::remove(os::ToFsPath(p), ec);
  return removed && !ec;
}

// How the check takes a file's SHA-256, and the hash cache its workers share (null: none,
// as in a repair) with the lock that guards the cache's entries.
struct FileHashing {
  const FileHashFunction& hash;
  FileHashCache* cache = nullptr;
  std::mutex* cacheMutex = nullptr;
};

// Compares a manifest file (not a "delete" entry) with the local file p. True when the file
// must be fetched; only that decision is logged (an unchanged file writes no line, so a
// large client's check does not write a line per file). With a cache, files of 1 MiB and more are
// accepted through it; without one (repair) every file is hashed.
bool NeedsFetch(const std::string& clientId, const ManifestFile& f, const std::string& p, bool installed,
                const FileHashing& hashing) {
  if (!PathExists(p)) {
    LogDecision(clientId, f, "queue", "reason=missing");
    return true;
  }
  if (f.skip_if_exists && installed) return false;
  const std::uint64_t s = GetFileSizeOrZero(p);
  if (s != f.size) {
    LogDecision(clientId, f, "queue",
                "reason=size_mismatch localSize=" + std::to_string(s) + " manifestSize=" + std::to_string(f.size));
    return true;
  }
  if (hashing.cache && f.size >= kLargeFileThreshold) {
    if (hashing.cache->VerifyFile(f.path, p, f.size, f.sha256.Hex(), hashing.cacheMutex)) return false;
    LogDecision(clientId, f, "queue", "reason=large_file_hash_mismatch");
    return true;
  }
  const std::string h = hashing.hash(p);
  if (h != f.sha256) {
    LogDecision(clientId, f, "queue", "reason=hash_mismatch localSha256=" + h + " manifestSha256=" + f.sha256.Hex());
    return true;
  }
  return false;
}

// What the mirrors' manifest attempts found; written by the fetch attempts' threads, each
// attempt only its own slot.
struct ManifestAttempts {
  explicit ManifestAttempts(std::size_t n) : parsed(n) {}
  std::vector<std::optional<Manifest>> parsed;  // by mirror index: the model of an accepted text
  std::atomic<bool> unusable{false};
  std::atomic<bool> badSignature{false};
};

constexpr std::int64_t kManifestSignatureMaxBytes = 4096;

// Takes a mirror's manifest only when it is usable as a whole and, when the deployment signs
// its manifests, when manifest.json.sig from the same mirror verifies it. The model parsed
// here is the one the check uses: the text is parsed once.
TextAcceptor ManifestAcceptor(const std::string& clientId, const MirrorList& bases, std::int64_t probe,
                              const std::string& publicKey, ManifestAttempts& attempts) {
  return [clientId, bases, probe, publicKey, &attempts](std::size_t index, const std::string& text,
                                                        Downloader& downloader) {
    const std::string base = index < bases.size() ? bases[index] : std::string();
    if (index >= attempts.parsed.size()) return false;
    ManifestRefusal refusal;
    std::optional<Manifest> manifest = ParseManifest(text, &refusal);
    if (!manifest) {
      attempts.unusable.store(true);
      LogLine("[WARN] unusable manifest client=" + clientId + " baseUrl=" + base + " reason=" + refusal.reason +
              refusal.detail);
      return false;
    }
    if (!publicKey.empty()) {
      const std::string url = ManifestSignatureUrl(base, clientId, probe);
      StringTransferOptions options = kFastFirstProfile;
      options.maxBytes = kManifestSignatureMaxBytes;
      const std::string signature = downloader.DownloadString(url, options);
      // An attempt stopped because another mirror won has nothing to report.
      if (downloader.StopRequested()) return false;
      std::string why;
      if (!VerifyManifestSignature(text, signature, publicKey, why)) {
        attempts.badSignature.store(true);
        LogLine("[ERROR] manifest signature verification failed client=" + clientId + " url=" + url +
                " reason=" + why);
        return false;
      }
      LogLine("[INFO] manifest signature verified client=" + clientId + " baseUrl=" + base);
    }
    attempts.parsed[index] = std::move(manifest);
    return true;
  };
}

// Targets below the install folder are reached without passing through links: a link in
// the way is not the launcher's to follow. Logs and returns true when there is one.
bool LinkInTheWay(const std::string& clientId, const std::string& installPath, const ManifestFile& f) {
  const std::string link = LinkBelow(installPath, f.path);
  if (link.empty()) return false;
  LogLine("[WARN] refusing to pass through symbolic link client=" + clientId + " file=" + f.path +
          " link=" + NormalisedPath(link));
  return true;
}

unsigned RepairWorkerCount() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return kRepairWorkersWhenUnknown;
  return std::min(n, kMaxRepairWorkers);
}

// Runs `verify` for every index below `count` on the verification workers (the repair
// worker count of threads, no more than there are indices), all joined before it returns.
// A worker takes the next index until none is left, `stop` is raised, or `verify` returned
// false for some index, which ends every worker. The first error a worker raised is
// raised again after the join.
void VerifyOnWorkers(std::size_t count, const std::atomic<bool>& stop,
                     const std::function<bool(std::size_t)>& verify) {
  std::atomic<std::size_t> nextIndex{0};
  std::atomic<bool> ended{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  auto workerBody = [&] {
    try {
      while (!stop.load() && !ended.load()) {
        const std::size_t i = nextIndex.fetch_add(1);
        if (i >= count) return;
        if (!verify(i)) ended.store(true);
      }
    } catch (...) {
      // A file-system error ends the verification; it is raised again after the join.
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) error = std::current_exception();
      ended.store(true);
    }
  };
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(RepairWorkerCount(), count));
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(workerBody);
  } catch (...) {
    ended.store(true);
    for (auto& th : threads) th.join();
    throw;
  }
  for (auto& th : threads) th.join();
  if (error) std::rethrow_exception(error);
}

// What the verification workers leave, one slot per manifest file so that no two workers
// write the same one; the counters are atomic.
struct VerificationWorkItem {
  static constexpr unsigned char kFetch = 1;     // to be fetched
  static constexpr unsigned char kObsolete = 2;  // a comparison's present obsolete file
  explicit VerificationWorkItem(std::size_t n) : result(n, 0) {}
  std::vector<unsigned char> result;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> writeAccessFailed{false};
};

}  // namespace

namespace {

// A check starts from the last plan without its lists; one that ends before it reads a
// manifest leaves the lists of the last plan as they were.
UpdatePlan FinishedPlan(UpdatePlan plan, const UpdatePlan& previous) {
  if (!plan.fromManifest) {
    plan.downloadList = previous.downloadList;
    plan.totalBytes = previous.totalBytes;
    plan.manifestFiles = previous.manifestFiles;
    plan.hashCache = previous.hashCache;
  }
  return plan;
}

}  // namespace

bool ClientUpdater::UpdateCheck() {
  std::shared_ptr<const UpdatePlan> previous = CurrentPlan();
  UpdatePlan plan = PlanWithoutLists(*previous);
  plan.manifestVersion.clear();
  // Published however the check ends: a stopped check leaves what it queued so far.
  struct PublishOnExit {
    ClientUpdater& updater;
    UpdatePlan& plan;
    std::shared_ptr<const UpdatePlan>& previous;
    ~PublishOnExit() {
      updater.PublishPlan(FinishedPlan(std::move(plan), *previous));
      previous.reset();
      // A large manifest's model and text are gone now; so is the old plan.
      os::ReleaseFreeMemory();
    }
  } publish{*this, plan, previous};
  return CheckFiles(plan, false);
}

std::int64_t ClientUpdater::DeltaTransferBytes(const UpdatePlan& plan) {
  std::int64_t total = 0;
  for (const ManifestFile& f : plan.downloadList) {
    std::optional<std::uint64_t> chunked;
    const std::string target = LocalFilePath(plan.installPath, f.path);
    std::error_code ec;
    if (f.HasChunkList() && !stopRequested_.load() && std::filesystem::is_regular_file(os::ToFsPath(target), ec)) {
      ChunkedFetchRequest request;
      request.root = plan.installPath;
      request.target = target;
      request.temp = PlainTempPath(target, plan.manifestVersion);
      request.clientId = clientId_;
      request.file = &f;
      request.mirrors = plan.mirrorOrder.empty() ? config_.MirrorUrls() : plan.mirrorOrder;
      request.options.lowSpeedLimit = 256;
      request.options.lowSpeedTime = 20;
      request.stop = &stopRequested_;
      chunked = ChunkedFetchBytes(downloader_, request);
    }
    const std::uint64_t bytes = chunked ? *chunked : f.TransferSize();
    total = bytes > static_cast<std::uint64_t>(INT64_MAX - total) ? INT64_MAX : total + static_cast<std::int64_t>(bytes);
  }
  return total;
}

UpdateComparison ClientUpdater::CompareWithServer() {
  // A Stop of an earlier run left the stop flags raised; they would end this at once.
  downloader_.ClearStopRequest();
  stopRequested_.store(false);
  std::shared_ptr<const UpdatePlan> previous = CurrentPlan();
  UpdatePlan plan = PlanWithoutLists(*previous);
  plan.manifestVersion.clear();
  ClearErrorKey();
  UpdateComparison result;
  result.updateAvailable = CheckFiles(plan, true);
  result.compared = !plan.installPath.empty() && !stopRequested_.load() && status_.load() != UpdaterStatus::STATUS_ERROR;
  if (!result.compared) {
    result.updateAvailable = false;
    result.errorKey = ErrorKey();
  }
  result.version = plan.manifestVersion;
  result.fileCount = plan.downloadList.size();
  result.bytes = plan.totalBytes;
  if (result.compared) result.deltaBytes = DeltaTransferBytes(plan);
  if (result.compared) {
    result.deletePaths = std::move(plan.obsoleteFiles);
    // A run would change the install by deleting alone.
    result.updateAvailable = result.updateAvailable || !result.deletePaths.empty();
  }
  plan.obsoleteFiles.clear();
  LogLine("[INFO] update comparison client=" + clientId_ + " compared=" + Bool(result.compared) +
          " updateAvailable=" + Bool(result.updateAvailable) + " manifestVersion=" + result.version +
          " files=" + std::to_string(result.fileCount) + " totalTransferBytes=" + std::to_string(result.bytes) +
          " deltaTransferBytes=" + std::to_string(result.deltaBytes) +
          " deletes=" + std::to_string(result.deletePaths.size()));
  PublishPlan(FinishedPlan(std::move(plan), *previous));
  previous.reset();
  os::ReleaseFreeMemory();
  return result;
}

bool ClientUpdater::CheckFiles(UpdatePlan& plan, bool compareOnly) {
  // A comparison neither repairs nor takes the check-only shortcuts: it compares what a
  // full run would compare.
  const bool repair = !compareOnly && forceRepair_.load();
  // A check-only run that verifies (the check before play) compares files as a full one.
  const bool checkOnly = !compareOnly && checkOnly_.load() && !checkVerifies_.load();
  // Reset what the window shows.
  SetStatus(repair ? UpdaterStatus::VERIFYING : UpdaterStatus::CHECKING_FILES);
  overallProgress_.store(0.0);
  fileProgress_.store(0.0);
  runTotalBytes_.store(-1);
  SetCurrentFile("");

  // The client's entry.
  auto found = config_.FindClient(clientId_);
  if (!found) {
    LogLine("[ERROR] client not found: " + clientId_);
    return false;
  }
  ClientEntry entry = *found;
  plan.runPath = entry.run_path;
  // A folder no client may be installed in (a file-system root, a system folder) is
  // refused before anything in it or about it is touched: a delete entry there would
  // remove a file anywhere on the disk.
  if (const std::string refusal = InstallFolderRefusal(entry.install_path); !refusal.empty()) {
    SetErrorKey("error_install_folder_refused");
    LogLine("[ERROR] install folder refused client=" + clientId_ + " path=" + entry.install_path +
            " reason=" + refusal);
    SetStatus(UpdaterStatus::STATUS_ERROR);
    return false;
  }
  plan.installPath = entry.install_path;

  // Mirror order and manifest fetch.
  const std::int64_t now = UnixNow();
  ManifestMirrorPlan mirrors = PlanManifestMirrors(clientId_, config_.MirrorUrls(), entry.preferred_patch_base_url,
                                                entry.preferred_patch_base_url_set_at, now);
  plan.mirrorOrder = mirrors.mirrorOrder;
  std::vector<std::string> urls;
  urls.reserve(plan.mirrorOrder.size());
  for (const auto& base : plan.mirrorOrder) urls.push_back(ManifestUrl(base, clientId_, now));
  if (!urls.empty()) LogLine("[INFO] checking manifest client=" + clientId_ + " url=" + urls.front());
  ManifestAttempts attempts(urls.size());
  const TextAcceptor accept = ManifestAcceptor(clientId_, plan.mirrorOrder, now, config_.ManifestPublicKey(), attempts);
  StringTransferOptions parallelProfile = kFastFirstProfile;
  parallelProfile.maxBytes = kManifestMaxBytes;
  MirrorTextResult fetched =
      mirrors.useCachedPreference
          ? DownloadStringFromMirrors(downloader_, urls, true, kManifestMaxBytes, accept)
          : ParallelManifestFetch(urls, parallelProfile, stopRequested_, clientId_, *this, accept);

  // Nothing usable came back. A refused manifest changes nothing stored.
  const auto winner = static_cast<std::size_t>(fetched.mirrorIndex);
  if (fetched.text.empty() || winner >= attempts.parsed.size() || !attempts.parsed[winner]) {
    SetStatus(UpdaterStatus::STATUS_ERROR);
    if (attempts.badSignature.load()) {
      SetErrorKey("error_manifest_signature");
      LogLine("[ERROR] no mirror served a validly signed manifest client=" + clientId_);
    } else if (attempts.unusable.load() || fetched.oversized) {
      SetErrorKey("error_manifest_invalid");
      LogLine("[ERROR] no mirror served a usable manifest client=" + clientId_);
    } else {
      SetErrorKey("error_server_unreachable");
      LogLine("[ERROR] empty manifest response client=" + clientId_);
    }
    return false;
  }

  // Remember the mirror that answered; it leads the file downloads of this run.
  if (!compareOnly) RememberManifestMirror(config_, clientId_, plan.mirrorOrder, fetched, now);

  // Take over what the run needs from the winner's model; the texts and the other
  // attempts' models are not needed any more.
  Manifest manifest = std::move(*attempts.parsed[winner]);
  attempts.parsed.clear();
  std::string().swap(fetched.text);
  LogManifestParsed(manifest);
  plan.fromManifest = true;
  entry.run_path = manifest.run_path;
  plan.runPath = manifest.run_path;
  if (!compareOnly) config_.ModifyClient(clientId_, [&](ClientEntry& e) { e.run_path = manifest.run_path; }, false);
  plan.options = manifest.options;
  plan.clientSettings = manifest.client_settings;
  plan.manifestFiles.clear();
  plan.manifestFiles.reserve(manifest.files.size());
  for (const ManifestFile& f : manifest.files) {
    if (!f.IsDelete()) plan.manifestFiles.push_back(f.path);
  }
  if (!manifest.manifest_version.empty()) {
    plan.manifestVersion = manifest.manifest_version;
    LogLine("[INFO] manifest version parsed: " + plan.manifestVersion);
    LogLine("[INFO] manifest cache token client=" + clientId_ + " token=" + plan.manifestVersion);
  }
  LogLine("[INFO] client=" + clientId_ + " runPath=" + entry.run_path);

  // The result of this check starts empty.
  plan.downloadList.clear();
  plan.totalBytes = 0;
  const std::size_t n = manifest.files.size();
  const bool installed = entry.install_state != kInstallStateNotInstalled;

  const FileHashFunction hashFile = hooks_.hashFile ? hooks_.hashFile : FileHashFunction(ComputeFileSha256);
  plan.hashCache = LoadFileHashCache(FileHashCachePath(clientId_), entry.install_path, hashFile);
  FileHashCache& cache = plan.hashCache;

  LogLine("[INFO] update check summary client=" + clientId_ + " installed=" + Bool(installed) +
          " checkOnly=" + Bool(checkOnly) + " forceRepair=" + Bool(repair) +
          " storedVersion=" + entry.version + " manifestVersion=" + plan.manifestVersion +
          " fileCount=" + std::to_string(n));

  auto setInstallState = [&](std::int32_t state) {
    entry.install_state = state;
    if (!compareOnly) config_.ModifyClient(clientId_, [&](ClientEntry& e) { e.install_state = state; }, false);
  };

  // A check-only look at a client that was never installed touches no file.
  if (!repair && checkOnly && entry.install_state == kInstallStateNotInstalled) {
    SetStatus(UpdaterStatus::IDLE);
    LogLine("[INFO] skipping file verification for fresh install client=" + clientId_ + " state=NOT_INSTALLED");
    return false;
  }

  // Version shortcut.
  if (!repair && installed && !plan.manifestVersion.empty()) {
    if (entry.version == plan.manifestVersion && cache.complete) {
      setInstallState(kInstallStateReady);
      SetStatus(UpdaterStatus::IDLE);
      LogLine("[INFO] client ready by manifest version match client=" + clientId_ + " localVersion=" +
              entry.version + " remoteVersion=" + plan.manifestVersion + " fileVerification=skipped");
      return false;
    }
    if (checkOnly) {
      setInstallState(kInstallStateUpdateAvailable);
      SetStatus(UpdaterStatus::IDLE);
      LogLine("[INFO] update available by manifest version mismatch client=" + clientId_ + " localVersion=" +
              entry.version + " remoteVersion=" + plan.manifestVersion);
      return true;
    }
    if (entry.version.empty() || entry.version == "0.0.0") {
      LogLine("[INFO] no stored manifest version for installed client, performing full verification client=" +
              clientId_);
    }
  }

  auto queue = [&](const ManifestFile& f) {
    plan.downloadList.push_back(f);
    // Sizes come from the server: the sum saturates instead of overflowing.
    const std::uint64_t size = f.TransferSize();
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - plan.totalBytes);
    plan.totalBytes = size >= room ? std::numeric_limits<std::int64_t>::max()
                              : plan.totalBytes + static_cast<std::int64_t>(size);
  };
  auto missingWriteAccess = [&](const std::string& key, const std::string& normal) {
    SetErrorKey(key);
    LogLine("[ERROR] missing write access client=" + clientId_ + " path=" + normal);
    SetStatus(UpdaterStatus::STATUS_ERROR);
  };

  // Verify the files on the verification workers, a check and a repair alike; their results
  // are read in manifest order after the join.
  std::mutex cacheMutex;
  const FileHashing hashing{hashFile, repair ? nullptr : &cache, &cacheMutex};
  VerificationWorkItem work(n);
  auto progress = [&] {
    const std::size_t done = work.done.fetch_add(1) + 1;
    if (n > 0) overallProgress_.store(static_cast<double>(done) / static_cast<double>(n));
  };
  // The first missing write access ends the verification; later ones are not reported.
  auto writeAccessMissing = [&](const std::string& p) {
    const std::string key = WriteAccessErrorKey(p);
    if (key.empty()) return false;
    if (!work.writeAccessFailed.exchange(true)) missingWriteAccess(key, NormalisedPath(p));
    return true;
  };

  auto repairOne = [&](std::size_t i) {
    const ManifestFile& f = manifest.files[i];
    const std::string p = LocalFilePath(entry.install_path, f.path);
    SetCurrentFile(f.path);
    bool fetch = false;
    if (LinkInTheWay(clientId_, entry.install_path, f)) {
      fetch = !f.IsDelete();
    } else if (f.IsDelete()) {
      if (PathExists(p) && !DeleteObsolete(p)) {
        if (writeAccessMissing(p)) return false;
        LogDecision(clientId_, f, "delete_failed", "path=" + NormalisedPath(p));
      }
    } else {
      fetch = NeedsFetch(clientId_, f, p, installed, hashing);
    }
    if (fetch) work.result[i] = VerificationWorkItem::kFetch;
    progress();
    return true;
  };

  auto checkOne = [&](std::size_t i) {
    const ManifestFile& f = manifest.files[i];
    SetCurrentFile(f.path);
    const std::string p = LocalFilePath(entry.install_path, f.path);
    const bool linked = LinkInTheWay(clientId_, entry.install_path, f);
    if (f.IsDelete()) {
      // A comparison leaves obsolete files where they are and only names them.
      if (compareOnly && !linked && PathExists(p)) work.result[i] = VerificationWorkItem::kObsolete;
      if (linked || compareOnly || !PathExists(p)) return true;
      if (DeleteObsolete(p)) {
        LogDecision(clientId_, f, "delete_removed", "path=" + NormalisedPath(p));
      } else {
        if (writeAccessMissing(p)) return false;
        LogLine("[WARN] failed to delete obsolete file client=" + clientId_ + " path=" + NormalisedPath(p));
      }
      return true;
    }
    // A linked target is queued: the download refuses it, so the run reports it.
    if (linked || NeedsFetch(clientId_, f, p, installed, hashing)) work.result[i] = VerificationWorkItem::kFetch;
    progress();
    return true;
  };

  if (repair) {
    VerifyOnWorkers(n, stopRequested_, repairOne);
  } else {
    VerifyOnWorkers(n, stopRequested_, checkOne);
  }

  // The results in manifest order, whatever order the workers took the files in. A stopped
  // check leaves the files it queued so far; a repair, nothing.
  if (repair && stopRequested_.load()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (work.result[i] == VerificationWorkItem::kObsolete) plan.obsoleteFiles.push_back(manifest.files[i].path);
    if (work.result[i] != VerificationWorkItem::kFetch) continue;
    cache.RemoveEntry(manifest.files[i].path);
    queue(manifest.files[i]);
  }
  if (stopRequested_.load()) return false;
  if (work.writeAccessFailed.load()) {
    // What was queued is not fetched as if the check had finished.
    plan.downloadList.clear();
    plan.totalBytes = 0;
    SetStatus(UpdaterStatus::STATUS_ERROR);
    return false;
  }
  if (repair) overallProgress_.store(1.0);

  // Files that need nothing are counted, not named.
  const std::size_t present = plan.manifestFiles.size();  // the files the manifest keeps
  LogLine("[INFO] update check unchanged files client=" + clientId_ +
          " count=" + std::to_string(present - std::min(present, plan.downloadList.size())));

  // Completion. The cache is complete only while nothing is left to fetch.
  if (plan.downloadList.empty()) {
    cache.MarkComplete();
  } else {
    cache.complete = false;
  }
  if (!compareOnly) {
    if (!SaveFileHashCache(cache)) LogLine("[WARN] unable to save file hash cache client=" + clientId_);
    forceRepair_.store(false);
  }
  fileProgress_.store(0.0);

  // Nothing to fetch.
  if (plan.downloadList.empty()) {
    if (installed && !compareOnly) {
      const bool newVersion = !plan.manifestVersion.empty() && plan.manifestVersion != entry.version;
      entry.install_state = kInstallStateReady;
      if (newVersion) entry.version = plan.manifestVersion;
      config_.ModifyClient(
          clientId_,
          [&](ClientEntry& e) {
            e.install_state = kInstallStateReady;
            if (newVersion) e.version = plan.manifestVersion;
          },
          newVersion);
    }
    SetStatus(UpdaterStatus::IDLE);
    LogLine("[INFO] client ready with no updates client=" + clientId_ + " storedVersion=" + entry.version +
            " manifestVersion=" + plan.manifestVersion);
    return false;
  }

  // Files to fetch.
  if (installed) {
    setInstallState(kInstallStateUpdateAvailable);
  } else {
    LogLine("[INFO] client not installed yet, keeping install state client=" + clientId_);
  }
  SetStatus(UpdaterStatus::IDLE);
  LogLine("[INFO] updates available client=" + clientId_ + " files=" + std::to_string(plan.downloadList.size()) +
          " totalTransferBytes=" + std::to_string(plan.totalBytes));
  return true;
}

}  // namespace hv
