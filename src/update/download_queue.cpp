// The download phase of a run: up to five workers take the files of the download list in
// order, each file once, while a slot counter caps how many transfer at the same time.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "system/file_helpers.h"
#include "telemetry/telemetry.h"
#include "update/client_download.h"
#include "update/client_updater.h"

namespace hv {
namespace {

constexpr std::uint64_t kMaxDownloadWorkers = 5;
constexpr auto kSlotPoll = std::chrono::milliseconds(25);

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

void ClientUpdater::RunDownloadQueue() { RunDownloadQueue(LastPlan()); }

void ClientUpdater::RunDownloadQueue(const UpdatePlan& plan) {
  TrackEvent("client_download_start", clientId_, "download", "");
  SetStatus(UpdaterStatus::DOWNLOADING);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    completedBytes_ = 0;
  }
  fileProgress_.store(0.0);

  // A plan without an install folder comes from a check that did not find the client.
  if (plan.installPath.empty() || plan.downloadList.empty()) return;

  // The files come from the mirror that served the manifest first; a plan made without
  // one uses the configured list.
  DownloadRunContext run(plan, *this, plan.mirrorOrder.empty() ? config_.MirrorUrls() : plan.mirrorOrder);
  run.hashCache = plan.hashCache;
  const std::uint64_t workers = std::min<std::uint64_t>(plan.downloadList.size(), kMaxDownloadWorkers);
  run.parallelLimit.store(workers);
  run.startTime = std::chrono::steady_clock::now();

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
}

}  // namespace hv
