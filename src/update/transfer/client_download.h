#pragma once
// Fetching one file of a client's download list: URL formation over the mirror order,
// the attempt loop with back-off and slow mode, verification by size and SHA-256, the
// hash-cache record, progress, failure classification and the trouble report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/downloader.h"
#include "update/file_hash_cache.h"
#include "update/manifest/manifest.h"
#include "update/transfer/chunked_fetch.h"
#include "update/transfer/run_progress.h"
#include "update/run_reporter.h"
#include "update/update_plan.h"

namespace hv {

// A file whose transfer verified, on its way into place: the candidate is open as
// `handle` (the very file whose bytes were hashed) and replaces the target.
struct VerifiedFile {
  const ManifestFile* file = nullptr;
  std::string target;
  std::string candidate;
  std::string form;  // the compressed form it was inflated from, removed once placed ("": none)
  std::string digest;
  std::FILE* handle = nullptr;  // closed by PlaceVerifiedFile
  std::uint64_t transferred = 0;  // what its transfer counted toward the run's whole
};

// State shared by the workers of one download run.
struct DownloadRunContext {
  DownloadRunContext(const UpdatePlan& plan, RunReporter& reporter, MirrorList mirrors)
      : plan(plan),
        reporter(reporter),
        mirrors(std::move(mirrors)),
        installPath(plan.installPath),
        slowMirrors(this->mirrors.size()) {}

  const UpdatePlan& plan;                          // what the check decided; read-only here
  RunReporter& reporter;                           // the updater the run reports to
  const MirrorList mirrors;                        // base URLs in the order files are tried
  std::atomic<bool> abort{false};                  // a file failed: every worker ends
  std::atomic<std::uint64_t> parallelLimit{0};     // only ever lowered during a run
  std::atomic<std::uint64_t> activeSlots{0};       // files being handled right now
  std::atomic<std::uint64_t> nextIndex{0};         // next entry of the download list
  std::atomic<std::uint64_t> failedAttempts{0};    // failed attempts of the whole run
  std::uint64_t firstErrorParallel = 2;
  std::uint64_t repeatedErrorParallel = 1;
  std::int32_t maxAttempts = 10;
  std::atomic<std::int32_t> issueEventsSent{0};
  std::atomic<std::int64_t> bytesDone{0};          // bytes reported by progress callbacks
  // What counts toward the run's progress: the transfer sizes of finished files and the
  // bytes of the attempts in flight (a failed attempt's bytes drop out again).
  std::atomic<std::int64_t> finishedBytes{0};
  std::atomic<std::int64_t> inFlightBytes{0};
  // What delta builds transfer less than their files' transfer sizes; the run's whole is
  // the plan's less this.
  std::atomic<std::int64_t> savedBytes{0};
  std::int64_t TotalBytes() const { return plan.totalBytes - savedBytes.load(); }
  std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
  SlidingRate rate{startTime};                     // bytesDone over the last few seconds
  ActiveFiles activeFiles;                         // files in flight, for the current file
  std::string installPath;                         // the client's install_path
  FileHashCache hashCache;
  std::mutex hashCacheMutex;                       // guards hashCache while workers run
  // By index in `mirrors`: the mirror cut off a transfer of this run as too slow. Files
  // started afterwards try such mirrors last.
  std::vector<std::atomic<bool>> slowMirrors;
  // Takes verified files off the transfer threads (the run's placer threads); set before
  // the first DownloadClientFile.
  std::function<void(VerifiedFile&&)> placer;
  // The folders (below installPath) that files were moved into; synced once at the end.
  std::set<std::string> placedFolders;
  std::mutex placedMutex;
  // What the run's delta builds hold for their chunk lists and indexes, together.
  DeltaMemory deltaMemory{kDeltaMemoryLimit};
};

// Moves a verified file over its target (without syncing the folder: the run does that
// once per folder at its end), removes its form and records it. A failure aborts the run
// with the error key and STATUS_ERROR.
void PlaceVerifiedFile(DownloadRunContext& run, VerifiedFile& file);

// Files of at least this size are recorded in the hash cache after their download.
inline constexpr std::uint64_t kHashCacheMinSize = 1048576;

// Brings one file into place and verifies it. The caller holds one slot of
// run.activeSlots; the call gives it back on every path. False: the file failed (the run
// is aborted and the updater carries an error key and STATUS_ERROR).
bool DownloadClientFile(DownloadRunContext& run, const ManifestFile& file, Downloader& downloader);

// The average-rate floor of every attempt: a transfer whose average, on its own time,
// stays below kAverageRateFloor bytes per second for kAverageRateWindow seconds is cut off
// as slow, and the mirror walk moves on. Faster transfers are never cut off by it.
inline constexpr std::int32_t kAverageRateFloor = 4096;
inline constexpr std::int32_t kAverageRateWindow = 60;
// A file ends as timed out once every mirror cut it off as slow this often, or after
// kMaxSlowCutOffsPerFile cut-offs in all, so that a long mirror list cannot stretch it.
inline constexpr int kSlowCutOffsPerMirror = 2;
inline constexpr int kMaxSlowCutOffsPerFile = 8;
// A file ends as "error_server_files_mismatch" once every mirror delivered it this often
// in a form that failed verification.
inline constexpr int kWrongBytesPerMirror = 2;

// Limits of attempt `attempt` (1-based): 256 B/s for min(20a+40, 180) s, or in slow mode
// 128 B/s for min(60a+60, 300) s; never an overall limit; the average-rate floor above.
TransferOptions TransferOptionsForAttempt(int attempt, bool slowMode);

// The production tree of a development base URL ("/dev" dropped), "" when the base has none.
std::string ProductionBaseUrl(const std::string& base);

// 16 lower-case hex digits: the first 8 bytes of the text's SHA-256.
std::string MakeFileKey(const std::string& text);

// The URL cut at "?" or "#" when it is a plain https URL fit for a report, else "".
std::string SanitizeReportUrl(const std::string& url);

// Temporary file of a compressed transfer form: target + "." + version + ".gz.tmp".
// The complete transfer form sits at target + "." + version + ".gz" while it is inflated.
std::string CompressedFormPath(const std::string& target, const std::string& manifestVersion);

}  // namespace hv
