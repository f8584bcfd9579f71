// A small client installed through network and disk faults: each case arranges one fault,
// runs the check and the download run, and checks how the engine came through.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <optional>

#include "integration/update_fixture.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_client.h"
#include "update/transfer/client_download.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class UpdateFaults;

struct FaultCase {
  const char* name;
  std::function<void(UpdateFaults&)> arrange;  // after the default files exist, before publishing
  std::function<void(UpdateFaults&)> check;    // after the download run
  std::string manifestPrefix;                  // "/dev": the client's mirror is a development tree
};

class UpdateFaults : public UpdateFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "a.bin", .content = RandomBytes(65536, 11)},
        {.path = "b.pak", .content = RandomBytes(200000, 12), .compressed = true},
        {.path = "c.bin", .content = RandomBytes(1024, 13)},
    };
  }

 public:
  bool Has(const std::string& text) const { return LogMessages().find(text) != std::string::npos; }
  std::string Url(const std::string& path) const { return server.BaseUrl() + "/classic/files/" + path + "?v=v1"; }
  std::string Form(const std::string& path) const { return RawDeflate(File(path).content); }
  void ExpectInstalled() {
    EXPECT_EQ(updater->status(), UpdaterStatus::DOWNLOADING);
    EXPECT_EQ(updater->ErrorKey(), "");
    for (const auto& f : files) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
    EXPECT_EQ(CacheFile()["complete"], true);
  }
  void ExpectFailed(const std::string& key) {
    EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
    EXPECT_EQ(updater->ErrorKey(), key);
    EXPECT_NE(CacheFile()["complete"], true);
  }
  std::vector<std::string> mirrors;  // non-empty: the configured mirrors instead of the server's base
  std::function<std::uint64_t(const std::string&)> freeSpace;  // set: the updater's free-space seam
  std::vector<std::unique_ptr<PatchServer>> extraServers;  // more mirrors over the same tree
  PatchServer& AddMirror() {
    extraServers.push_back(std::make_unique<PatchServer>(server.root()));
    EXPECT_TRUE(extraServers.back()->Start());
    return *extraServers.back();
  }
  // Two more mirrors in front of the test server. Only the first answers the manifest, so
  // the files are tried on first, second, then the test server.
  std::pair<PatchServer*, PatchServer*> ThreeMirrors() {
    PatchServer& first = AddMirror();
    PatchServer& second = AddMirror();
    second.SetFault("/classic/manifest.json", {.status = 404});
    server.SetFault("/classic/manifest.json", {.status = 404});
    mirrors = {first.BaseUrl(), second.BaseUrl(), server.BaseUrl()};
    return {&first, &second};
  }
  std::string MirrorUrl(std::size_t extra, const std::string& path) const {
    return extraServers.at(extra)->BaseUrl() + "/classic/files/" + path + "?v=v1";
  }
  // The run is stopped once `mirror` has been asked for `path`.
  void StopWhenRequested(PatchServer& mirror, const std::string& path) {
    stopMirror_ = &mirror;
    stopPath_ = path;
  }
  // Starts the stopper arranged above, once the updater exists.
  void StartStopper() {
    if (!stopMirror_) return;
    stopper_ = std::thread([this, u = updater.get()] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (stopMirror_->RequestsFor(stopPath_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      u->RequestStopAll();
    });
  }
  void TearDown() override {
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  PatchServer* stopMirror_ = nullptr;
  std::string stopPath_;
  std::thread stopper_;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<milliseconds> Ms(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

const std::vector<FaultCase> kCases = {
    {"DroppedConnectionResumesCompressedForm",
     [](UpdateFaults& t) {
       t.server.SetFault("/classic/files/b.pak.gz", {.dropAfterBytes = 70000, .count = 1});
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       // A single mirror: its failure is the attempt's, with no fallback warning.
       EXPECT_FALSE(t.Has("[WARN] mirror memory download failed"));
       const auto requests = t.server.RequestsFor("/classic/files/b.pak.gz");
       ASSERT_EQ(requests.size(), 2u);
       EXPECT_EQ(requests[0].range, "");
       EXPECT_EQ(requests[1].range, "bytes=70000-");
       EXPECT_EQ(t.Sleeps(), Ms({750}));
       EXPECT_TRUE(t.Has("[WARN] reducing parallel downloads after first error client=classic file=b.pak "
                         "failedAttempts=1 parallel=2\n"));
       EXPECT_TRUE(t.Has("[WARN] download attempt failed client file=b.pak attempt=1/10\n"));
       EXPECT_TRUE(t.Has("[INFO] retry backoff client file=b.pak waitMs=750\n"));
       EXPECT_TRUE(t.Has("[INFO] transfer options client file=b.pak attempt=2/10 lowSpeedLimit=256 "
                         "lowSpeedTime=80 absoluteTimeout=0\n"));
       EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz.tmp")));
       EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz")));
     }},
    {"DroppedConnectionResumesPlainFile",
     [](UpdateFaults& t) { t.server.SetFault("/classic/files/a.bin", {.dropAfterBytes = 30000, .count = 1}); },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 2u);
       EXPECT_EQ(requests[1].range, "bytes=30000-");
       EXPECT_FALSE(fs::exists(t.Local("a.bin.v1.tmp")));
     }},
    {"StallAfterSomeBytesSwitchesToSlowMode",
     [](UpdateFaults& t) {
       t.server.SetFault("/classic/files/a.bin", {.stallAfterBytes = 100, .stallMs = 8000, .count = 1});
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       EXPECT_EQ(t.Sleeps(), Ms({1500}));
       EXPECT_TRUE(t.Has("[INFO] transfer options client file=a.bin attempt=2/10 lowSpeedLimit=128 "
                         "lowSpeedTime=180 absoluteTimeout=0\n"));
       EXPECT_TRUE(t.Has("[INFO] retry backoff client file=a.bin waitMs=1500\n"));
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 2u);
       EXPECT_EQ(requests[1].range, "bytes=100-");
     }},
    {"NotFoundOnDevelopmentTreeServedFromProduction",
     [](UpdateFaults& t) { t.mirrors = {t.server.BaseUrl() + "/dev"}; },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       EXPECT_TRUE(t.Sleeps().empty());
       EXPECT_EQ(t.server.RequestsFor("/dev/classic/files/a.bin").size(), 1u);
       EXPECT_TRUE(t.Has("[INFO] retrying dev payload from production path after HTTP 404 client=classic "
                         "file=a.bin fallbackUrl=" + t.Url("a.bin") + "\n"));
       EXPECT_TRUE(t.Has("[INFO] retrying dev payload from production path after HTTP 404 client=classic "
                         "file=b.pak fallbackUrl=" + t.Url("b.pak.gz") + "\n"));
       EXPECT_TRUE(t.Has("[INFO] production payload fallback attempt 1/1 url=" + t.Url("b.pak.gz") + "\n"));
     },
     "/dev"},
    {"CompressedFormWalksTheMirrors",
     [](UpdateFaults& t) {
       auto [first, second] = t.ThreeMirrors();
       first->SetFault("/classic/files/b.pak.gz", {.status = 500});
       second->SetFault("/classic/files/b.pak.gz", {.status = 503});
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       EXPECT_TRUE(t.Sleeps().empty());
       const std::string second = t.MirrorUrl(1, "b.pak.gz");
       EXPECT_TRUE(t.Has("[INFO] mirror memory attempt 2/3 url=" + second + "\n"));
       EXPECT_TRUE(t.Has("[WARN] mirror memory download failed attempt=2 url=" + second + "\n"));
       EXPECT_TRUE(t.Has("[INFO] mirror memory attempt 3/3 url=" + t.Url("b.pak.gz") + "\n"));
       EXPECT_EQ(t.server.RequestsFor("/classic/files/b.pak.gz").size(), 1u);
     }},
    {"SlowTimeoutMovesTheCompressedFormsMirrorWalkOn",
     [](UpdateFaults& t) {
       auto [first, second] = t.ThreeMirrors();
       first->SetFault("/classic/files/b.pak.gz", {.status = 500});
       second->SetFault("/classic/files/b.pak.gz", {.stallAfterBytes = 100, .stallMs = 8000, .count = 1});
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       const std::string second = t.MirrorUrl(1, "b.pak.gz");
       EXPECT_TRUE(t.Has("[INFO] slow transfer timeout, moving to the next mirror for memory download url=" +
                         second + "\n"));
       // The last mirror resumes what the stalled one delivered, in the same attempt.
       ASSERT_EQ(t.extraServers[1]->RequestsFor("/classic/files/b.pak.gz").size(), 1u);
       const auto requests = t.server.RequestsFor("/classic/files/b.pak.gz");
       ASSERT_EQ(requests.size(), 1u);
       EXPECT_EQ(requests[0].range, "bytes=100-");
       EXPECT_TRUE(t.Sleeps().empty());
     }},
    {"StopEndsTheCompressedFormsMirrorWalk",
     [](UpdateFaults& t) {
       t.files = {t.files[1]};  // b.pak alone
       auto [first, second] = t.ThreeMirrors();
       first->SetFault("/classic/files/b.pak.gz", {.status = 500});
       second->SetFault("/classic/files/b.pak.gz", {.headerDelayMs = Fault::kForever});
       t.StopWhenRequested(*second, "/classic/files/b.pak.gz");
     },
     [](UpdateFaults& t) {
       const std::string second = t.MirrorUrl(1, "b.pak.gz");
       EXPECT_TRUE(t.Has("[WARN] mirror memory download failed attempt=2 url=" + second + "\n"));
       EXPECT_TRUE(t.Has("[INFO] stopping mirror memory fallback due to stop request url=" + second + "\n"));
       EXPECT_TRUE(t.server.RequestsFor("/classic/files/b.pak.gz").empty());
       // The back-off of the first attempt still runs; no attempt follows it.
       EXPECT_EQ(t.Sleeps(), Ms({750}));
       EXPECT_FALSE(t.Has("attempt=2/10"));
       // A stop is no failure of the file.
       EXPECT_TRUE(t.Has("[INFO] download stopped client=classic file=b.pak\n"));
       EXPECT_FALSE(t.Has("[ERROR] failed to download client file=b.pak\n"));
       EXPECT_NE(t.CacheFile()["complete"], true);
       EXPECT_FALSE(fs::exists(t.Local("b.pak")));
     }},
    {"HashCacheThatCannotBeSaved",
     [](UpdateFaults& t) { WriteFile(t.dir.path() / "file_hash_cache", "a file where the folder belongs"); },
     [](UpdateFaults& t) {
       const std::string warning = "[WARN] unable to save file hash cache client=classic\n";
       // Only the download run had something to save; the files are in place all the same.
       EXPECT_EQ(t.updater->status(), UpdaterStatus::DOWNLOADING);
       EXPECT_EQ(t.updater->ErrorKey(), "");
       for (const auto& f : t.files) EXPECT_EQ(ReadFile(t.Local(f.path)), f.content) << f.path;
       EXPECT_TRUE(t.Has(warning));
       // A later check of the installed client wants to mark its cache complete.
       t.config->ModifyClient(UpdateFixture::kClient, [](ClientEntry& e) { e.install_state = kInstallStateInstalled; });
       t.Mark();
       EXPECT_FALSE(t.updater->UpdateCheck());
       const std::string log = t.LogSinceMark();
       EXPECT_NE(log.find(warning), std::string::npos);
       EXPECT_NE(log.find("[INFO] client ready with no updates client=classic"), std::string::npos);
     }},
    {"CorruptedBytesFailVerificationAndAreRetried",
     [](UpdateFaults& t) {
       t.server.SetFault("/classic/files/a.bin", {.corrupt = true, .count = 1});
       // The failed file must be gone by the time the back-off starts.
       t.onSleep = [&t](milliseconds) { EXPECT_FALSE(fs::exists(t.Local("a.bin"))); };
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       EXPECT_EQ(t.Sleeps(), Ms({750}));
       std::string inverted = t.File("a.bin").content;
       for (auto& c : inverted) c = static_cast<char>(~c);
       EXPECT_TRUE(t.Has("[ERROR] downloaded file verification failed client=classic file=a.bin localSize=65536 "
                         "manifestSize=65536 localSha256=" + Sha256Hex(inverted) +
                         " manifestSha256=" + Sha256Hex(t.File("a.bin").content) + "\n"));
     }},
    {"FileFailingEveryAttemptAbortsTheRun",
     [](UpdateFaults& t) {
       // The largest, so that it holds a slot from the start; more files than workers.
       t.files.insert(t.files.begin(), {.path = "broken.bin", .content = RandomBytes(4096, 39)});
       for (int i = 0; i < 6; ++i) {
         t.files.push_back({.path = "later" + std::to_string(i) + ".bin", .content = RandomBytes(2048, 40 + i)});
       }
       t.server.SetFault("/classic/files/broken.bin", {.status = 500});
       // Every other transfer stays in flight while broken.bin burns its attempts, so the
       // workers that hold the other slots cannot move on to later files whatever the
       // machine's speed; the abort cuts them off.
       for (const auto& f : t.files) {
         if (f.path != "broken.bin") t.server.SetFault("/classic/files/" + f.path, {.headerDelayMs = Fault::kForever});
       }
     },
     [](UpdateFaults& t) {
       t.ExpectFailed("error_download_failed");
       EXPECT_EQ(t.server.RequestsFor("/classic/files/broken.bin").size(), 10u);
       // The stalled workers back off too once they are cut off, so look at broken.bin's own waits.
       for (int attempt = 1; attempt <= 9; ++attempt) {
         EXPECT_TRUE(t.Has("[INFO] retry backoff client file=broken.bin waitMs=" + std::to_string(attempt * 750) + "\n"));
       }
       EXPECT_FALSE(t.Has("[INFO] retry backoff client file=broken.bin waitMs=7500\n"));
       EXPECT_TRUE(t.Has("[WARN] reducing parallel downloads after repeated errors client=classic file=broken.bin "
                         "failedAttempts=2 parallel=1\n"));
       EXPECT_TRUE(t.Has("[ERROR] download failure classified client=classic file=broken.bin curlCode=22 "
                         "responseCode=500 bytes=0 errorKey=error_download_failed\n"));
       EXPECT_TRUE(t.Has("[ERROR] failed to download client file=broken.bin\n"));
       // The limit fell to one while broken.bin held its slot: files behind it never started.
       EXPECT_TRUE(t.server.RequestsFor("/classic/files/later5.bin").empty());
       EXPECT_FALSE(fs::exists(t.Local("later5.bin")));
     }},
    {"TwoFailingFilesKeepTheFirstErrorKey",
     [](UpdateFaults& t) {
       t.server.SetFault("/classic/files/a.bin", {.status = 500});
       t.server.SetFault("/classic/files/c.bin", {.dropAfterBytes = 10});
       // Both failing files must hold a slot before the limit falls to one: list them first,
       // and let a back-off wait until the other one has started.
       std::swap(t.files[1], t.files[2]);
       t.onSleep = [&t](milliseconds) {
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (t.server.RequestsFor("/classic/files/a.bin").empty() ||
                t.server.RequestsFor("/classic/files/c.bin").empty()) {
           if (std::chrono::steady_clock::now() > deadline) break;
           std::this_thread::sleep_for(milliseconds(2));
         }
       };
     },
     [](UpdateFaults& t) {
       const std::string log = LogMessages();
       const auto classified = log.find("[ERROR] download failure classified client=classic");
       ASSERT_NE(classified, std::string::npos);
       EXPECT_EQ(log.find("[ERROR] download failure classified", classified + 1), std::string::npos);
       const bool aFirst = log.find("file=a.bin curlCode=22", classified) == classified + 51;
       const std::string key = aFirst ? "error_download_failed" : "error_download_connection";
       const std::string other = aFirst ? "c.bin" : "a.bin";
       t.ExpectFailed(key);
       EXPECT_TRUE(t.Has("[ERROR] preserving classified extraction/write error client=classic file=" + other +
                         " errorKey=" + key + "\n"));
       EXPECT_TRUE(t.Has("[ERROR] failed to download client file=" + other + "\n"));
     }},
    {"ServerIgnoringRangesRestartsFromZero",
     [](UpdateFaults& t) {
       WriteFile(t.Local("a.bin.v1.tmp"), std::string(1000, 'x'));  // left by an earlier run
       t.server.SetFault("/classic/files/a.bin", {.ignoreRange = true});
     },
     [](UpdateFaults& t) {
       t.ExpectInstalled();
       EXPECT_TRUE(t.Sleeps().empty());
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 2u);
       EXPECT_EQ(requests[0].range, "bytes=1000-");
       EXPECT_EQ(requests[1].range, "");
     }},
    {"FolderThatCannotBeCreated",
     [](UpdateFaults& t) {
       t.files.push_back({.path = "sub/x.bin", .content = "x"});
       WriteFile(t.Local("sub"), "a file where the folder belongs");
     },
     [](UpdateFaults& t) {
       t.ExpectFailed("error_folder_not_writable");
       EXPECT_TRUE(t.Has("[ERROR] failed to create directory client=classic path=" + t.Local("sub") + "\n"));
       EXPECT_TRUE(t.server.RequestsFor("/classic/files/sub/x.bin").empty());
     }},
    {"TooLittleDiskSpaceForInflate",
     [](UpdateFaults& t) {
       fs::create_directories(t.InstallDir());
       const auto free = GetFreeDiskSpace(t.InstallDir());
       ASSERT_GT(free, 0u);
       for (auto& f : t.files) {
         if (f.path == "b.pak") f.sizeOverride = static_cast<std::int64_t>(free);  // no room for it plus the margin
       }
       // The run began with room to spare; the disk filled up while it worked.
       t.freeSpace = [](const std::string&) { return UINT64_MAX; };
     },
     [](UpdateFaults& t) {
       t.ExpectFailed("error_disk_full");
       // The disk would refuse the next attempt too: the file ends after the first.
       EXPECT_EQ(t.Sleeps().size(), 0u);
       EXPECT_TRUE(t.Has("[ERROR] extraction failure classified client=classic file=b.pak errorKey=error_disk_full\n"));
       EXPECT_TRUE(t.Has("[ERROR] preserving classified extraction/write error client=classic file=b.pak "
                         "errorKey=error_disk_full\n"));
       EXPECT_FALSE(fs::exists(t.Local("b.pak")));
       EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz")));
       EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz.tmp")));
     }},
};

TEST_P(UpdateFaults, Run) {
  const FaultCase& c = GetParam();
  c.arrange(*this);
  if (HasFatalFailure()) return;
  Publish(c.manifestPrefix, "");
  // Short low-speed windows so that stalls end in about a second; the logged values stay.
  MakeUpdater(mirrors, {.adjustTransfer =
                            [](const TransferOptions& o) {
                              TransferOptions fast = o;
                              fast.lowSpeedTime = 1;
                              return fast;
                            },
                        .freeSpace = freeSpace});
  StartStopper();
  ASSERT_TRUE(updater->UpdateCheck());
  updater->RunDownloadQueue();
  c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- trouble reports of a download run -------------------------------------------------

// The telemetry endpoint: HTTPS on loopback with a certificate made for the test. Records
// every event it is sent, in arrival order.
class TelemetryEndpoint {
 public:
  explicit TelemetryEndpoint(const fs::path& dir) : dir_(dir) {
    const std::vector<std::string> args = {
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1"};
    if (os::RunHiddenAndWait("/usr/bin/openssl", args) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server_->Post(TELEMETRY_ENDPOINT_PATH, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      }
      arrived_.notify_all();
      res.status = 200;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the join would hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ~TelemetryEndpoint() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return server_ && port_ > 0 && server_->is_running(); }
  TelemetrySettings Settings() const {
    return {"https://127.0.0.1:" + std::to_string(port_) + TELEMETRY_ENDPOINT_PATH, (dir_ / "data").string(),
            (dir_ / "cert.pem").string()};
  }
  // The events received up to and including the first of type `last`; empty on time-out.
  std::vector<nlohmann::json> EventsUntil(const std::string& last) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto upTo = [&]() -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].is_object() && events_[i].value("event_type", "") == last) return i + 1;
      }
      return std::nullopt;
    };
    if (!arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return upTo().has_value(); })) return {};
    return {events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(*upTo())};
  }

 private:
  fs::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> events_;
};

struct IssueCase {
  const char* name;
  int refusingMirrors;  // https mirrors that refuse connections, tried first
  bool servingMirror;   // then the test server, which delivers the file
  std::optional<nlohmann::json> expected;  // the issue fields of the one report; none: no report
};

void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }

class DownloadIssueReports : public UpdateFixture, public ::testing::WithParamInterface<IssueCase> {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {{.path = "a.bin", .content = RandomBytes(4096, 21)}};
    Publish();
    MakeUpdater();
    endpoint_ = std::make_unique<TelemetryEndpoint>(dir.path());
    ASSERT_TRUE(endpoint_->Running());
    ASSERT_TRUE(TelemetryClient::Instance().Start(endpoint_->Settings()));
    // Nothing listens on a stopped server's port; reports only carry https URLs.
    refusing_.Start();
    refusing_.Stop();
  }
  void TearDown() override {
    TelemetryClient::Instance().Stop();
    // The endpoint's threads are joined before any other server or folder goes away.
    endpoint_.reset();
  }

  std::string RefusingBase() const { return "https://127.0.0.1:" + std::to_string(refusing_.port()); }

  std::unique_ptr<TelemetryEndpoint> endpoint_;
  PatchServer refusing_;
};

const std::vector<IssueCase> kIssueCases = {
    {"FourFailuresBeforeSuccessStayUnreported", 4, true, std::nullopt},
    {"FiveFailuresBeforeSuccessAreReported", 5, true,
     nlohmann::json{{"outcome", "recovered"}, {"attempts", 1}, {"occurrences", 5}, {"total_failures", 5}}},
    {"FileThatNeverArrivesIsReportedAsFailed", 1, false,
     nlohmann::json{{"outcome", "failed"}, {"attempts", 10}, {"occurrences", 10}, {"total_failures", 10}}},
};

TEST_P(DownloadIssueReports, Run) {
  const IssueCase& c = GetParam();
  ASSERT_TRUE(updater->UpdateCheck());
  UpdatePlan plan = updater->LastPlan();
  plan.mirrorOrder.assign(static_cast<std::size_t>(c.refusingMirrors), RefusingBase());
  if (c.servingMirror) plan.mirrorOrder.push_back(server.BaseUrl());
  updater->RunDownloadQueue(plan);
  EXPECT_EQ(updater->status(), c.servingMirror ? UpdaterStatus::DOWNLOADING : UpdaterStatus::STATUS_ERROR);

  // Events go out in the order they were queued: whatever the run reported arrives before this.
  TrackEvent("patch_ready", kClient, "install", "");
  const std::vector<nlohmann::json> events = endpoint_->EventsUntil("patch_ready");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().at("event_type"), "client_download_start");
  std::vector<nlohmann::json> reports;
  for (const auto& e : events) {
    if (e.at("event_type") == "download_issue") reports.push_back(e);
  }
  if (!c.expected) {
    EXPECT_TRUE(reports.empty());
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json& report = reports.front();
  for (const auto& [key, value] : c.expected->items()) EXPECT_EQ(report.at(key), value) << key;
  EXPECT_EQ(report.at("client_variant"), kClient);
  EXPECT_EQ(report.at("phase"), "download");
  EXPECT_EQ(report.at("failure_kind"), "network");
  EXPECT_EQ(report.at("curl_code"), 7);
  EXPECT_EQ(report.at("http_status"), 0);
  EXPECT_EQ(report.at("url"), RefusingBase() + "/classic/files/a.bin");
  EXPECT_EQ(report.at("file_key"), MakeFileKey("a.bin"));
}

INSTANTIATE_TEST_SUITE_P(Reports, DownloadIssueReports, ::testing::ValuesIn(kIssueCases),
                         [](const ::testing::TestParamInfo<IssueCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv::test
