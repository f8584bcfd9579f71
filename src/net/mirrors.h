#pragma once
// Walking the patch server's mirrors: one after the other for texts and files, all at
// once for a client's manifest, and the per-client memory of the mirror that answered.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/launcher_config.h"
#include "net/downloader.h"
#include "net/downloader_owner.h"

namespace hv {

// MirrorList and AppendMirror come with the configuration store (config/launcher_config.h).
// URLs are formed from a base by plain concatenation.

// A copy with `preferred` moved to the front when it is listed at index > 0.
MirrorList PreferMirror(const MirrorList& list, const std::string& preferred);
// Moves element i to the front, keeping the others' order; no-op for 0 or out of range.
void MoveToFront(MirrorList& list, std::size_t i);

struct MirrorTextResult {
  std::string text;             // empty when nothing succeeded
  std::int64_t mirrorIndex = -1;  // index in the URL list of the attempt that delivered text
  std::int64_t elapsedMs = 0;     // duration of that attempt alone
  // Some mirror answered with more than the cap allows: it was reached, and what it sent
  // cannot be the text asked for.
  bool oversized = false;
};

// Text transfer profiles.
inline constexpr StringTransferOptions kFastFirstProfile{4, 512, 5, 8};
inline constexpr StringTransferOptions kDefaultProfile{8, 1024, 20, 25};

// Most bytes a client's manifest may have; a larger answer fails that mirror's attempt.
inline constexpr std::int64_t kManifestMaxBytes = 64LL * 1024 * 1024;

// Decides whether the text that URL `index` delivered is usable; runs on the attempt's
// thread with that attempt's downloader, which it may use for a further transfer from the
// same mirror. A text it refuses counts as that mirror failing. Empty: every text is usable.
using TextAcceptor = std::function<bool(std::size_t index, const std::string& text, Downloader& downloader)>;

// Tries the complete URLs in order; the first uses kFastFirstProfile when fastFirst is set,
// every other kDefaultProfile, each with `maxBytes` as its cap (0: none). Stops early only
// on the downloader's stop request.
MirrorTextResult DownloadStringFromMirrors(Downloader& downloader, const std::vector<std::string>& urls,
                                           bool fastFirst, std::int64_t maxBytes = 0,
                                           const TextAcceptor& accept = {});

// `index`: the failed URL's place in the walk's list.
using TransferFailureCallback =
    std::function<void(std::size_t index, const std::string& url, Downloader& downloader)>;

// The log lines of one kind of file walk; each text is followed by what the comment says.
// A null text writes no line.
struct MirrorWalkLabels {
  const char* attempt;  // + "k/n url=" + url
  const char* failed;   // + "k url=" + url
  const char* stopped;  // + url, when a stop request ends the walk
  const char* slow;     // + url, when a mirror was too slow and the walk moves on
  // The first mirror's failure writes no "failed" line and never ends the walk early.
  bool quietFirstFailure = false;
};

// Client files and the launcher package: "mirror file attempt".
inline constexpr MirrorWalkLabels kFileWalk{
    "[INFO] mirror file attempt ", "[WARN] mirror file download failed attempt=",
    "[INFO] stopping mirror file fallback due to stop request url=",
    "[INFO] slow transfer timeout, moving to the next mirror for file download url="};
// Compressed transfer forms: "mirror memory attempt".
inline constexpr MirrorWalkLabels kCompressedFormWalk{
    "[INFO] mirror memory attempt ", "[WARN] mirror memory download failed attempt=",
    "[INFO] stopping mirror memory fallback due to stop request url=",
    "[INFO] slow transfer timeout, moving to the next mirror for memory download url=", true};
// A compressed form retried on the production tree after a 404 on a development tree.
inline constexpr MirrorWalkLabels kProductionFormWalk{"[INFO] production payload fallback attempt ", nullptr,
                                                      nullptr, nullptr};

// One walk over the mirrors for a file.
struct MirrorFileWalk {
  std::vector<std::string> urls;  // complete URLs, tried in order
  std::string targetPath;
  std::string tempPath;  // shared by every mirror, so a later one resumes an earlier one's bytes
  FilePlacement placement = FilePlacement::MoveOntoTarget;
  ProgressCallback progress;
  TransferOptions options;
  MirrorWalkLabels labels = kFileWalk;
  TransferFailureCallback onFailure;        // after each failed attempt
  const std::atomic<bool>* stop = nullptr;  // the owner's stop flag: no further mirror once raised
  // Asked after each failed mirror (when set): false ends the walk, the caller has given up.
  std::function<bool()> proceed;
  // The walk's time budget (when set): no mirror is tried once it has passed, and each
  // attempt's whole-transfer timeout is cut to the whole seconds left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  TransferTap* tap = nullptr;  // sees every body byte (Downloader::DownloadFile)
};

struct MirrorFileResult {
  bool ok = false;
  std::size_t usedIndex = static_cast<std::size_t>(-1);  // of the URL that delivered
  std::string usedUrl;  // that URL; on failure the last one tried
  bool notFound = false;  // some attempt ended with HTTP 404
};

// Tries the URLs in order into one shared temporary file. Stops early on a stop request. A
// mirror that was delivering, only too slowly, fails like any other: the next one resumes
// the bytes it left in the temporary file.
MirrorFileResult DownloadFileFromMirrors(Downloader& downloader, const MirrorFileWalk& walk);

// Fetches the same text from every URL at once, one thread per URL; the first non-empty
// answer that `accept` takes wins and the other attempts are stopped. The attempts' downloaders are published
// in the owner's ActiveDownloaders() while they run, so the owner's stop reaches them;
// `stopFlag` is the owner's own stop flag (read only); options.maxBytes caps every answer.
// Returns after every thread ended. When a thread cannot be started, the attempts already
// running are stopped and joined and the fetch fails (empty result).
MirrorTextResult ParallelManifestFetch(const std::vector<std::string>& urls, const StringTransferOptions& options,
                                       const std::atomic<bool>& stopFlag, const std::string& clientKey,
                                       DownloaderOwner& owner, const TextAcceptor& accept = {});

// Starts a thread that runs `attempt`; throws std::system_error when it cannot (as
// std::thread does).
using AttemptThreadStarter = std::function<std::thread(std::function<void()> attempt)>;
// The same with the threads started by `startThread` (tests make a start fail).
MirrorTextResult ParallelManifestFetch(const std::vector<std::string>& urls, const StringTransferOptions& options,
                                       const std::atomic<bool>& stopFlag, const std::string& clientKey,
                                       DownloaderOwner& owner, const AttemptThreadStarter& startThread,
                                       const TextAcceptor& accept = {});

// ---- preferred mirror of a client -------------------------------------------------------

// A remembered mirror is used first for this long after it last answered.
inline constexpr std::int64_t PREFERRED_MIRROR_TTL = 604800;

struct ManifestMirrorPlan {
  MirrorList mirrorOrder;            // base URLs in the order the manifest fetch uses
  bool useCachedPreference = false;  // true: one after the other, first "fast_first";
                                     // false: ParallelManifestFetch over all of them
};

// Decides how a client's manifest is fetched from `configured` (the process-wide list),
// given the remembered base URL and its save time (Unix seconds, <= 0: never). Logs when the
// remembered mirror is used or has expired.
ManifestMirrorPlan PlanManifestMirrors(const std::string& clientKey, const MirrorList& configured,
                                       const std::string& preferredBaseUrl, std::int64_t preferredSetAt,
                                       std::int64_t now);

// Called with (base URL, now) when a mirror must be remembered for the client.
using SavePreferredMirror = std::function<void(const std::string& baseUrl, std::int64_t savedAt)>;

// After a manifest fetch over `mirrorOrder`: when result holds a text from an index within
// the list, remembers that base URL through `save`, logs, and moves it to the front of
// mirrorOrder (the order of the run's file downloads). Returns whether it did so.
bool RememberManifestMirror(const std::string& clientKey, MirrorList& mirrorOrder, const MirrorTextResult& result,
                            std::int64_t now, const SavePreferredMirror& save);

// The same two steps against the store: the plan reads the client's remembered mirror and
// config.MirrorUrls(); remembering writes the client's entry and saves config.json. An
// unknown client plans without a preference and remembers nothing (mirrorOrder is still
// reordered).
ManifestMirrorPlan PlanManifestMirrors(const LauncherConfig& config, const std::string& clientKey, std::int64_t now);
bool RememberManifestMirror(LauncherConfig& config, const std::string& clientKey, MirrorList& mirrorOrder,
                            const MirrorTextResult& result, std::int64_t now);

}  // namespace hv
