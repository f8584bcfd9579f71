// The launcher self-update end to end with real processes: a launcher folder holding the
// built halvorn-cli and helper/swapkin and a stand-in `halvorn` (hv_record_args, which
// records that it ran and where), settings.bin with a key from `halvorn-publish keygen`, and
// a test patch server offering a package signed with `halvorn-publish sign-launcher`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvorn/build_config.h"
#include "integration/patch_server.h"
#include "integration/self_update_support.h"
#include "support/test_support.h"
#include "system/single_instance.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using hv::test::ReadFile;
using hv::test::RunProgram;
using hv::test::WriteFile;

// Runs the built halvorn-cli as a separate process and judges it from outside: exit status,
// output, launcher.log, config.json, files in the launcher folder and requests that reached the
// server. Each test or table case sets up its own Deployment, writes settings.bin, publishes a
// version.json and often a package, and then calls Cli(). A run that gets as far as the hand-over
// continues in swapkin after halvorn-cli has exited, so those results have to be waited for. Keys,
// signatures and settings come from the real halvorn-publish tool, so its output format is tested
// along the way.
const std::string kBuilt = HALVORN_LAUNCHER_DIR;
const std::string kPublish = kBuilt + "/halvorn-publish";
const std::string kRemote = "1.0.186.0";
// PutFile and RequestsFor want the leading slash; the relative URL in version.json is the same
// path without it.
const std::string kPackagePath = "/launcher/launcher_update.zip";

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Trims first, so a final newline does not yield an empty last line: "a\nb\n" gives "b". Text
// without a newline comes back whole.
std::string LastLine(const std::string& text) {
  const std::string t = TrimNewline(text);
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// One deployment: launcher folder, publisher key, patch server(s).
class Deployment {
 public:
  // The paths used here are already set, because member initialisers run before this body. Nothing
  // is published yet: the server starts out without a version.json, and package.zip lies only in
  // the work folder until Offer() or a test puts it on the server.
  Deployment() {
    fs::create_directories(launcher / "helper");
    fs::copy_file(kBuilt + "/halvorn-cli", launcher / "halvorn-cli");
    fs::copy_file(kBuilt + "/helper/swapkin", helper);
    fs::copy_file(HV_RECORD_ARGS, launcher / "halvorn");
    publicKey = Keygen("publisher.pem");
    // ASSERT_ macros return from the function and so need one returning void. Constructors and the
    // helpers that return a value use EXPECT_ and carry on after a failure.
    EXPECT_EQ(publicKey.size(), 44u) << publicKey;
    EXPECT_TRUE(hv::test::MakeZip(dir.path() / "package.zip", {{"marker.txt", "installed by swapkin"}}));
    EXPECT_TRUE(server.Start());
  }

  // The private key goes to the named file in the work folder, for Sign() to use later; the public
  // key is what the tool prints.
  std::string Keygen(const std::string& name) {
    auto r = RunProgram(dir.path(), dir.path(), kPublish, {"keygen", "--out", (dir.path() / name).string()});
    EXPECT_EQ(r.rc, 0) << r.err;
    return TrimNewline(r.out);
  }

  // Returns the printed JSON, which serves as a complete version.json. `package` and `key` are
  // file names in the work folder, and the key must have been made by Keygen() before. Tests that
  // pass "x" as the URL take a single field from the result and drop the rest.
  json Sign(const std::string& package, const std::string& url, const std::string& version = kRemote,
            const std::string& key = "publisher.pem") {
    auto r = RunProgram(dir.path(), dir.path(), kPublish,
                        {"sign-launcher", "--key", (dir.path() / key).string(), "--package",
                         (dir.path() / package).string(), "--version", version, "--url", url});
    EXPECT_EQ(r.rc, 0) << r.err;
    return json::parse(r.out);
  }

  // The first mirror becomes patch_url and the others patch_mirror_urls, in order: {a, b, c} gives
  // a and [b, c], a single mirror gives an empty list. An empty `mirrors` makes at(0) throw. The
  // tool reads the JSON on stdin and prints the encoded settings, which are stored unchanged.
  void WriteSettings(const std::vector<std::string>& mirrors, bool withKey = true) {
    json doc = {{"patch_url", mirrors.at(0)}, {"remote_debug_enabled", false}, {"remote_debug_log_url", ""}};
    doc["patch_mirror_urls"] = std::vector<std::string>(mirrors.begin() + 1, mirrors.end());
    if (withKey) doc["update_public_key"] = publicKey;
    auto r = RunProgram(dir.path(), dir.path(), kPublish, {"settings", "encode"}, {}, doc.dump());
    ASSERT_EQ(r.rc, 0) << r.err;
    WriteFile(launcher / "settings.bin", r.out);
  }

  // The usual offer: the signed package at /launcher/launcher_update.zip, a relative URL.
  json Offer() {
    server.PutFile(kPackagePath, ReadFile(dir.path() / "package.zip"));
    // The client joins this relative URL to a mirror's base URL. The document is also returned, so
    // that a test can change it and publish it again.
    json version = Sign("package.zip", "launcher/launcher_update.zip");
    PutVersion(version);
    return version;
  }
  void PutVersion(const json& version) { server.PutFile("/launcher/version.json", version.dump()); }

  hv::test::ProcessResult Cli() {
    return RunProgram(dir.path(), launcher, (launcher / "halvorn-cli").string(), {"self-update"},
                      {{"HV_RECORD_FILE", record.string()}});
  }

  // launcher.log without time stamps.
  std::string Log() const {
    std::istringstream in(ReadFile(launcher / "launcher.log"));
    // The first 20 characters are taken to be the time stamp. Lines of 20 or fewer stay whole, and
    // every line gets its newline back, so tests can match up to the end of a line.
    std::string line, out;
    while (std::getline(in, line)) out += (line.size() > 20 ? line.substr(20) : line) + "\n";
    return out;
  }
  // Throws when the file does not hold valid JSON, which fails the calling test.
  json Config() const { return json::parse(ReadFile(launcher / "config.json")); }

  // Has to stay the first member: the paths below are built from it in declaration order, and it
  // is destroyed last, after the server has stopped.
  hv::test::ScopedWorkDir dir;
  // The spaces in both folder names make the helper command depend on correct quoting.
  fs::path launcher = dir.path() / "Halvorn Games" / "launcher dir";
  fs::path helper = launcher / "helper" / "swapkin";
  // Where halvorn-cli saves its download, as opposed to the publisher's package.zip in the work
  // folder.
  fs::path package = launcher / "launcher_update.zip";
  fs::path record = dir.path() / "halvorn-started.txt";
  std::string publicKey;
  hv::test::PatchServer server;
};

// Lines must appear in this order (others may come between).
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << log;
    // Searching goes on behind the match, so a line listed twice must appear twice. Entries may be
    // parts of lines, which lets callers leave out text that varies.
    at = found + line.size();
  }
}

// A check that ends without a hand-over says how: up to date (0), or the version file
// missing or unreadable (1, with the error line), never a bare status and exit 0.
TEST(SelfUpdate, SaysWhetherTheLauncherIsUpToDateOrTheCheckFailed) {
  struct Case {
    const char* name;
    std::optional<std::string> versionFile;  // nullopt: none on the server
    int rc;
    std::string out;  // stdout, or the start of the last stderr line
  };
  // The first case has no launcher_url, size or signature: with equal versions the check ends
  // before any of them is needed.
  const Case cases[] = {
      {"up to date", json{{"version", hv::LAUNCHER_VERSION}}.dump(), 0,
       std::string("launcher up to date version=") + hv::LAUNCHER_VERSION + "\n"},
      {"no version file", std::nullopt, 1, "error: error_launcher_check_failed: "},
      {"not json", "<html>", 1, "error: error_launcher_check_failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    d.WriteSettings({d.server.BaseUrl()});
    if (c.versionFile) d.server.PutFile("/launcher/version.json", *c.versionFile);
    const auto r = d.Cli();
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (c.rc == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out, "");
      // rfind with position 0 can only match at the start, so this is a prefix test. The detail
      // after the colon is left open.
      EXPECT_EQ(LastLine(r.err).rfind(c.out, 0), 0u) << r.err;
    }
  }
}

TEST(SelfUpdate, DownloadsVerifiesHandsOverAndSwapkinInstallsAndRestarts) {
  Deployment d;
  d.WriteSettings({d.server.BaseUrl()});
  d.Offer();

  const auto r = d.Cli();
  ASSERT_EQ(r.rc, 0) << r.err << d.Log();
  EXPECT_EQ(r.out, "launcher handed over\n");

  // The record is written by the restarted launcher. As swapkin unpacks before it restarts,
  // marker.txt is in place by then, whereas the exit of halvorn-cli alone would prove nothing
  // about it.
  ASSERT_TRUE(hv::test::WaitForFile(d.record, std::chrono::seconds(30))) << ReadFile(d.launcher / "swapkin.log");
  const std::string started = ReadFile(d.record);
  EXPECT_NE(started.find("cwd=" + d.launcher.string() + "\n"), std::string::npos) << started;
  // A count of 1 is the program name alone: the launcher is restarted without arguments.
  EXPECT_NE(started.find("argc=1\n"), std::string::npos) << started;
  EXPECT_EQ(ReadFile(d.launcher / "marker.txt"), "installed by swapkin");
  EXPECT_FALSE(fs::exists(d.package));

  // The helper is told to restart `halvorn`, although it was halvorn-cli that ran the update.
  const std::string exe = (d.launcher / "halvorn").string();
  const std::string pkg = d.package.string();
  const std::string base = d.server.BaseUrl();
  const std::string log = d.Log();
  // The helper command entry stops before its last argument, the process id, which cannot be known
  // beforehand and is read from the log further down. The mirror preference appears twice, once
  // after the version check and once after the download.
  ExpectInOrder(log, {
                         "[INFO] launcher mirror preference updated from version check baseUrl=" + base + "\n",
                         "[INFO] launcher version local=1.0.185.0 remote=1.0.186.0\n",
                         "[INFO] launcher update required url=launcher/launcher_update.zip target=" + pkg + "\n",
                         "[INFO] launcher update candidate url=" + base + kPackagePath + "\n",
                         "[INFO] launcher self-update attempt remote=1.0.186.0 attempt=1\n",
                         "[INFO] launcher mirror preference updated baseUrl=" + base + "\n",
                         "[INFO] launcher update downloaded successfully path=" + pkg + "\n",
                         "[INFO] starting self-update helper\n",
                         "[INFO] self-update current exe=" + exe + "\n",
                         "[INFO] self-update package=" + pkg + "\n",
                         "[INFO] self-update helper path=" + d.helper.string() + "\n",
                         "[INFO] self-update helper command=\"" + d.helper.string() + "\" \"" + exe + "\" \"" + pkg +
                             "\" ",
                         "[INFO] launched self-update helper: " + d.helper.string() + "\n",
                     });
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

  // swapkin waited for the process that started it.
  const std::string commandPrefix = "[INFO] self-update helper command=";
  const std::string commandLine = log.substr(log.find(commandPrefix));
  // Takes the text between the last space of the command line and its newline. For a line ending
  // in " 4242" with the space at p, the newline is at p + 5 and the length is (p + 5) - p - 1 = 4.
  const std::string pid = commandLine.substr(commandLine.rfind(' ', commandLine.find('\n')) + 1,
                                             commandLine.find('\n') - commandLine.rfind(' ', commandLine.find('\n')) - 1);
  std::string swapLog;
  // swapkin writes its last line after the restart, so the record file can exist before the log is
  // complete. Polls for 500 * 20 ms, about 10 s; if the line never comes, the order check below
  // fails and prints the log.
  for (int i = 0; i < 500 && swapLog.find("[INFO] swapkin helper done\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    swapLog = ReadFile(d.launcher / "swapkin.log");
  }
  ExpectInOrder(swapLog, {"[INFO] swapkin helper start\n", "[INFO] oldExe=" + exe + "\n",
                          "[INFO] packageZip=" + pkg + "\n", "[INFO] waitPid=" + pid + "\n",
                          "[INFO] extracting launcher package to " + d.launcher.string() + "\n",
                          "[INFO] launcher package extracted successfully\n", "[INFO] launcher restarted successfully\n",
                          "[INFO] swapkin helper done\n"});

  const json config = d.Config();
  EXPECT_EQ(config["launcher_update_retry_version"], kRemote);
  // Success does not reset the counter. It goes away when a later check finds the launcher up to
  // date.
  EXPECT_EQ(config["launcher_update_retry_count"], 1);
  EXPECT_EQ(config["launcher_preferred_base_url"], base);
}

// Publishes a good offer, spoils one part of it and expects the same refusal every time.
// `downloaded` separates the two stages: a bad key, version, size, hash or signature in
// version.json is refused before the package is requested, while wrong package bytes can only be
// noticed during or after the download.
TEST(SelfUpdate, PackagesThatFailVerificationAreDeletedAndStartNothing) {
  struct Case {
    const char* name;
    // Changes the offer after the good one was published.
    std::function<void(Deployment&, json& version)> spoil;
    bool withKey = true;
    // Only a package whose signed statement holds is downloaded at all.
    bool downloaded = false;
    // What the log must say after "launcher package rejected: "; empty accepts any reason.
    std::string why = "";
  };
  const std::vector<Case> cases = {
      {"no key in settings.bin", [](Deployment&, json&) {}, false},
      {"signed for another version",
       [](Deployment& d, json& v) { v["signature"] = d.Sign("package.zip", "x", "1.0.187.0")["signature"]; }},
      {"size changed", [](Deployment&, json& v) { v["size"] = v["size"].get<std::uint64_t>() + 1; }},
      {"size missing", [](Deployment&, json& v) { v.erase("size"); }},
      {"size not a number", [](Deployment&, json& v) { v["size"] = "310"; }},
      // A release published once, served again to take launchers back to it.
      {"older version replayed",
       [](Deployment& d, json& v) { v = d.Sign("package.zip", "launcher/launcher_update.zip", "1.0.100.0"); }, true,
       false, "signed version 1.0.100.0 is lower than the running 1.0.185.0"},
      {"larger package with the signed statement of the smaller",
       [](Deployment& d, json&) {
         // The extra entry makes the zip larger than the size in the untouched version.json, so it
         // is refused for its size and not for its hash.
         hv::test::MakeZip(d.dir.path() / "other.zip", {{"marker.txt", "installed by swapkin"}, {"extra", "more"}});
         d.server.PutFile(kPackagePath, ReadFile(d.dir.path() / "other.zip"));
       },
       true, true, "the package is larger than its signed size"},
      {"signature by another key",
       [](Deployment& d, json& v) {
         // Package and version are the right ones here; only the signing key differs from the one
         // in settings.bin.
         d.Keygen("intruder.pem");
         v["signature"] = d.Sign("package.zip", "x", kRemote, "intruder.pem")["signature"];
       }},
      {"signature over other bytes",
       [](Deployment& d, json& v) {
         // A genuine signature by the right key, but for another package than the one described by
         // the published size and sha256.
         hv::test::MakeZip(d.dir.path() / "other.zip", {{"marker.txt", "something else"}});
         v["signature"] = d.Sign("other.zip", "x")["signature"];
       }},
      {"sha256 of other bytes",
       [](Deployment& d, json& v) {
         // The reverse of the case above: the hash changes while the signature stays the original
         // one.
         hv::test::MakeZip(d.dir.path() / "other.zip", {{"marker.txt", "something else"}});
         v["sha256"] = d.Sign("other.zip", "x")["sha256"];
       }},
      {"package swapped on the server",
       [](Deployment& d, json&) {
         hv::test::MakeZip(d.dir.path() / "other.zip", {{"marker.txt", "not what was signed"}});
         d.server.PutFile(kPackagePath, ReadFile(d.dir.path() / "other.zip"));
       },
       true, true},
      {"package of the signed size with one byte changed",
       [](Deployment& d, json&) {
         std::string bytes = ReadFile(d.dir.path() / "package.zip");
         // Flips the lowest bit of the middle byte, for example 0x41 to 0x40. The length stays as
         // signed, so the size check passes and only the hash can tell.
         bytes[bytes.size() / 2] ^= 1;
         d.server.PutFile(kPackagePath, bytes);
       },
       true, true, "sha256 mismatch"},
      {"signature missing", [](Deployment&, json& v) { v.erase("signature"); }},
      {"sha256 missing", [](Deployment&, json& v) { v.erase("sha256"); }},
      {"signature not a string", [](Deployment&, json& v) { v["signature"] = 7; }},
      {"signature not base64", [](Deployment&, json& v) { v["signature"] = "%%%%"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    d.WriteSettings({d.server.BaseUrl()}, c.withKey);
    json version = d.Offer();
    c.spoil(d, version);
    // Most cases change only the document in memory, so it has to be published again. Cases that
    // replace the package on the server write it back as it was.
    d.PutVersion(version);

    const auto r = d.Cli();
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("error: error_launcher_update_failed: ", 0), 0u) << r.err;
    const std::string log = d.Log();
    ExpectInOrder(log, {"[INFO] launcher self-update attempt remote=", "[WARN] launcher package rejected: " + c.why,
                        "[ERROR] launcher update signature verification failed\n"});
    // A refusal based on version.json alone must not cause a single request for the package.
    EXPECT_EQ(d.server.RequestsFor(kPackagePath).empty(), !c.downloaded);
    // "updated baseUrl=" is logged only for a download that succeeded. The version check has its
    // own wording, "updated from version check", and may well be in this log.
    EXPECT_EQ(log.find("launcher mirror preference updated baseUrl="), std::string::npos) << log;
    EXPECT_EQ(log.find("downloaded successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("self-update helper"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(d.package));
    EXPECT_FALSE(fs::exists(d.package.string() + ".tmp"));
    // swapkin logs into the launcher folder, so a missing file shows that it never ran.
    EXPECT_FALSE(fs::exists(d.launcher / "swapkin.log"));
    EXPECT_FALSE(fs::exists(d.launcher / "marker.txt"));
    EXPECT_EQ(d.Config()["launcher_update_retry_count"], 1);  // the attempt counts
  }
}

TEST(SelfUpdate, NothingIsDownloadedWhenUpToDateOrOutOfRetries) {
  struct Case {
    const char* name;
    std::string remote;
    std::string line;
    bool retryKept;
  };
  // The running version written another way: one number more or fewer (a missing number
  // counts as 0).
  const std::string local = hv::LAUNCHER_VERSION;
  const std::string longer = local + ".0";
  const std::string shorter = local.ends_with(".0") ? local.substr(0, local.size() - 2) : longer + ".0";
  // The last case shows that the stored retry version is compared by number too: 1.0.186 still
  // counts as the recorded 1.0.186.0.
  const std::vector<Case> cases = {
      {"same version", hv::LAUNCHER_VERSION, "[INFO] launcher already up to date\n", false},
      {"same version, one number fewer", shorter, "[INFO] launcher already up to date\n", false},
      {"same version, one number more", longer, "[INFO] launcher already up to date\n", false},
      {"attempted twice", kRemote, "[WARN] launcher self-update skipped due to retry limit remote=1.0.186.0 retries=2\n",
       true},
      {"attempted twice, now written without its last number", "1.0.186",
       "[WARN] launcher self-update skipped due to retry limit remote=1.0.186 retries=2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    d.WriteSettings({d.server.BaseUrl()});
    // Every case starts with two attempts on record for kRemote. They block an offer of that
    // version and are dropped once the launcher proves to be up to date.
    WriteFile(d.launcher / "config.json",
              json{{"launcher_update_retry_version", kRemote}, {"launcher_update_retry_count", 2}}.dump());
    // The package is really there and properly signed, so a missing request is due to the version
    // or the retry limit and not to a broken offer.
    d.server.PutFile(kPackagePath, ReadFile(d.dir.path() / "package.zip"));
    d.PutVersion(d.Sign("package.zip", "launcher/launcher_update.zip", c.remote));

    const auto r = d.Cli();
    // Out of retries the launcher stays old: that is a failed self-update.
    EXPECT_EQ(r.rc, c.retryKept ? 1 : 0) << r.err;
    if (c.retryKept) {
      EXPECT_EQ(LastLine(r.err).rfind("error: error_launcher_update_failed: ", 0), 0u) << r.err;
    }
    const std::string log = d.Log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("launcher update required"), std::string::npos) << log;
    EXPECT_TRUE(d.server.RequestsFor(kPackagePath).empty());
    EXPECT_FALSE(fs::exists(d.package));
    const json config = d.Config();
    EXPECT_EQ(config.contains("launcher_update_retry_count"), c.retryKept) << config.dump();
    if (c.retryKept) {
      EXPECT_EQ(config["launcher_update_retry_count"], 2);
    }
  }
}

// The attempt is counted before the helper is looked for, so two failed starts use up the limit
// and the third run stops before downloading anything.
TEST(SelfUpdate, MissingHelperCountsEachStartUntilTheRetryLimit) {
  Deployment d;
  d.WriteSettings({d.server.BaseUrl()});
  d.Offer();
  fs::remove(d.helper);
  // A counter left by another version does not count against this one.
  WriteFile(d.launcher / "config.json",
            json{{"launcher_update_retry_version", "1.0.184.0"}, {"launcher_update_retry_count", 2}}.dump());

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto r = d.Cli();
    EXPECT_EQ(r.rc, 1);
    ExpectInOrder(d.Log(), {"[INFO] launcher self-update attempt remote=1.0.186.0 attempt=" + std::to_string(attempt),
                            "[ERROR] self-update helper not found: " + d.helper.string() + "\n",
                            "[ERROR] failed to start self-update helper\n"});
    EXPECT_EQ(d.Config()["launcher_update_retry_count"], attempt);
  }
  // Forgets the requests of the two attempts, so the empty list below speaks for the third run
  // alone.
  d.server.ClearRequests();
  const auto r = d.Cli();
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(d.Log().find("[WARN] launcher self-update skipped due to retry limit remote=1.0.186.0 retries=2\n"),
            std::string::npos);
  EXPECT_TRUE(d.server.RequestsFor(kPackagePath).empty());
  EXPECT_EQ(d.Config()["launcher_update_retry_count"], 2);
}

TEST(SelfUpdate, MirrorsForTheVersionFileAndThePackage) {
  // Helper removed in every case: the mirror steps all happen before the hand-over.
  {
    SCOPED_TRACE("version file from the second mirror, package outside every mirror");
    Deployment d;
    // Started and stopped only to get a URL with a port on which nothing listens, so the first
    // mirror refuses connections.
    hv::test::PatchServer down;
    ASSERT_TRUE(down.Start());
    const std::string downUrl = down.BaseUrl();
    down.Stop();
    hv::test::PatchServer outside;
    ASSERT_TRUE(outside.Start());
    outside.PutFile("/dl/l.zip", ReadFile(d.dir.path() / "package.zip"));
    d.WriteSettings({downUrl, d.server.BaseUrl()});
    d.PutVersion(d.Sign("package.zip", outside.Url("/dl/l.zip")));
    fs::remove(d.helper);

    // The exit status is ignored, as the missing helper makes the run fail after the steps of
    // interest.
    d.Cli();
    const std::string log = d.Log();
    ExpectInOrder(log, {"[INFO] launcher mirror preference updated from version check baseUrl=" + d.server.BaseUrl(),
                        "[INFO] launcher update candidate url=" + outside.Url("/dl/l.zip") + "\n",
                        "[INFO] launcher update downloaded successfully"});
    // An absolute URL outside the mirrors is used as it stands and is not tried on a mirror as
    // well.
    EXPECT_EQ(log.find("launcher update candidate url=http://127.0.0.1:" + std::to_string(d.server.port())),
              std::string::npos)
        << log;
    // Such a download does not touch the mirror preference, so the mirror that answered the
    // version check stays the remembered one.
    EXPECT_EQ(log.find("launcher mirror preference updated baseUrl="), std::string::npos) << log;
    EXPECT_EQ(d.Config()["launcher_preferred_base_url"], d.server.BaseUrl());
  }
  {
    SCOPED_TRACE("absolute URL under the first mirror, which fails, then the second");
    Deployment d;
    // Both servers share one folder but not their faults, so the 404 set below hits the first
    // mirror only. Declared after `d`, this server stops before the shared folder is removed.
    hv::test::PatchServer second(d.server.root());
    ASSERT_TRUE(second.Start());
    d.WriteSettings({d.server.BaseUrl(), second.BaseUrl()});
    d.server.PutFile(kPackagePath, ReadFile(d.dir.path() / "package.zip"));
    // The URL begins with the first mirror's base URL, so the rest of its path can be tried on the
    // second mirror.
    d.PutVersion(d.Sign("package.zip", d.server.Url(kPackagePath)));
    d.server.SetFault(kPackagePath, {.status = 404});
    fs::remove(d.helper);

    d.Cli();
    const std::string log = d.Log();
    ExpectInOrder(log, {"[INFO] launcher update candidate url=" + d.server.Url(kPackagePath) + "\n",
                        "[INFO] launcher update candidate url=" + second.Url(kPackagePath) + "\n",
                        "[INFO] launcher mirror preference updated baseUrl=" + second.BaseUrl() + "\n",
                        "[INFO] launcher update downloaded successfully"});
    EXPECT_EQ(d.Config()["launcher_preferred_base_url"], second.BaseUrl());
  }
  {
    SCOPED_TRACE("remembered mirror asked first");
    Deployment d;
    hv::test::PatchServer second(d.server.root());
    ASSERT_TRUE(second.Start());
    d.WriteSettings({d.server.BaseUrl(), second.BaseUrl()});
    // Offering the running version ends the run after the version check, which is all this case
    // needs.
    d.PutVersion(d.Sign("package.zip", "launcher/launcher_update.zip", hv::LAUNCHER_VERSION));
    // One minute back, because the stamp has whole seconds: a renewed one is then certain to be
    // greater in the last check.
    const auto setAt = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() - 60;
    WriteFile(d.launcher / "config.json",
              json{{"launcher_preferred_base_url", second.BaseUrl()}, {"launcher_preferred_base_url_set_at", setAt}}
                  .dump());

    EXPECT_EQ(d.Cli().rc, 0);
    const std::string log = d.Log();
    ExpectInOrder(log, {"[INFO] using preferred launcher mirror baseUrl=" + second.BaseUrl() + "\n",
                        "[INFO] launcher already up to date\n"});
    EXPECT_TRUE(d.server.RequestsFor("/launcher/version.json").empty());
    EXPECT_EQ(second.RequestsFor("/launcher/version.json").size(), 1u);
    EXPECT_GT(d.Config()["launcher_preferred_base_url_set_at"].get<std::int64_t>(), setAt);
  }
}

// version.json is read up to 64 KiB (65536 bytes): a valid one of exactly that size is read,
// one byte more is cut off, and the check goes on as if no mirror had answered.
TEST(SelfUpdate, VersionFileIsReadUpTo64KiB) {
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    Deployment d;
    d.WriteSettings({d.server.BaseUrl()});
    std::string body = json{{"version", hv::LAUNCHER_VERSION}, {"launcher_url", "launcher/launcher_update.zip"}}.dump();
    // JSON allows white space after the document, so the padding changes only the size and both
    // bodies would parse.
    body += std::string(size - body.size(), ' ');
    d.server.PutFile("/launcher/version.json", body);

    const auto r = d.Cli();
    EXPECT_EQ(r.rc, size == 65536 ? 0 : 1) << r.err;
    const std::string log = d.Log();
    const std::string capLine =
        "[ERROR] download exceeded size cap url=" + d.server.BaseUrl() + "/launcher/version.json maxBytes=65536\n";
    if (size == 65536) {
      EXPECT_NE(log.find("[INFO] launcher already up to date\n"), std::string::npos) << log;
      EXPECT_EQ(log.find(capLine), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(capLine), std::string::npos) << log;
      EXPECT_NE(log.find("[WARN] launcher version check skipped due to empty response\n"), std::string::npos) << log;
      // Without this line no versions were compared, so the valid start of the oversized body was
      // not used.
      EXPECT_EQ(log.find("launcher version local="), std::string::npos) << log;
    }
  }
}

TEST(SelfUpdate, UnusableVersionFileIsOneErrorLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"version\": ", "[ERROR] failed to parse launcher version metadata: [json.exception.parse_error"},
      {"{\"version\": \"1.0.186.0\"} trailing", "[ERROR] failed to parse launcher version metadata: [json.exception.parse_error"},
      {"{\"launcher_url\": \"x\"}", "[ERROR] failed to parse launcher version metadata: [json.exception.out_of_range"},
      {"{\"version\": 186}", "[ERROR] failed to parse launcher version metadata: [json.exception.type_error"},
      {"{\"version\": \"1.0.186.0\"}", "[ERROR] failed to parse launcher version metadata: [json.exception.out_of_range"},
  };
  for (const auto& [body, line] : cases) {
    SCOPED_TRACE(body);
    Deployment d;
    d.WriteSettings({d.server.BaseUrl()});
    d.server.PutFile("/launcher/version.json", body);
    const auto r = d.Cli();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(LastLine(r.err).rfind("error: error_launcher_check_failed: ", 0), 0u) << r.err;
    EXPECT_NE(d.Log().find(line), std::string::npos) << d.Log();
    EXPECT_TRUE(d.server.RequestsFor(kPackagePath).empty());
  }
}

TEST(SelfUpdate, RefusedWhileAnotherLauncherRunsInTheSession) {
  Deployment d;
  d.WriteSettings({d.server.BaseUrl()});
  d.Offer();
  // Known text in the log shows whether the refused run emptied it or added to it.
  WriteFile(d.launcher / "launcher.log", "the running launcher's log\n");
  // The test process itself plays the running launcher and holds the instance while halvorn-cli
  // runs.
  hv::SingleInstance running;
  ASSERT_EQ(running.Acquire(), hv::SingleInstance::Outcome::Owned);

  const auto r = d.Cli();
  EXPECT_EQ(r.rc, 1) << r.err;
  // The message must name the holder, which here is the process id of this test.
  EXPECT_NE(r.err.find("is held by process " + std::to_string(getpid())), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(d.launcher / "launcher.log"), "the running launcher's log\n");
  EXPECT_FALSE(fs::exists(d.launcher / "config.json"));
  // The refusal comes before any network access, so even version.json is not requested.
  EXPECT_TRUE(d.server.Requests().empty());
}

}  // namespace
