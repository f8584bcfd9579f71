// The updater's naming and classification rules, and the pure rules of file downloads.

#include <cerrno>
#include <chrono>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "support/test_support.h"
#include "update/transfer/client_download.h"
#include "update/client_updater.h"
#include "update/transfer/run_progress.h"

namespace hv {
namespace {

// The names are tied to the numeric values 0 to 7, so reordering the enumerators breaks this
// table. Values outside that range, 8 and -1, must yield "UNKNOWN".
TEST(UpdaterStatusNames, EveryValueAndOutOfRange) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "IDLE"}, {1, "CHECKING_LAUNCHER"}, {2, "UPDATING_LAUNCHER"}, {3, "CHECKING_FILES"}, {4, "DOWNLOADING"},
      {5, "VERIFYING"}, {6, "READY"}, {7, "STATUS_ERROR"}, {8, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(StatusName(static_cast<UpdaterStatus>(value)), name) << value;
}

// The numbers are libcurl result codes. Proxy and host lookup failures (5 and 6) share the DNS
// key, and a broken transfer (18, 55, 56) reads the same as a refused connection (7). A code
// without a key of its own, 0 included, falls back to the general failure.
TEST(ErrorKeys, CurlCodes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {5, "error_download_dns"},         {6, "error_download_dns"},        {7, "error_download_connection"},
      {18, "error_download_connection"}, {55, "error_download_connection"}, {56, "error_download_connection"},
      {28, "error_download_timeout"},    {35, "error_download_failed"},    {0, "error_download_failed"},
      {42, "error_download_failed"},     {22, "error_download_failed"}};
  for (const auto& [code, key] : cases) EXPECT_EQ(CurlErrorKey(code), key) << code;
}

// Several errno values share one message: a read-only file system counts as a folder that can't be
// written, and an exceeded quota as a full disk. Anything else, 0 included, becomes the general
// write error.
TEST(ErrorKeys, DiskErrorsOnThisSystem) {
  const std::vector<std::pair<int, std::string>> cases = {
      {EACCES, "error_folder_not_writable"}, {EPERM, "error_folder_not_writable"}, {EROFS, "error_folder_not_writable"},
      {ETXTBSY, "error_file_locked"},        {EBUSY, "error_file_locked"},         {ENOSPC, "error_disk_full"},
      {EDQUOT, "error_disk_full"},           {EIO, "error_disk_write_failed"},     {0, "error_disk_write_failed"}};
  for (const auto& [code, key] : cases) EXPECT_EQ(DiskErrorKey(code), key) << code;
}

// One failure kind, with the transfer's libcurl result and the errno of a local failure,
// gives both the key the user sees and the kind a download report carries.
TEST(ErrorKeys, TransferFailures) {
  // The key may depend on all three inputs, the kind on the failure alone. LocalWrite goes by
  // errno even when curl reports 23: with EACCES the key is "error_folder_not_writable". A stopped
  // transfer still has a key, but its kind is empty.
  struct Case {
    TransferFailure failure;
    int curlCode;
    int error;
    std::string key;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {TransferFailure::None, 0, 0, "", ""},
      {TransferFailure::Network, 7, 0, "error_download_connection", "network"},
      {TransferFailure::Network, 35, 0, "error_download_failed", "network"},
      {TransferFailure::Network, 47, 0, "error_download_failed", "network"},
      {TransferFailure::HttpStatus, 22, 0, "error_download_failed", "http"},
      {TransferFailure::Timeout, 28, 0, "error_download_timeout", "network"},
      {TransferFailure::NameResolution, 6, 0, "error_download_dns", "network"},
      {TransferFailure::LocalWrite, 23, EACCES, "error_folder_not_writable", "disk"},
      {TransferFailure::LocalWrite, 0, EIO, "error_disk_write_failed", "disk"},
      {TransferFailure::LocalWrite, 0, ETXTBSY, "error_file_locked", "disk"},
      {TransferFailure::DiskFull, 23, ENOSPC, "error_disk_full", "disk"},
      {TransferFailure::DiskFull, 23, EDQUOT, "error_disk_full", "disk"},
      {TransferFailure::Integrity, 23, 0, "error_download_failed", "integrity"},
      {TransferFailure::Integrity, 0, 0, "error_download_failed", "integrity"},
      {TransferFailure::Extraction, 0, 0, "error_download_failed", "extract"},
      {TransferFailure::Stopped, 42, 0, "error_download_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.failure)) + " curl=" + std::to_string(c.curlCode) +
                 " errno=" + std::to_string(c.error));
    EXPECT_EQ(TransferFailureErrorKey(c.failure, c.curlCode, c.error), c.key);
    EXPECT_EQ(TransferFailureKind(c.failure), c.kind);
  }
}

// Root is not held back by permission bits, so the check has to run as an unprivileged user to
// mean anything.
TEST(ErrorKeys, WriteAccessOfAFolderNobodyMayWrite) {
  test::ScopedWorkDir dir;
  std::filesystem::create_directories("locked");
  test::GrantToUnprivileged(dir.path());
  // This replaces the whole mode, leaving read and search rights but no write right, not even for
  // the owner.
  std::filesystem::permissions("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                             std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const std::string locked = (dir.path() / "locked" / "x.bin").string();
  const std::string open = (dir.path() / "x.bin").string();
  // The callback's result tells which check failed: 1 for the locked folder, 2 for the open one.
  // Neither x.bin exists, so the answer has to come from the folder.
  EXPECT_EQ(test::RunAsUnprivileged([&] {
              if (WriteAccessErrorKey(locked) != "error_folder_not_writable") return 1;
              if (!WriteAccessErrorKey(open).empty()) return 2;
              return 0;
            }),
            0);
}

// The expected times grow with the attempt up to a cap. Normally they fit 60 + 20 * (attempt - 1),
// at most 180: attempt 2 gives 80, attempt 7 gives 180. In slow mode they fit 120 + 60 * (attempt
// - 1), at most 300: attempt 3 gives 240, and attempt 4 reaches the cap.
TEST(TransferRules, OptionsPerAttempt) {
  struct Case {
    int attempt;
    bool slow;
    int limit;
    int time;
  };
  const std::vector<Case> cases = {{1, false, 256, 60},  {2, false, 256, 80},  {7, false, 256, 180},
                                   {10, false, 256, 180}, {1, true, 128, 120},  {3, true, 128, 240},
                                   {4, true, 128, 300},   {10, true, 128, 300}};
  for (const auto& c : cases) {
    const TransferOptions o = TransferOptionsForAttempt(c.attempt, c.slow);
    EXPECT_EQ(o.lowSpeedLimit, c.limit) << c.attempt << c.slow;
    EXPECT_EQ(o.lowSpeedTime, c.time) << c.attempt << c.slow;
    EXPECT_EQ(o.timeout, 0);
  }
}

// The path segment "dev" is taken out and whatever follows it is kept. With two of them only the
// last goes, so a/dev/b/dev becomes a/dev/b. The segment must match whole: "devices" is no match,
// and a base without one gives an empty string.
TEST(TransferRules, ProductionBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://p.example/dev", "https://p.example"},
      {"https://p.example/dev/", "https://p.example"},
      {"https://p.example/dev\\", "https://p.example"},
      {"https://p.example/dev/patch", "https://p.example/patch"},
      {"https://p.example/a/dev/b/dev", "https://p.example/a/dev/b"},
      {"https://p.example/devices", ""},
      {"https://p.example/patch", ""}};
  for (const auto& [base, production] : cases) EXPECT_EQ(ProductionBaseUrl(base), production) << base;
}

// Query and fragment are cut off. A URL that is not https, has user information or no host, or
// contains a space or backslash gives an empty string, as does the last row with its 520
// characters.
TEST(TransferRules, ReportUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example/classic/files/a.bin?v=3", "https://cdn.example/classic/files/a.bin"},
      {"https://cdn.example#frag", "https://cdn.example"},
      {"http://cdn.example/a", ""},
      {"https://user@cdn.example/a", ""},
      {"https:///a", ""},
      {"https://cdn.example/a b", ""},
      {"https://cdn.example/a\\b", ""},
      {"https://", ""},
      {"https://cdn.example/" + std::string(500, 'a'), ""}};
  for (const auto& [url, report] : cases) EXPECT_EQ(SanitizeReportUrl(url), report) << url;
}

TEST(TransferRules, FileKeyIsTheDigestPrefix) {
  // SHA-256("abc") begins with these eight bytes.
  EXPECT_EQ(MakeFileKey("abc"), "ba7816bf8f01cfea");
  // Eight bytes at two hexadecimal digits each make 16 characters.
  EXPECT_EQ(MakeFileKey("abc").size(), 16u);
}

TEST(UpdaterDisplay, StatusTextFollowsInstallState) {
  test::ScopedWorkDir dir;
  // The catalog reads its texts from the working directory, so this file has to be there before
  // SetLanguage runs.
  test::WriteFile("languages/en.json",
                  R"({"idle": "Idle", "update_available": "Update available", "error": "Error",
                      "error_disk_full": "Disk full"})");
  LauncherConfig config("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
  config.Load();
  LanguageCatalog catalog;
  catalog.SetLanguage("en");
  ClientUpdater updater("classic", config, &catalog);

  // The state changes after the updater was built, and StatusText must still follow it, so the
  // updater may not keep a copy of the entry from construction.
  config.ModifyClient("classic", [](ClientEntry& e) { e.install_state = kInstallStateInstalled; }, false);
  EXPECT_EQ(updater.StatusText(), "Idle");
  config.ModifyClient("classic", [](ClientEntry& e) { e.install_state = kInstallStateUpdateAvailable; }, false);
  EXPECT_EQ(updater.StatusText(), "Update available");
  // Statuses a run sets (the updater's text is this function's for its own status).
  EXPECT_EQ(StatusText(static_cast<std::int32_t>(UpdaterStatus::STATUS_ERROR), kInstallStateUpdateAvailable, catalog),
            "Error");
  // A status past the last enumerator gives no text at all, unlike StatusName, which says
  // "UNKNOWN".
  EXPECT_EQ(StatusText(8, kInstallStateUpdateAvailable, catalog), "");

  EXPECT_EQ(updater.ErrorText(), "");
  // The updater is given a key, not a text. The words come from the catalog, and without a key
  // ErrorText is empty.
  updater.SetErrorKey("error_disk_full");
  EXPECT_EQ(updater.ErrorText(), "Disk full");
  updater.ClearErrorKey();
  EXPECT_EQ(updater.ErrorText(), "");
  EXPECT_TRUE(updater.ClientSettings().empty());
}

// ---- what a download run shows ----------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Feeds `rate` bytes per second in 100 ms steps from `from` for `length`; returns the last
// reading of the meter.
double Feed(SlidingRate& meter, Clock::time_point& now, std::int64_t& bytes, std::int64_t rate,
            Clock::duration length) {
  // Stays -1 if `length` is zero and no reading is taken.
  double shown = -1;
  for (const auto end = now + length; now < end;) {
    now += 100ms;
    // A step is a tenth of a second, so 1000 bytes per second adds 100 bytes. The division is
    // whole-numbered: rates should be multiples of ten.
    bytes += rate / 10;
    shown = meter.Add(now, bytes);
  }
  return shown;
}

// The rate is that of the last few seconds: right from the first fraction of a second, and
// following a change of speed, where an average over the whole run lags far behind.
TEST(SlidingRate, ShowsTheRecentRateNotTheRunsAverage) {
  // Made-up points in time instead of the real clock give the same readings on every run.
  const Clock::time_point start = Clock::time_point{} + 1h;
  SlidingRate meter(start);
  Clock::time_point now = start;
  std::int64_t bytes = 0;
  EXPECT_LT(meter.Add(start + 100ms, 100), 0) << "too little time to tell";
  // Takes over the sample just added, so that Feed continues the same count. `now` and `bytes` are
  // passed by reference and carry on from one call to the next.
  bytes = 100;
  now = start + 100ms;
  EXPECT_NEAR(Feed(meter, now, bytes, 1000, 300ms), 1000, 1);
  EXPECT_NEAR(Feed(meter, now, bytes, 1000, 10s), 1000, 1);
  // By now 34,400 bytes have passed in 16.4 seconds, an average of about 2,098 per second, while
  // the meter has to show 4,000.
  EXPECT_NEAR(Feed(meter, now, bytes, 4000, 6s), 4000, 1) << "the whole run's average is about 2100";
  // A stall shows as a stall once the window has passed it.
  EXPECT_NEAR(Feed(meter, now, bytes, 0, 5s), 0, 1);
}

// The choice goes by size among the files started and not yet ended: once big.pak ends, b.txt with
// 20 bytes wins over a.txt with 10. With nothing in flight the name is empty.
TEST(ActiveFiles, TheLargestFileInFlightIsShownNotTheLastStarted) {
  ActiveFiles files;
  EXPECT_EQ(files.Largest(), "");
  files.Started("data/big.pak", 500000000);
  files.Started("a.txt", 10);
  files.Started("b.txt", 20);
  EXPECT_EQ(files.Largest(), "data/big.pak");
  files.Ended("data/big.pak");
  EXPECT_EQ(files.Largest(), "b.txt");
  files.Ended("b.txt");
  files.Ended("a.txt");
  EXPECT_EQ(files.Largest(), "");
}

// 1001 bytes at 100 per second take 10.01 seconds and show as 11. Nothing or less than nothing
// remaining gives 0. A rate of zero or below gives -1 for unknown, which covers the negative
// reading SlidingRate gives before it can tell.
TEST(SecondsLeft, RoundsUpAndIsUnknownWithoutARate) {
  const std::vector<std::tuple<std::int64_t, double, std::int64_t>> cases = {
      {1000, 100.0, 10}, {1001, 100.0, 11}, {0, 100.0, 0}, {-5, 100.0, 0}, {1000, 0.0, -1}, {1000, -1.0, -1}};
  for (const auto& [remaining, rate, expected] : cases) {
    EXPECT_EQ(SecondsLeft(remaining, rate), expected) << remaining << " at " << rate;
  }
}

}  // namespace
}  // namespace hv
