// The download phase of a run: up to five workers take the files of the download list in
// order, each file once, while a slot counter caps how many transfer at the same time.

#include <algorithm>
#include <chrono>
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
#include "update/client_download.h"
#include "update/client_updater.h"
#include "update/inflate.h"

namespace hv {
namespace {

constexpr std::uint64_t kMaxDownloadWorkers = 5;
constexpr auto kSlotPoll = std::chrono::milliseconds(25);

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

void DownloadWorker(DownloadRunContext& run) {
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
      if (!DownloadClientFile(run, files[index], *downloader)) break;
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

  // A plan without an install folder comes from a check that did not find the client.
  if (plan.installPath.empty() || plan.downloadList.empty()) return;
  if (!EnoughSpaceFor(plan)) return;

  // The files come from the mirror that served the manifest first; a plan made without
  // one uses the configured list.
  DownloadRunContext run(plan, *this, plan.mirrorOrder.empty() ? config_.MirrorUrls() : plan.mirrorOrder);
  run.hashCache = plan.hashCache;
  const std::uint64_t workers = std::min<std::uint64_t>(plan.downloadList.size(), kMaxDownloadWorkers);
  run.parallelLimit.store(workers);

  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    for (std::uint64_t i = 0; i < workers; ++i) threads.emplace_back(DownloadWorker, std::ref(run));
  } catch (...) {
    // Stop and join the workers that did start before the error leaves this phase.
    run.abort.store(true);
    StopActiveDownloaders();
    for (auto& t : threads) t.join();
    if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId_);
    throw;
  }
  for (auto& t : threads) t.join();

  if (!run.abort.load() && !stopRequested_.load()) run.hashCache.MarkComplete();
  if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId_);
  if (!run.abort.load()) overallProgress_.store(1.0);
  secondsLeft_.store(!run.abort.load() && !stopRequested_.load() ? 0 : -1);
}

}  // namespace hv
