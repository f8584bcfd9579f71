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

void DownloadWorker(DownloadRunContext& run, ClientUpdater& u) {
  auto downloader = std::make_shared<Downloader>();
  {
    std::lock_guard<std::mutex> lock(u.downloadersMutex);
    u.activeDownloaders.push_back(downloader);
  }
  // A stop that arrived before the registration above must still reach this downloader.
  if (u.stopRequested.load()) downloader->RequestStop();

  auto stopping = [&] { return u.stopRequested.load() || run.abort.load(); };

  if (!u.stopRequested.load()) {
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
      if (index >= u.downloadList.size()) {
        run.activeSlots.fetch_sub(1);
        break;
      }
      if (!DownloadClientFile(run, u, u.downloadList[index], *downloader)) break;
      if (u.stopRequested.load()) break;
    }
  }

  std::lock_guard<std::mutex> lock(u.downloadersMutex);
  auto& list = u.activeDownloaders;
  list.erase(std::remove(list.begin(), list.end(), downloader), list.end());
}

}  // namespace

void ClientUpdater::RunDownloadQueue() {
  TrackEvent("client_download_start", clientId, "download", "");
  status.store(UpdaterStatus::DOWNLOADING);
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    completedBytes = 0;
  }
  fileProgress.store(0.0);

  auto entry = config_.FindClient(clientId);
  if (!entry || downloadList.empty()) return;

  DownloadRunContext run;
  run.installPath = entry->install_path;
  run.hashCache = LoadFileHashCache(FileHashCachePath(clientId), entry->install_path, ComputeFileSha256);
  const std::uint64_t workers = std::min<std::uint64_t>(downloadList.size(), kMaxDownloadWorkers);
  run.parallelLimit.store(workers);
  run.startTime = std::chrono::steady_clock::now();

  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    for (std::uint64_t i = 0; i < workers; ++i) threads.emplace_back(DownloadWorker, std::ref(run), std::ref(*this));
  } catch (...) {
    // Stop and join the workers that did start before the error leaves this phase.
    run.abort.store(true);
    StopActiveDownloaders();
    for (auto& t : threads) t.join();
    if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId);
    throw;
  }
  for (auto& t : threads) t.join();

  if (!run.abort.load() && !stopRequested.load()) run.hashCache.MarkComplete();
  if (!SaveFileHashCache(run.hashCache)) LogLine("[WARN] unable to save file hash cache client=" + clientId);
  if (!run.abort.load()) overallProgress.store(1.0);
}

}  // namespace hv
