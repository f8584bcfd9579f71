/*
 * Checks the telemetry layer from the bottom up: which events are turned into a JSON body, how ids
 * and timestamps are stamped, how the install id lives on disk, and when a client agrees to start.
 * The validation tests begin with one known-good event, change it, and pass it through Build,
 * where an empty string means the event was refused. The install id tests hand a work directory to
 * GetOrCreateInstallId and then inspect the file it leaves behind. The last test goes through
 * process-wide state, so its environment variable and deployment settings must be in place before
 * StartTelemetry is called.
 */
#include <chrono>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "config/launcher_config.h"
#include "support/test_support.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_client.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// Both ids satisfy the version 4 layout the validator asks for: the third group starts with 4 and
// the fourth with 8, 9, a or b. Keep that, and the lower case, when changing them, or the rows
// expected to pass will fail.
const std::string kEventId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInstallId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kTime = "2024-05-17T08:09:10Z";

// Everything BuildEventJson takes, preset to a valid "download_issue".
struct EventInput {
  std::string eventId = kEventId;
  std::string installId = kInstallId;
  std::string type = "download_issue";
  std::string version = "1.0.185.0";
  std::string client = "classic";
  std::string phase = "download";
  std::string error;
  std::string time = kTime;
  // Positional initialisation, so the order must follow the struct: outcome, file key, failure
  // kind, URL, curl code, HTTP status, bytes, attempts, occurrences, total failures. The total of
  // 7 leaves room above the 3 occurrences, which lets a row change one counter without breaking
  // the rule that ties the two together.
  std::optional<DownloadIssue> issue = DownloadIssue{"failed", "0123456789abcdef", "http",
                                                     "https://cdn.example.org/classic/files/system/l2.ini",
                                                     22, 503, 1024, 4, 3, 7};
};

// Returns the body, or an empty string when validation refuses the event. The tests rely on that
// to tell the two outcomes apart.
std::string Build(const EventInput& in) {
  return BuildEventJson(in.eventId, in.installId, in.type, in.version, in.client, in.phase, in.error, in.time,
                        in.issue);
}

// A plain event: no issue record.
EventInput Plain(std::string type, std::string client, std::string phase, std::string error) {
  EventInput in;
  in.type = std::move(type);
  in.client = std::move(client);
  in.phase = std::move(phase);
  in.error = std::move(error);
  // The preset carries an issue record, and a record on another event type is a reason for
  // refusal, so it has to go before the other fields can be judged.
  in.issue.reset();
  return in;
}

// Starts from the valid preset and edits just the issue record, so a refusal can be traced to the
// field the callback touched. Dereferencing is fine here because the preset always holds a record.
EventInput Issue(const std::function<void(DownloadIssue&)>& change) {
  EventInput in;
  change(*in.issue);
  return in;
}

// Like Issue, but the callback gets the whole event, which is needed for ids, time, version and
// client, or to drop the issue record.
EventInput With(const std::function<void(EventInput&)>& change) {
  EventInput in;
  change(in);
  return in;
}

// One table row: the name is printed on failure, and accepted says whether a non-empty body is
// expected.
struct ValidationCase {
  const char* name;
  EventInput input;
  bool accepted;
};

TEST(TelemetryValidation, AcceptsExactlyTheWhitelistedEvents) {
  const std::string longPath(512 - std::string("https://a/").size(), 'p');
  const ValidationCase cases[] = {
      // every row of the event table
      {"launcher_open", Plain("launcher_open", "", "", ""), true},
      {"download start", Plain("client_download_start", "interlude", "download", ""), true},
      {"download issue", EventInput{}, true},
      {"patch start install", Plain("patch_start", "classic", "install", ""), true},
      {"patch start update", Plain("patch_start", "interlude", "update", ""), true},
      {"patch ready repair", Plain("patch_ready", "classic", "repair", ""), true},
      {"patch error check exception", Plain("patch_error", "classic", "check", "updater_exception"), true},
      {"patch error download failed", Plain("patch_error", "interlude", "download", "patch_failed"), true},
      {"patch error configure", Plain("patch_error", "classic", "configure", "configure_failed"), true},
      {"launch attempt", Plain("game_launch_attempt", "classic", "launch", ""), true},
      {"launch error", Plain("game_launch_error", "interlude", "launch", "process_start_failed"), true},

      // combinations the endpoint does not take
      {"launcher_open with phase", Plain("launcher_open", "", "launch", ""), false},
      {"launcher_open with client", Plain("launcher_open", "classic", "", ""), false},
      {"launcher_open with error", Plain("launcher_open", "", "", "patch_failed"), false},
      {"salvation patch start", Plain("patch_start", "salvation", "install", ""), false},
      {"salvation launch", Plain("game_launch_attempt", "salvation", "launch", ""), false},
      {"salvation issue", With([](EventInput& in) { in.client = "salvation"; }), false},
      {"client in upper case", Plain("patch_start", "Classic", "install", ""), false},
      {"no client", Plain("patch_ready", "", "install", ""), false},
      {"patch error phase install", Plain("patch_error", "classic", "install", "patch_failed"), false},
      {"patch error without code", Plain("patch_error", "classic", "check", ""), false},
      {"patch start with code", Plain("patch_start", "classic", "install", "patch_failed"), false},
      {"patch start phase download", Plain("patch_start", "classic", "download", ""), false},
      {"download start phase check", Plain("client_download_start", "classic", "check", ""), false},
      {"launch error wrong code", Plain("game_launch_error", "classic", "launch", "patch_failed"), false},
      {"launch error without code", Plain("game_launch_error", "classic", "launch", ""), false},
      {"launch attempt with code", Plain("game_launch_attempt", "classic", "launch", "process_start_failed"), false},

      // vocabulary
      {"unknown type", Plain("patch_started", "classic", "install", ""), false},
      {"unknown phase", Plain("patch_start", "classic", "uninstall", ""), false},
      {"unknown error code", Plain("patch_error", "classic", "check", "disk_full"), false},
      {"empty type", Plain("", "", "", ""), false},

      // stamps
      {"install id upper case", With([](EventInput& in) { in.installId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; }),
       false},
      {"event id version 1", With([](EventInput& in) { in.eventId = "0f8fad5b-d9cb-169f-a165-70867728950e"; }), false},
      {"event id variant c", With([](EventInput& in) { in.eventId = "0f8fad5b-d9cb-469f-c165-70867728950e"; }), false},
      {"install id without dashes", With([](EventInput& in) { in.installId = "7c9e6679742540de944be07fc1f90ae7"; }),
       false},
      {"install id too long", With([](EventInput& in) { in.installId += "0"; }), false},
      {"empty install id", With([](EventInput& in) { in.installId.clear(); }), false},
      {"empty version", With([](EventInput& in) { in.version.clear(); }), false},
      {"time with space", With([](EventInput& in) { in.time = "2024-05-17 08:09:10Z"; }), false},
      {"time without zone", With([](EventInput& in) { in.time = "2024-05-17T08:09:10"; }), false},
      {"time with fraction", With([](EventInput& in) { in.time = "2024-05-17T08:09:10.5Z"; }), false},
      {"time with letter", With([](EventInput& in) { in.time = "2024-O5-17T08:09:10Z"; }), false},

      // issue record present exactly for download_issue
      {"download issue without issue", With([](EventInput& in) { in.issue.reset(); }), false},
      {"patch start with issue",
       With([](EventInput& in) {
         // Type and phase are changed together because patch_start with install is a valid pair.
         // With the preset's client and no error code, the leftover issue record is the one
         // remaining reason to refuse.
         in.type = "patch_start";
         in.phase = "install";
       }),
       false},

      // issue fields
      {"total failures 5", Issue([](DownloadIssue& i) { i.total_failures = 5; }), true},
      {"total failures 4", Issue([](DownloadIssue& i) { i.total_failures = 4; }), false},
      {"total failures 1001", Issue([](DownloadIssue& i) { i.total_failures = 1001; }), false},
      {"total below occurrences",
       Issue([](DownloadIssue& i) {
         // A total of 5 passes with the preset's 3 occurrences, as an earlier row shows, so this
         // refusal comes from 6 occurrences exceeding the total and not from the lower bound.
         i.occurrences = 6;
         i.total_failures = 5;
       }),
       false},
      {"upper limits",
       Issue([](DownloadIssue& i) {
         // These limits are inclusive, so they can be tested in one accepted row. Occurrences and
         // total failures are both 1000, which also shows that the two may be equal. Neighbouring
         // rows step one past a limit, such as 1000 for the curl code or 13 for attempts.
         i.curl_code = 999;
         i.http_status = 599;
         i.download_bytes = 1'000'000'000'000LL;
         i.attempts = 12;
         i.occurrences = 1000;
         i.total_failures = 1000;
       }),
       true},
      {"curl code 1000", Issue([](DownloadIssue& i) { i.curl_code = 1000; }), false},
      {"negative curl code", Issue([](DownloadIssue& i) { i.curl_code = -1; }), false},
      {"http status 600", Issue([](DownloadIssue& i) { i.http_status = 600; }), false},
      {"bytes over limit", Issue([](DownloadIssue& i) { i.download_bytes = 1'000'000'000'001LL; }), false},
      {"negative bytes", Issue([](DownloadIssue& i) { i.download_bytes = -1; }), false},
      {"attempts 0", Issue([](DownloadIssue& i) { i.attempts = 0; }), false},
      {"attempts 13", Issue([](DownloadIssue& i) { i.attempts = 13; }), false},
      {"occurrences 0", Issue([](DownloadIssue& i) { i.occurrences = 0; }), false},
      {"outcome recovered", Issue([](DownloadIssue& i) { i.outcome = "recovered"; }), true},
      {"outcome empty", Issue([](DownloadIssue& i) { i.outcome.clear(); }), false},
      {"unknown failure kind", Issue([](DownloadIssue& i) { i.failure_kind = "timeout"; }), false},
      {"file key 15 digits", Issue([](DownloadIssue& i) { i.file_key = "0123456789abcde"; }), false},
      {"file key upper case", Issue([](DownloadIssue& i) { i.file_key = "0123456789ABCDEF"; }), false},

      // report URL
      {"url with query", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/f.pak?v=3"; }), false},
      {"url with fragment", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/f.pak#x"; }), false},
      {"url with credentials", Issue([](DownloadIssue& i) { i.url = "https://user:pw@cdn.example.org/f"; }), false},
      {"url with @ in path", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/a@b"; }), true},
      {"url plain http", Issue([](DownloadIssue& i) { i.url = "http://cdn.example.org/f.pak"; }), false},
      {"url without authority", Issue([](DownloadIssue& i) { i.url = "https:///f.pak"; }), false},
      {"url host only", Issue([](DownloadIssue& i) { i.url = "https://a"; }), true},
      {"url too short", Issue([](DownloadIssue& i) { i.url = "https://"; }), false},
      {"url with space", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/a b"; }), false},
      {"url with line feed", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/a\nb"; }), false},
      {"url with backslash", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org\\a"; }), false},
      {"url 512 characters", Issue([&](DownloadIssue& i) { i.url = "https://a/" + longPath; }), true},
      {"url 513 characters", Issue([&](DownloadIssue& i) { i.url = "https://a/" + longPath + "p"; }), false},
      {"url not UTF-8", Issue([](DownloadIssue& i) { i.url = "https://cdn.example.org/\xff"; }), false},
  };
  // Uses EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
  for (const ValidationCase& c : cases) {
    const std::string body = Build(c.input);
    EXPECT_EQ(!body.empty(), c.accepted) << c.name << ": " << body;
    // A refused event has nothing to parse, and parsing an empty string would throw.
    if (body.empty()) continue;
    // Accepted bodies are compact, key-sorted JSON carrying the optional members only
    // when they are set.
    const nlohmann::json parsed = nlohmann::json::parse(body);
    // The library's default object type keeps keys sorted, and dump() without arguments adds no
    // whitespace. Text that survives parse and dump unchanged was therefore already compact and
    // sorted.
    EXPECT_EQ(parsed.dump(), body) << c.name;
    EXPECT_EQ(parsed.contains("client_variant"), !c.input.client.empty()) << c.name;
    EXPECT_EQ(parsed.contains("phase"), !c.input.phase.empty()) << c.name;
    EXPECT_EQ(parsed.contains("error_code"), !c.input.error.empty()) << c.name;
    // file_key stands in for the whole issue record here; the exact text of a full record is
    // compared in the next test.
    EXPECT_EQ(parsed.contains("file_key"), c.input.issue.has_value()) << c.name;
  }
}

// Pins the exact bytes for the smallest event and for a full one. Empty client, phase and error
// are left out altogether instead of being written as empty strings.
TEST(TelemetryValidation, BodiesAreCompactWithSortedKeys) {
  EXPECT_EQ(Build(Plain("launcher_open", "", "", "")),
            R"({"event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_type":"launcher_open",)"
            R"("install_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","launcher_version":"1.0.185.0",)"
            R"("occurred_at":"2024-05-17T08:09:10Z"})");
  EventInput big;
  // One below the accepted limit of 1,000,000,000,000, so the event still passes while a value
  // squeezed through a 32-bit integer would come out different.
  big.issue->download_bytes = 999'999'999'999LL;  // beyond 32 bits
  EXPECT_EQ(Build(big),
            R"({"attempts":4,"client_variant":"classic","curl_code":22,"download_bytes":999999999999,)"
            R"("event_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_type":"download_issue",)"
            R"("failure_kind":"http","file_key":"0123456789abcdef","http_status":503,)"
            R"("install_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","launcher_version":"1.0.185.0",)"
            R"("occurred_at":"2024-05-17T08:09:10Z","occurrences":3,"outcome":"failed","phase":"download",)"
            R"("total_failures":7,"url":"https://cdn.example.org/classic/files/system/l2.ini"})");
}

TEST(TelemetryStamps, UuidsAreFreshVersion4AndTimeIsUtc) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewUuidV4();
    // Stops at the first malformed id, since the remaining iterations would add nothing.
    ASSERT_TRUE(IsValidUuidV4(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave fewer than 2000 entries.
  EXPECT_EQ(seen.size(), 2000u);

  // The same clock as the stamp: time() reads a coarser clock that can lag a second boundary.
  auto gmtimeText = [] {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char buf[32];
    // gmtime returns a pointer to shared static storage, so its result is formatted at once. The
    // text takes 20 characters plus the terminator, well within the buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return std::string(buf);
  };
  // The stamp is taken between two readings, so the test holds even when a second ticks over
  // midway.
  const std::string before = gmtimeText();
  const std::string stamp = UtcTimestamp();
  const std::string after = gmtimeText();
  // Comparing strings works as comparing times because each field has a fixed width, is
  // zero-padded and runs from year to second: "08:09:59Z" sorts before "08:10:00Z".
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

// ---- install id ----------------------------------------------------------------------

fs::path IdFile(const fs::path& dataDir) { return dataDir / "Halvorn" / "launcher-install-id"; }

// Covers the first run, where the id is generated and stored, and the second, where the stored one
// must come back unchanged.
TEST(InstallId, CreatedOnceThenReused) {
  ScopedWorkDir dir;
  const fs::path data = dir.path() / "data" / "deeper";  // missing levels are created
  const std::string id = GetOrCreateInstallId(data.string());
  ASSERT_TRUE(IsValidUuidV4(id)) << id;
  // The file holds the id and one line feed. Code that reads it back has to strip that ending.
  EXPECT_EQ(ReadFile(IdFile(data)), id + "\n");
  EXPECT_EQ(GetOrCreateInstallId(data.string()), id);
  EXPECT_EQ(ReadFile(IdFile(data)), id + "\n");
  // Nothing but the id file is left in the folder.
  std::size_t entries = 0;
  // Counts directory entries so that a temporary file left over from writing the id would be
  // noticed.
  for (const auto& e : fs::directory_iterator(data / "Halvorn")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(InstallId, ExistingFileIsReadAsOneToken) {
  ScopedWorkDir dir;
  // Leading blanks, a Windows line ending and a further line surround the id. Reading stops at the
  // first whitespace after the token, so "extra" has no effect.
  WriteFile(IdFile(dir.path()), "  " + kInstallId + "\r\n\nextra\n");
  EXPECT_EQ(GetOrCreateInstallId(dir.str()), kInstallId);
}

// A present but invalid file is not treated as a missing one: no id is returned and no replacement
// is written.
TEST(InstallId, InvalidFileKeepsTelemetryOffAndIsLeftAlone) {
  const std::string cases[] = {
      "7C9E6679-7425-40DE-944B-E07FC1F90AE7\n",  // upper case
      "7c9e6679-7425-10de-944b-e07fc1f90ae7\n",  // not version 4
      "",                                         // empty
      "garbage\n",
  };
  for (const std::string& content : cases) {
    // A new work directory for each content, so no case sees the file of the one before.
    ScopedWorkDir dir;
    WriteFile(IdFile(dir.path()), content);
    EXPECT_EQ(GetOrCreateInstallId(dir.str()), "") << content;
    EXPECT_EQ(ReadFile(IdFile(dir.path())), content);
  }
}

// An empty folder string yields an empty id, the same result as the other failures.
TEST(InstallId, NoDataFolderMeansNoId) { EXPECT_EQ(GetOrCreateInstallId(""), ""); }

TEST(InstallId, UnreadableFileIsNotReplaced) {
  ScopedWorkDir dir;
  const fs::path data = dir.path() / "data";
  WriteFile(IdFile(data), kInstallId + "\n");
  // The process that makes the call runs without privileges, so it must be granted access to the
  // directory first. Root ignores permission bits and would read the file regardless.
  test::GrantToUnprivileged(dir.path());
  fs::permissions(IdFile(data), fs::perms::none);
  // The lambda reports through its return code: 0 when no id came back, 1 when one did.
  const int rc = test::RunAsUnprivileged([&] {
    // The folder is writable, so a new id could be renamed over the file; it must not be.
    return GetOrCreateInstallId(data.string()).empty() ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  // Reading is allowed again so that the check below can compare the content with what was written
  // at the start.
  fs::permissions(IdFile(data), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(IdFile(data)), kInstallId + "\n");
}

TEST(InstallId, UnwritableFolderMeansNoId) {
  ScopedWorkDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  test::GrantToUnprivileged(dir.path());
  // Leaves read and search permission for everyone but no write permission, so the Halvorn folder
  // cannot be created. This is set after the grant so that these are the final bits.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const int rc = test::RunAsUnprivileged([&] { return GetOrCreateInstallId(data.string()).empty() ? 0 : 1; });
  EXPECT_EQ(rc, 0);
  // The failed attempt leaves no folder behind.
  EXPECT_FALSE(fs::exists(data / "Halvorn"));
}

// ---- client state without a network -----------------------------------------------

TEST(TelemetryClientStart, StaysOffWithoutEndpointOrValidId) {
  ScopedWorkDir dir;
  {
    TelemetryClient client;
    EXPECT_FALSE(client.Start({"", dir.str(), ""}));
    EXPECT_FALSE(client.Started());
    EXPECT_FALSE(fs::exists(IdFile(dir.path())));  // no id is created for nothing
  }
  {
    // The previous block created no id file, so this invalid one is what the second client finds.
    // Its endpoint is filled in, which leaves the id as the reason for staying off.
    WriteFile(IdFile(dir.path()), "7C9E6679-7425-40DE-944B-E07FC1F90AE7\n");
    TelemetryClient client;
    EXPECT_FALSE(client.Start({"https://127.0.0.1:9/x", dir.str(), ""}));
    EXPECT_FALSE(client.Started());
    client.Track("launcher_open", "", "", "", std::nullopt);  // ignored, no thread to take it
    // Stop must also return normally on a client that never started.
    client.Stop();
  }
}

TEST(TelemetryClientStart, ProcessWideStartReadsDeploymentSettingsAndDataFolder) {
  ScopedWorkDir dir;
  // Points the data folder at the work directory, replacing any existing value. An ASSERT, because
  // carrying on after a failure could put the id file in the user's real data folder.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", dir.str().c_str(), 1), 0);
  DeploymentSettings deployment = FallbackDeploymentSettings();
  LauncherConfig::Instance().ApplyDeploymentSettings(deployment);
  // With the fallback settings the start is a no-op: the shared client stays off and no id file
  // appears.
  StartTelemetry();
  EXPECT_FALSE(TelemetryClient::Instance().Started());
  EXPECT_FALSE(fs::exists(IdFile(dir.path())));

  // Port 9 on loopback refuses: events fail quietly in the background.
  deployment.telemetry_base_url = "https://127.0.0.1:9";
  // The new address has to be applied before the next start. That second call also shows that a
  // start which stayed off does not block a later one.
  LauncherConfig::Instance().ApplyDeploymentSettings(deployment);
  StartTelemetry();
  EXPECT_TRUE(TelemetryClient::Instance().Started());
  // The file ends in a line feed, so the first 36 characters, the length of a UUID, are cut out
  // before validation. An empty file gives an empty string and fails the check.
  EXPECT_TRUE(IsValidUuidV4(ReadFile(IdFile(dir.path())).substr(0, 36)));
  TrackEvent("launcher_open", "", "", "");
  // Stopping returns the shared client to the not-started state, so it is not left running when
  // the test ends.
  StopTelemetry();
  EXPECT_FALSE(TelemetryClient::Instance().Started());
}

}  // namespace
}  // namespace hv
