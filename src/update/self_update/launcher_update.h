#pragma once
// The launcher keeps itself up to date: once per process it fetches "/launcher/version.json"
// from the mirrors, and when the remote version text differs from LAUNCHER_VERSION it
// checks the signed statement of version.json (and that its version is not lower than its
// own), downloads "launcher_update.zip" next to the executable, checks the file's size and
// SHA-256 against the statement, starts helper/swapkin and ends the process. A per-version
// attempt counter in config.json keeps a broken package from being retried forever.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "net/downloader.h"
#include "update/updater_status.h"

namespace hv {

inline constexpr std::int64_t LAUNCHER_MIRROR_TTL = 604800;  // seconds
inline constexpr std::int32_t LAUNCHER_RETRY_LIMIT = 2;

// Choices the normal launcher leaves empty.
struct SelfUpdateOptions {
  // The launcher executable that swapkin restarts. Its folder receives the package and holds
  // "helper". Empty: the running executable (halvorn-cli names the halvorn beside it).
  std::string launcherExecutable;
  // Ends the process after a successful hand-over. Empty: at once, exit code 0, nothing else
  // runs. When a replacement returns, StartSelfUpdateHelper returns true.
  std::function<void(int exitCode)> endProcess;
};

// What one launcher check works with, lent by the updater run that performs it.
struct LauncherCheckRun {
  std::string clientId;  // the updater's, for the log
  LauncherConfig& config;
  Downloader& downloader;  // the run's own: a stop of the updater aborts its transfer
  std::int64_t now = 0;    // Unix time in seconds
  std::function<void(UpdaterStatus)> setStatus;
};

// How a launcher check ended, for a front end that reports it (a run goes on either way).
enum class LauncherCheckOutcome {
  AlreadyChecked,  // an earlier call of this process checked
  NoVersionFile,   // no mirror gave the version file
  Unreadable,      // the version file is not what it must be
  UpToDate,
  RetryLimit,      // the newer version failed too often; not tried again
  Failed,          // the package was refused, not fetched, or the helper did not start
  HandedOver,      // the helper was started and endProcess returned
};

// The launcher's own update check, done once by whichever updater run gets there first
// (the front end holds one for the process; a test holds its own).
class LauncherCheck {
 public:
  explicit LauncherCheck(SelfUpdateOptions options = {}) : options_(std::move(options)) {}
  LauncherCheck(const LauncherCheck&) = delete;
  LauncherCheck& operator=(const LauncherCheck&) = delete;

  // The launcher phase of an updater run (on that run's thread). The first call checks;
  // every later one logs that the check was done and returns. Returns in every case but a
  // successful hand-over with the default endProcess.
  LauncherCheckOutcome CheckOnce(const LauncherCheckRun& run);

 private:
  const SelfUpdateOptions options_;
  std::atomic<bool> done_{false};  // set by the first call, never reset
};

// The process's check, for updaters that were not handed another.
LauncherCheck& ProcessLauncherCheck();

// The remembered launcher mirror when it is listed and younger than `limit` seconds, else
// the most recently remembered client mirror that is, else "".
std::string ChooseLauncherMirror(const LauncherConfig& config, const MirrorList& list, std::int64_t now,
                                 std::int64_t limit);

// The URLs to try for the package, in order: an absolute launcher_url first, then the same
// path under every other mirror; a relative one under every mirror.
std::vector<std::string> LauncherPackageCandidates(const std::string& launcherUrl, const MirrorList& order);

// Starts helper/swapkin with (launcher executable, package, own pid), the launcher's folder
// as working directory, then ends the process. False (with a log line) when it could not.
bool StartSelfUpdateHelper(const std::string& package, const SelfUpdateOptions& options = {});

}  // namespace hv
