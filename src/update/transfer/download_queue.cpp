// The download phase of a run: up to five workers take the files of the download list,
// largest first, each file once, while a slot counter caps how many transfer at the same
// time. Verified files go to two placer threads, which make them durable and move them
// into place, so that no transfer waits for the disk; each folder written to is synced
// once at the end, before anything that records the run's result is saved.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <numeric>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "telemetry/telemetry.h"
#include "update/transfer/client_download.h"
#include "update/client_updater.h"
#include "update/transfer/inflate.h"

namespace hv {
namespace {

constexpr std::uint64_t kMaxDownloadWorkers = 5;
constexpr auto kSlotPoll = std::chrono::milliseconds(25);
// Two placers keep up with five transfers: a file's sync costs less than its transfer.
constexpr unsigned kPlacerThreads = 2;
// Verified files waiting for a placer, at most (each holds an open file).
constexpr std::size_t kPlacerBacklog = 16;

// The placer threads of one run. Submit blocks while the backlog is full; Finish places
// whatever still waits and joins, so every file handed over is placed (a stop or a failed
// file does not make a verified file worthless).
class FilePlacer {
 public:
  explicit FilePlacer(DownloadRunContext& run) : run_(run) {}
  ~FilePlacer() { Finish(); }

  void Start() {
    for (unsigned i = 0; i < kPlacerThreads; ++i) threads_.emplace_back([this] { Work(); });
  }
  void Submit(VerifiedFile&& file) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kPlacerBacklog; });
    queue_.push_back(std::move(file));
    ready_.notify_one();
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Without a thread (none could start) the files are placed here.
    while (!queue_.empty()) Place();
  }

 private:
  void Work() {
    while (true) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      lock.unlock();
      Place();
    }
  }
  void Place() {
    VerifiedFile file;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      file = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    PlaceVerifiedFile(run_, file);
  }

  DownloadRunContext& run_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<VerifiedFile> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// The download list's indices, largest transfer first: the longest file starts at once
// instead of holding up the end of the run. Equal sizes keep the list's order.
std::vector<std::size_t> LargestFirst(const std::vector<ManifestFile>& files) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
    return files[a].TransferSize() > files[b].TransferSize();
  });
  return order;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Bytes of `path` an attempt would resume from: a regular file no longer than the transfer.
std::uint64_t ResumableBytes(const std::string& path, std::uint64_t transferSize) {
  std::error_code ec;
  const auto fsPath = os::ToFsPath(path);
  if (!std::filesystem::is_regular_file(fsPath, ec)) return 0;
  const auto size = std::filesystem::file_size(fsPath, ec);
  return ec || size > transferSize ? 0 : size;
}

// What the plan's files still need on disk: each file whole, less what its temporary file
// already holds; a compressed file's form on top, since the form and the inflated file
// exist side by side until the form is deleted; and the usual margin.
std::uint64_t RequiredSpace(const UpdatePlan& plan) {
  std::uint64_t required = kExtractionFreeSpaceMargin;
  for (const ManifestFile& f : plan.downloadList) {
    const std::string target = LocalFilePath(plan.installPath, f.path);
    if (f.IsCompressed()) {
      const std::uint64_t form = f.TransferSize();
      required = SaturatingAdd(required, f.size);
      required = SaturatingAdd(required, form - ResumableBytes(CompressedFormPath(target, plan.manifestVersion), form));
    } else {
      required = SaturatingAdd(required, f.size - ResumableBytes(target + "." + plan.manifestVersion + ".tmp", f.size));
    }
  }
  return required;
}

void SyncPlacedFolders(DownloadRunContext& run) {
  std::lock_guard<std::mutex> lock(run.placedMutex);
  for (const std::string& folder : run.placedFolders) {
    if (!os::SyncFolderBelow(run.installPath, folder)) {
      LogLine("[WARN] unable to sync folder client=" + run.plan.clientId + " folder=" +
              NormalisedPath(run.installPath + (folder.empty() ? "" : "/" + folder)));
    }
  }
}

void DownloadWorker(DownloadRunContext& run, const std::vector<std::size_t>& order) {
  RunReporter& reporter = run.reporter;
  auto downloader = std::make_shared<Downloader>();
  reporter.RegisterDownloader(downloader);

  auto stopping = [&] { return reporter.StopRequested() || run.abort.load(); };
  const std::vector<ManifestFile>& files = run.plan.downloadList;

  if (!reporter.StopRequested()) {
    while (!run.abort.load()) {
      // Take a slot; the limit only goes down, so polling is enough.
      bool haveSlot = false;
      while (!stopping()) {
        std::uint64_t active = run.activeSlots.load();
        if (active >= run.parallelLimit.load()) {
          std::this_thread::sleep_for(kSlotPoll);
          continue;
        }
        if (run.activeSlots.compare_exchange_weak(active, active + 1)) {
          // The limit may have fallen between reading it and taking the slot; a slot
          // above the new limit is given back, so the limit holds from the moment it falls.
          if (active + 1 > run.parallelLimit.load()) {
            run.activeSlots.fetch_sub(1);
            continue;
          }
          haveSlot = true;
          break;
        }
      }
      if (stopping()) {
        if (haveSlot) run.activeSlots.fetch_sub(1);
        break;
      }
      const std::uint64_t index = run.nextIndex.fetch_add(1);
      if (index >= files.size()) {
        run.activeSlots.fetch_sub(1);
        break;
      }
      if (!DownloadClientFile(run, files[order[index]], *downloader)) break;
      if (reporter.StopRequested()) break;
    }
  }

  reporter.UnregisterDownloader(downloader);
}

}  // namespace

void ClientUpdater::RunDownloadQueue() {
  const std::shared_ptr<const UpdatePlan> plan = CurrentPlan();
  RunDownloadQueue(*plan);
}

bool ClientUpdater::EnoughSpaceFor(const UpdatePlan& plan) {
  const std::uint64_t required = RequiredSpace(plan);
  const std::uint64_t available = FreeSpace(plan.installPath);
  // 0: the volume could not be asked; the writes report a full disk themselves.
  if (available == 0 || available >= required) return true;
  SetErrorKey("error_disk_full");
  LogLine("[ERROR] insufficient disk space for update client=" + clientId_ + " path=" +
          NormalisedPath(plan.installPath) + " required=" + std::to_string(required) +
          " available=" + std::to_string(available));
  SetStatus(UpdaterStatus::STATUS_ERROR);
  return false;
}

void ClientUpdater::RunDownloadQueue(const UpdatePlan& plan) {
  TrackEvent("client_download_start", clientId_, "download", "");
  SetStatus(UpdaterStatus::DOWNLOADING);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    completedBytes_ = 0;
  }
  // The check's progress is not the download's: a run that fetches nothing shows none.
  overallProgress_.store(0.0);
  fileProgress_.store(0.0);
  bytesPerSecond_.store(0.0);
  secondsLeft_.store(-1);
  runTotalBytes_.store(-1);

  // A plan without an install folder comes from a check that did not find the client.
  if (plan.installPath.empty() || plan.downloadList.empty()) return;
  if (!EnoughSpaceFor(plan)) return;

  // The files come from the mirror that served the manifest first; a plan made without
  // one uses the configured list.
  DownloadRunContext run(plan, *this, plan.mirrorOrder.empty() ? config_.MirrorUrls() : plan.mirrorOrder);
  run.hashCache = plan.hashCache;
  const std::uint64_t workers = std::min<std::uint64_t>(plan.downloadList.size(), kMaxDownloadWorkers);
  run.parallelLimit.store(workers);
  const std::vector<std::size_t> order = LargestFirst(plan.downloadList);

  FilePlacer placer(run);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    placer.Start();
    run.placer = [&placer](VerifiedFile&& file) { placer.Submit(std::move(file)); };
    for (std::uint64_t i = 0; i < workers; ++i) threads.emplace_back(DownloadWorker, std::ref(run), std::cref(order));
  } catch (...) {
    // Stop and join the workers that did start before the error leaves this phase.
    run.abort.store(true);
    StopActiveDownloaders();
    for (auto& t : threads) t.join();
    placer.Finish();
    SyncPlacedFolders(run);
    if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId_);
    throw;
  }
  for (auto& t : threads) t.join();
  placer.Finish();
  // The moves reach the disk before the hash cache (and, after this phase, the installed
  // files and the version) say they happened.
  SyncPlacedFolders(run);

  if (!run.abort.load() && !stopRequested_.load()) run.hashCache.MarkComplete();
  if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId_);
  if (!run.abort.load()) overallProgress_.store(1.0);
  secondsLeft_.store(!run.abort.load() && !stopRequested_.load() ? 0 : -1);
}

}  // namespace hv
