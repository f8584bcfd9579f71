/*
 * Tries a list of mirror URLs until one delivers, either one after another on a single Downloader
 * or, for manifests, all at once on a thread each. A manifest fetch is framed by two steps:
 * PlanManifestMirrors puts a recently saved mirror first, and RememberManifestMirror saves the
 * winner and moves it to the front. The two are linked by the result's mirrorIndex, a zero-based
 * position in the URL list, so URLs must be built in the same order as the mirror list passed
 * back. Acceptor callbacks can turn down a body that arrived whole, and the search then goes on as
 * after a failed transfer.
 */
#include "net/mirrors.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace hv {

namespace {

std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Cuts an attempt's timeout to the whole seconds left before `deadline`. False when none are.
bool FitIntoBudget(std::chrono::steady_clock::time_point deadline, TransferOptions& options) {
  // Rounding up keeps a positive remainder from becoming 0, which TransferOptions reads as no
  // limit. With 300 ms left the attempt gets 1 second, so it may overrun the deadline by less than
  // a second.
  const std::int64_t left =
      std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  const auto cap = static_cast<std::int32_t>(std::min<std::int64_t>(left, INT32_MAX));
  // An unset timeout (0) must be replaced rather than compared, since the minimum would keep the
  // 0. With 12 seconds left, 30 becomes 12, 5 stays 5 and 0 becomes 12.
  options.timeout = options.timeout > 0 ? std::min(options.timeout, cap) : cap;
  return true;
}

}  // namespace

MirrorList PreferMirror(const MirrorList& list, const std::string& preferred) {
  MirrorList out = list;
  if (preferred.empty()) return out;
  const auto it = std::find(out.begin(), out.end(), preferred);
  if (it != out.end()) MoveToFront(out, static_cast<std::size_t>(it - out.begin()));
  return out;
}

void MoveToFront(MirrorList& list, std::size_t i) {
  if (i == 0 || i >= list.size()) return;
  // Rotating instead of swapping keeps the other mirrors in their order: with i = 2, A B C D
  // becomes C A B D.
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
              list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

// Makes one attempt per URL in order and returns the first body that is not empty and passes
// `accept`. An empty body counts as a failure, because DownloadString returns the same for both.
MirrorTextResult DownloadStringFromMirrors(Downloader& downloader, const std::vector<std::string>& urls,
                                           bool fastFirst, std::int64_t maxBytes,
                                           const TextAcceptor& accept) {
  const std::size_t n = urls.size();
  bool oversized = false;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string& u = urls[k - 1];
    const bool fast = fastFirst && k == 1;
    LogLine("[INFO] mirror string attempt " + std::to_string(k) + "/" + std::to_string(n) + " url=" + u +
            " profile=" + (fast ? "fast_first" : "default"));
    const auto start = std::chrono::steady_clock::now();
    StringTransferOptions profile = fast ? kFastFirstProfile : kDefaultProfile;
    profile.maxBytes = maxBytes;
    std::string body = downloader.DownloadString(u, profile);
    // Taken before `accept` runs, so elapsedMs covers the transfer alone.
    const std::int64_t ms = MillisSince(start);
    if (!body.empty() && (!accept || accept(k - 1, body, downloader))) {
      LogLine("[INFO] mirror string success attempt=" + std::to_string(k) + " elapsedMs=" + std::to_string(ms) +
              " url=" + u);
      return {std::move(body), static_cast<std::int64_t>(k - 1), ms, oversized};
    }
    // Stays set for the rest of the walk, so even a success from a later mirror reports it.
    if (downloader.LastFailure() == TransferFailure::Integrity) oversized = true;
    LogLine("[WARN] mirror string download failed attempt=" + std::to_string(k) + " url=" + u);
    // Checked only after a failure: a body that was complete when the stop came is still returned.
    // Going on would be pointless, as the raised flag makes every later transfer fail at once.
    if (downloader.StopRequested()) {
      LogLine("[INFO] stopping mirror string fallback due to stop request url=" + u);
      break;
    }
  }
  MirrorTextResult none;
  none.oversized = oversized;
  return none;
}

// Walks the URLs with one DownloadFile call each. All attempts share the same target and temporary
// path, so a partial file left by one mirror is resumed from the next. On failure usedUrl names
// the last mirror tried, and notFound stays set once any of them answered 404, even if a later one
// succeeds.
MirrorFileResult DownloadFileFromMirrors(Downloader& downloader, const MirrorFileWalk& walk) {
  MirrorFileResult result;
  const MirrorWalkLabels& labels = walk.labels;
  const std::size_t n = walk.urls.size();
  for (std::size_t k = 1; k <= n; ++k) {
    // The first attempt does not look at this flag; it only decides whether to go on to another
    // mirror.
    if (k > 1 && walk.stop && walk.stop->load()) break;
    // A fresh copy for each attempt, so that a timeout cut to the remaining budget does not carry
    // over to the next one.
    TransferOptions options = walk.options;
    if (walk.deadline && !FitIntoBudget(*walk.deadline, options)) break;
    const std::string& u = walk.urls[k - 1];
    if (labels.attempt) LogLine(labels.attempt + std::to_string(k) + "/" + std::to_string(n) + " url=" + u);
    result.usedUrl = u;
    if (downloader.DownloadFile(u, walk.targetPath, walk.tempPath, walk.progress, options, walk.placement, walk.tap)) {
      result.ok = true;
      result.usedIndex = k - 1;
      return result;
    }
    if (downloader.LastHttpStatus() == 404) result.notFound = true;
    const bool quiet = labels.quietFirstFailure && k == 1;
    if (!quiet && labels.failed) LogLine(labels.failed + std::to_string(k) + " url=" + u);
    // Runs for a quiet first failure too, and before `proceed`, so what it records can decide
    // whether the walk continues.
    if (walk.onFailure) walk.onFailure(k - 1, u, downloader);
    if (walk.proceed && !walk.proceed()) break;
    // Skips the stop and slow lines. If the downloader's stop flag is up, the second attempt fails
    // at once and the walk ends there.
    if (quiet) continue;
    if (downloader.StopRequested()) {
      if (labels.stopped) LogLine(labels.stopped + u);
      break;
    }
    if (downloader.IsSlowTransferTimeout() && labels.slow) LogLine(labels.slow + u);
  }
  return result;
}

MirrorTextResult ParallelManifestFetch(const std::vector<std::string>& urls, const StringTransferOptions& options,
                                       const std::atomic<bool>& stopFlag, const std::string& clientKey,
                                       DownloaderOwner& owner, const TextAcceptor& accept) {
  return ParallelManifestFetch(
      urls, options, stopFlag, clientKey, owner,
      [](std::function<void()> attempt) { return std::thread(std::move(attempt)); }, accept);
}

// Races one thread per URL and keeps the first accepted body. The attempts use this call's locals
// by reference, so every started thread is joined before any return. `accept` runs on those
// threads, possibly several at a time, and must cope with that.
MirrorTextResult ParallelManifestFetch(const std::vector<std::string>& urls, const StringTransferOptions& options,
                                       const std::atomic<bool>& stopFlag, const std::string& clientKey,
                                       DownloaderOwner& owner, const AttemptThreadStarter& startThread,
                                       const TextAcceptor& accept) {
  if (urls.empty()) return {};
  const std::size_t n = urls.size();

  std::vector<std::shared_ptr<Downloader>> downloaders;
  downloaders.reserve(n);
  for (std::size_t i = 0; i < n; ++i) downloaders.push_back(std::make_shared<Downloader>());
  {
    // Registered before any thread starts, so the owner's stop can reach each transfer; an attempt
    // that begins after stopFlag is raised returns by itself. The assignment replaces the whole
    // list, so an owner can have only one race running at a time.
    std::lock_guard lock(owner.DownloadersMutex());
    owner.ActiveDownloaders() = downloaders;
  }

  std::atomic<bool> haveWinner{false};
  std::atomic<bool> oversized{false};
  std::mutex resultMutex;
  MirrorTextResult result;

  auto attempt = [&](std::size_t i) {
    if (stopFlag.load()) return;
    const std::string& u = urls[i];
    const std::string attemptNo = std::to_string(i + 1);
    LogLine("[INFO] parallel manifest attempt " + attemptNo + "/" + std::to_string(n) + " client=" + clientKey +
            " url=" + u);
    const auto start = std::chrono::steady_clock::now();
    std::string body = downloaders[i]->DownloadString(u, options);
    const std::int64_t ms = MillisSince(start);
    // Only an empty body counts here; one that arrived and was refused by `accept` does not set
    // the flag.
    if (body.empty() && downloaders[i]->LastFailure() == TransferFailure::Integrity) oversized.store(true);
    if (body.empty() || (accept && !accept(i, body, *downloaders[i]))) {
      LogLine("[WARN] parallel manifest failed attempt=" + attemptNo + " url=" + u);
      return;
    }
    bool expected = false;
    // The exchange succeeds for exactly one thread, so two mirrors finishing together cannot both
    // write the result. It comes after `accept`, so a refused body never ends the race.
    if (haveWinner.compare_exchange_strong(expected, true)) {
      {
        std::lock_guard lock(resultMutex);
        result = {std::move(body), static_cast<std::int64_t>(i), ms};
      }
      LogLine("[INFO] parallel manifest success attempt=" + attemptNo + " elapsedMs=" + std::to_string(ms) +
              " url=" + u);
      for (std::size_t j = 0; j < n; ++j) {
        // The stop flag stays up in each Downloader, so a loser that has not begun its transfer
        // yet fails at once as well.
        if (j != i) downloaders[j]->RequestStop();
      }
    } else {
      LogLine("[INFO] parallel manifest late success ignored attempt=" + attemptNo +
              " elapsedMs=" + std::to_string(ms) + " url=" + u);
    }
  };

  std::vector<std::thread> threads;
  // With the room reserved, push_back does not have to allocate after a thread is running; a
  // joinable std::thread destroyed by an exception would end the process.
  threads.reserve(n);
  bool allStarted = true;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      // `i` is captured by value because the loop changes it while the thread runs.
      threads.push_back(startThread([&attempt, i] { attempt(i); }));
    } catch (const std::system_error& e) {
      // Without every attempt the race is not what it claims to be: call it off, and let
      // no running thread outlive the state it shares with this call.
      LogLine("[ERROR] parallel manifest attempt could not be started attempt=" + std::to_string(i + 1) +
              " client=" + clientKey + " error=" + e.what());
      for (std::size_t j = 0; j < i; ++j) downloaders[j]->RequestStop();
      allStarted = false;
      break;
    }
  }
  // Joined without holding the owner's mutex, so its stop can still take the lock and cut these
  // transfers short.
  for (auto& t : threads) t.join();

  {
    std::lock_guard lock(owner.DownloadersMutex());
    owner.ActiveDownloaders().clear();
  }
  // Drops the result even if one of the started attempts had already won.
  if (!allStarted) return {};
  std::lock_guard lock(resultMutex);
  result.oversized = oversized.load();
  return result;
}

ManifestMirrorPlan PlanManifestMirrors(const std::string& clientKey, const MirrorList& configured,
                                       const std::string& preferredBaseUrl, std::int64_t preferredSetAt,
                                       std::int64_t now) {
  // A saved mirror that is no longer configured is ignored, so removing it from the list is enough
  // to retire it.
  const bool listed = !preferredBaseUrl.empty() &&
                      std::find(configured.begin(), configured.end(), preferredBaseUrl) != configured.end();
  // A save time of 0 or less means never saved; the age is only formed for a real one, since
  // config.json may hold any number there and the difference must not overflow.
  if (listed && preferredSetAt > 0) {
    const std::int64_t age = now - preferredSetAt;
    // An age equal to PREFERRED_MIRROR_TTL already counts as expired.
    if (age < PREFERRED_MIRROR_TTL) {
      LogLine("[INFO] using cached preferred mirror client=" + clientKey + " baseUrl=" + preferredBaseUrl +
              " ageSeconds=" + std::to_string(age));
      return {PreferMirror(configured, preferredBaseUrl), true};
    }
    LogLine("[INFO] cached preferred mirror expired client=" + clientKey + " baseUrl=" + preferredBaseUrl +
            " ageSeconds=" + std::to_string(age));
  }
  return {configured, false};
}

bool RememberManifestMirror(const std::string& clientKey, MirrorList& mirrorOrder, const MirrorTextResult& result,
                            std::int64_t now, const SavePreferredMirror& save) {
  // The index refers to mirrorOrder as it was when the URLs were made from it; reordering the list
  // in between would credit the wrong mirror.
  if (result.text.empty() || result.mirrorIndex < 0 ||
      result.mirrorIndex >= static_cast<std::int64_t>(mirrorOrder.size())) {
    return false;
  }
  const auto i = static_cast<std::size_t>(result.mirrorIndex);
  const std::string baseUrl = mirrorOrder[i];
  // Saved even when the winner already leads the list, which renews its time and so its stay as
  // preferred mirror.
  if (save) save(baseUrl, now);
  LogLine("[INFO] saved preferred mirror client=" + clientKey + " baseUrl=" + baseUrl +
          " savedAt=" + std::to_string(now));
  if (i > 0) {
    LogLine("[INFO] promoting manifest mirror for client downloads client=" + clientKey + " baseUrl=" + baseUrl +
            " manifestElapsedMs=" + std::to_string(result.elapsedMs));
    MoveToFront(mirrorOrder, i);
  } else {
    LogLine("[INFO] keeping leading manifest mirror client=" + clientKey + " baseUrl=" + baseUrl +
            " manifestElapsedMs=" + std::to_string(result.elapsedMs));
  }
  return true;
}

ManifestMirrorPlan PlanManifestMirrors(const LauncherConfig& config, const std::string& clientKey, std::int64_t now) {
  const auto entry = config.FindClient(clientKey);
  // An unknown client has no saved mirror; the empty URL and time 0 lead to the configured order.
  if (!entry) return PlanManifestMirrors(clientKey, config.MirrorUrls(), "", 0, now);
  return PlanManifestMirrors(clientKey, config.MirrorUrls(), entry->preferred_patch_base_url,
                             entry->preferred_patch_base_url_set_at, now);
}

bool RememberManifestMirror(LauncherConfig& config, const std::string& clientKey, MirrorList& mirrorOrder,
                            const MirrorTextResult& result, std::int64_t now) {
  return RememberManifestMirror(clientKey, mirrorOrder, result, now,
                                [&](const std::string& baseUrl, std::int64_t savedAt) {
                                  // URL and time are set in one ModifyClient call, so that they
                                  // change as a pair.
                                  config.ModifyClient(clientKey, [&](ClientEntry& entry) {
                                    entry.preferred_patch_base_url = baseUrl;
                                    entry.preferred_patch_base_url_set_at = savedAt;
                                  });
                                });
}

}  // namespace hv
