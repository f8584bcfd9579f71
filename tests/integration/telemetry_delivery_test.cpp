// Telemetry delivery and the remote debug log upload against real servers on loopback:
// an HTTPS server with a certificate made for the test run, and plain HTTP servers.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <curl/curl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/launcher_config.h"
#include "platform/os.h"
#include "support/test_support.h"
#include "telemetry/remote_debug.h"
#include "telemetry/telemetry_client.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// libcurl's global set-up must run before other threads use the library. googletest calls SetUp
// once ahead of the first test and TearDown after the last, so the init and cleanup calls pair up
// around the whole run.
class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registration happens during static initialization, before the tests are run. googletest takes
// ownership of the pointer, so it must not be deleted here.
const auto* const kCurl = testing::AddGlobalTestEnvironment(new CurlEnvironment);

// An owned copy of one request, kept because httplib's request object does not outlive its
// handler. The arrival time comes from the steady clock, so gaps between requests are unaffected
// by changes to the system time.
struct Received {
  std::string path;
  std::string body;
  httplib::Headers headers;
  Clock::time_point at;

  // An absent header and one with an empty value both come back as an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A loopback server that records every POST and answers through `respond` (index = the
// request's number, from 0). TLS when given a certificate and key.
class RecordingServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&, std::size_t index)>;

  RecordingServer() : server_(std::make_unique<httplib::Server>()) { Init(); }
  // SSLServer derives from Server, so Init() and everything after it is the same for both kinds.
  RecordingServer(const fs::path& cert, const fs::path& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    Init();
  }
  // The listening thread uses members of this object, so it has to be joined before they are
  // destroyed. stop() makes listen_after_bind() return, which lets the join finish.
  ~RecordingServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Takes effect from the next request recorded; a handler already past its copy keeps the old
  // responder. An empty one, such as nullptr, brings back the plain 200 answer.
  void SetResponder(Responder r) {
    std::lock_guard<std::mutex> lock(mutex_);
    respond_ = std::move(r);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    // The count runs from the server's construction, not from this call. Requests that came in
    // earlier count too, and the wait returns at once if there are already enough.
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Init() {
    server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The responder is copied under the lock but called after it is released. One that blocks
      // would otherwise hold mutex_ and stall WaitFor(), Requests() and other handlers.
      Responder respond;
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The size before the push is the request's number, so the first one gets 0. Since
        // recording comes before the answer, WaitFor() can return while the client is still
        // waiting for its response.
        index = requests_.size();
        requests_.push_back({req.path, req.body, req.headers, Clock::now()});
        respond = respond_;
      }
      arrived_.notify_all();
      // Set before the responder runs, so that the responder can replace it with an error or a
      // redirect.
      res.status = 200;
      if (respond) respond(req, res, index);
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // A failed bind gives -1, which the port checks in the tests catch.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that comes before the accept loop runs is lost and the join would hang.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // If the bind failed, is_running() stays false and only the deadline ends this loop.
    while (!server_->is_running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  // Guards requests_ and respond_, which handler threads and the test thread share. It is mutable
  // so that the const Requests() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> requests_;
  Responder respond_;
};

// A self-signed certificate for 127.0.0.1, made with the openssl command in `dir`.
bool MakeCertificate(const fs::path& dir) {
  // The key is left unencrypted by -nodes, so the server can load it without a passphrase. Clients
  // connect to an IP address, which is checked against an IP entry in subjectAltName. Being
  // self-signed, the certificate also serves as the trust anchor handed to the client.
  const std::vector<std::string> args = {
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  return os::RunHiddenAndWait("/usr/bin/openssl", args) == 0 && fs::exists(dir / "cert.pem");
}

// Each test gets a new fixture, with its own directory, certificate and server. The server is held
// by pointer because its certificate files must exist before it can be constructed.
class TelemetryDelivery : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeCertificate(dir_.path()));
    server_ = std::make_unique<RecordingServer>(dir_.path() / "cert.pem", dir_.path() / "key.pem");
    ASSERT_GT(server_->port(), 0);
  }

  TelemetrySettings Settings() const {
    return {server_->Url(TELEMETRY_ENDPOINT_PATH, true), (dir_.path() / "data").string(),
            (dir_.path() / "cert.pem").string()};
  }
  // The first 36 characters are the length of a UUID in text form (32 hex digits and 4 hyphens);
  // anything after them in the file, such as a line end, is cut off.
  std::string InstallId() const {
    return ReadFile(dir_.path() / "data" / "Halvorn" / "launcher-install-id").substr(0, 36);
  }

  // The tag travels as the byte count and arrives as download_bytes, where TagOf() reads it back.
  // That lets a test tell otherwise equal events apart.
  static DownloadIssue Tagged(std::int64_t tag) {
    return DownloadIssue{"failed", "0123456789abcdef", "network", "https://cdn.example.org/f.bin", 28, 0, tag, 3, 5, 5};
  }
  static std::int64_t TagOf(const Received& r) { return nlohmann::json::parse(r.body).at("download_bytes"); }

  ScopedWorkDir dir_;
  std::unique_ptr<RecordingServer> server_;
};

TEST_F(TelemetryDelivery, EventsArriveStampedCompactAndSorted) {
  TelemetryClient client;
  ASSERT_TRUE(client.Start(Settings()));
  client.Track("patch_start", "classic", "install", "", std::nullopt);
  client.Track("download_issue", "interlude", "download", "", Tagged(4096));
  client.Track("patch_start", "salvation", "install", "", std::nullopt);  // dropped: not reported
  ASSERT_TRUE(server_->WaitFor(2, 5s));
  // Leaves time for an unwanted third request to show up before the exact count is checked.
  std::this_thread::sleep_for(300ms);
  client.Stop();

  const std::vector<Received> got = server_->Requests();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> eventIds;
  for (const Received& r : got) {
    EXPECT_EQ(r.path, TELEMETRY_ENDPOINT_PATH);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "HalvornLauncher/activation-telemetry");
    const nlohmann::json body = nlohmann::json::parse(r.body);
    // nlohmann::json keeps object keys sorted and dump() without arguments adds no white space, so
    // the round trip gives the same text only if the body already had that form.
    EXPECT_EQ(body.dump(), r.body);  // compact, keys sorted
    EXPECT_EQ(body.at("install_id"), InstallId());
    EXPECT_EQ(body.at("launcher_version"), "1.0.185.0");
    EXPECT_TRUE(std::regex_match(body.at("occurred_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(IsValidUuidV4(body.at("event_id")));
    eventIds.insert(body.at("event_id"));
  }
  // A set drops duplicates, so two entries mean that the two events carried different ids.
  EXPECT_EQ(eventIds.size(), 2u);
  const nlohmann::json first = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(first.at("event_type"), "patch_start");
  EXPECT_EQ(first.at("client_variant"), "classic");
  EXPECT_EQ(first.at("phase"), "install");
  // The empty error code passed to Track() must leave the key out, not send it empty.
  EXPECT_FALSE(first.contains("error_code"));
  const nlohmann::json second = nlohmann::json::parse(got[1].body);
  EXPECT_EQ(second.at("event_type"), "download_issue");
  EXPECT_EQ(second.at("download_bytes"), 4096);
  EXPECT_EQ(second.at("curl_code"), 28);
}

TEST_F(TelemetryDelivery, FailedDeliveryIsRetriedAfterTwoAndFourSecondsThenDropped) {
  server_->SetResponder([](const httplib::Request&, httplib::Response& res, std::size_t) { res.status = 500; });
  TelemetryClient client;
  ASSERT_TRUE(client.Start(Settings()));
  client.Track("game_launch_attempt", "interlude", "launch", "", std::nullopt);
  // With waits of 2 s and 4 s the tries fall at about 0, 2 and 6 s, inside the 10 s limit.
  ASSERT_TRUE(server_->WaitFor(3, 10s));
  std::this_thread::sleep_for(6s);  // a fourth try would come 6 s after the third at the latest
  client.Stop();

  const std::vector<Received> got = server_->Requests();
  ASSERT_EQ(got.size(), 3u);
  // Equal bodies mean that a retry repeats the first event_id and occurred_at and is not stamped
  // anew.
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(got[2].body, got[0].body);
  const auto firstGap = got[1].at - got[0].at;
  const auto secondGap = got[2].at - got[1].at;
  // Gaps are measured on arrival at the server, so the upper bounds leave about a second for
  // connecting and scheduling, and the lower ones 100 ms of jitter.
  EXPECT_GE(firstGap, 1900ms);
  EXPECT_LE(firstGap, 3000ms);
  EXPECT_GE(secondGap, 3900ms);
  EXPECT_LE(secondGap, 5000ms);
}

TEST_F(TelemetryDelivery, FullQueueDropsItsOldestEvent) {
  // The first request is held open while 65 more events are queued behind it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  server_->SetResponder([&](const httplib::Request&, httplib::Response&, std::size_t index) {
    // Only the first request is held; the later ones return at once with the default 200.
    if (index != 0) return;
    std::unique_lock<std::mutex> lock(m);
    // The time limit frees the handler even if release is never set. All 65 Track() calls below
    // must be done within these 1.5 s, or the queue starts to drain early.
    cv.wait_for(lock, 1500ms, [&] { return release; });
  });
  TelemetryClient client;
  ASSERT_TRUE(client.Start(Settings()));
  client.Track("download_issue", "classic", "download", "", Tagged(1000));
  ASSERT_TRUE(server_->WaitFor(1, 5s));
  // The tags 1 to 65 never equal the held event's 1000. With 64 places behind the request in
  // flight, adding tag 65 pushes out tag 1.
  for (std::int64_t tag = 1; tag <= 65; ++tag) client.Track("download_issue", "classic", "download", "", Tagged(tag));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server_->WaitFor(65, 20s));
  std::this_thread::sleep_for(300ms);
  client.Stop();

  const std::vector<Received> got = server_->Requests();
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(TagOf(got[0]), 1000);
  // The held event is at index 0 and tag 1 is gone, so index 1 carries tag 2 and index 64 carries
  // tag 65.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(TagOf(got[i]), static_cast<std::int64_t>(i) + 1);
}

TEST_F(TelemetryDelivery, StopDuringRetryWaitIsPromptAndSendsNothingMore) {
  server_->SetResponder([](const httplib::Request&, httplib::Response& res, std::size_t) { res.status = 503; });
  TelemetryClient client;
  ASSERT_TRUE(client.Start(Settings()));
  client.Track("patch_ready", "classic", "update", "", std::nullopt);
  ASSERT_TRUE(server_->WaitFor(1, 5s));
  std::this_thread::sleep_for(300ms);  // the failure is booked and the retry waits

  const auto before = Clock::now();
  client.Stop();
  // The first retry wait lasts 2 s, so a Stop() that sat it out would miss this limit.
  EXPECT_LT(Clock::now() - before, 500ms);
  EXPECT_FALSE(client.Started());
  client.Track("patch_ready", "classic", "update", "", std::nullopt);  // off again: dropped

  // What was waiting at the stop is gone for good, also when telemetry starts again.
  server_->SetResponder(nullptr);
  ASSERT_TRUE(client.Start(Settings()));
  // Longer than the 2 s retry wait, so a leftover event would arrive within it. The server now
  // answers 200, and the count must still be the single request from before the stop.
  std::this_thread::sleep_for(3s);
  client.Stop();
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(TelemetryDelivery, OnlyVerifiedHttpsIsEverContacted) {
  RecordingServer plain;
  ASSERT_GT(plain.port(), 0);
  // One responder serves both redirect cases, chosen by path; other paths, /landed among them,
  // keep the default 200.
  server_->SetResponder([&](const httplib::Request& req, httplib::Response& res, std::size_t) {
    if (req.path == "/to-http") res.set_redirect(plain.Url("/landed", false), 302);
    if (req.path == "/to-https") res.set_redirect(server_->Url("/landed", true), 301);
  });
  const std::string cert = (dir_.path() / "cert.pem").string();
  EXPECT_FALSE(PostTelemetryEvent(plain.Url("/direct", false), "{}", cert));
  EXPECT_FALSE(PostTelemetryEvent(server_->Url("/to-http", true), "{}", cert));
  EXPECT_TRUE(plain.Requests().empty());

  // Without the test's certificate the server is not trusted: the handshake fails and no
  // request is made.
  EXPECT_FALSE(PostTelemetryEvent(server_->Url("/untrusted", true), "{}", ""));
  EXPECT_EQ(server_->Requests().size(), 1u);  // only /to-http so far

  // An HTTPS redirect is followed and stays a POST with its body.
  EXPECT_TRUE(PostTelemetryEvent(server_->Url("/to-https", true), R"({"a":1})", cert));
  const std::vector<Received> got = server_->Requests();
  // The three are /to-http, /to-https and /landed. The server records POSTs only, so a redirect
  // followed as a GET would be missing here.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, "/landed");
  EXPECT_EQ(got[2].body, R"({"a":1})");
}

TEST_F(TelemetryDelivery, ClientOnHttpEndpointSendsNothing) {
  RecordingServer plain;
  TelemetryClient client;
  TelemetrySettings settings = Settings();
  settings.endpoint = plain.Url(TELEMETRY_ENDPOINT_PATH, false);
  // Start() accepts a plain HTTP endpoint; the refusal comes at delivery, so the test has to wait
  // through the tries.
  ASSERT_TRUE(client.Start(settings));
  client.Track("launcher_open", "", "", "", std::nullopt);
  std::this_thread::sleep_for(2500ms);  // first try and the 2 s retry
  client.Stop();
  EXPECT_TRUE(plain.Requests().empty());
}

// ---- remote debug log ----------------------------------------------------------------

class RemoteDebugUpload : public testing::Test {
 protected:
  // Starts from the fallback settings so that only the two remote debug values differ.
  // LauncherConfig is a process-wide singleton and nothing here restores it, so a test that
  // depends on these values must set them itself.
  void Configure(bool enabled, const std::string& url) {
    DeploymentSettings settings = FallbackDeploymentSettings();
    settings.remote_debug_enabled = enabled;
    settings.remote_debug_log_url = url;
    LauncherConfig::Instance().ApplyDeploymentSettings(settings);
  }
  ScopedWorkDir dir_;
  RecordingServer server_;
};

TEST_F(RemoteDebugUpload, SendsTheWholeLogByteForByte) {
  std::string binary = "2024-05-17 08:09:10 [INFO] launcher log started\r\n";
  // The explicit length keeps the leading NUL from ending the string. The literal holds 9 bytes,
  // and the tenth is its terminating NUL, so the content has a NUL at both ends of this piece.
  binary += std::string("\0\x01\xff\xfe tail", 10);
  binary += std::string(300000, 'x');
  for (const std::string& content : {binary, std::string()}) {
    WriteFile("launcher.log", content);
    Configure(true, server_.Url("/debug/upload", false));
    // The server outlives both rounds of the loop, so the check is for one more request than
    // before. No wait is needed, because the report call returns only after the upload.
    const std::size_t before = server_.Requests().size();
    ReportRemoteDebugLog("classic", "run_status_error");
    const std::vector<Received> got = server_.Requests();
    ASSERT_EQ(got.size(), before + 1);
    const Received& r = got.back();
    EXPECT_EQ(r.path, "/debug/upload");
    EXPECT_EQ(r.body.size(), content.size());
    // Compared inside EXPECT_TRUE, a mismatch does not print 300000 bytes of log.
    EXPECT_TRUE(r.body == content);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Halvorn-Source"), "classic");
    EXPECT_EQ(r.Header("X-Halvorn-Stage"), "run_status_error");
    // The result line comes after the uploaded copy.
    const std::string log = ReadFile("launcher.log");
    ASSERT_GT(log.size(), content.size());
    EXPECT_EQ(log.substr(0, content.size()), content);
    // The search starts where the uploaded content ended, so it can match only text appended
    // afterwards.
    EXPECT_NE(log.find(" [INFO] uploaded remote debug log client=classic stage=run_status_error\n", content.size()),
              std::string::npos);
  }
}

TEST_F(RemoteDebugUpload, ServerErrorIsLoggedAsWarning) {
  server_.SetResponder([](const httplib::Request&, httplib::Response& res, std::size_t) { res.status = 500; });
  WriteFile("launcher.log", "");
  Configure(true, server_.Url("/debug", false));
  ReportRemoteDebugLog("interlude", "apply_configured_options");
  // Exactly one request: unlike a telemetry event, a failed log upload is not tried again.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(test::LogMessages(), "[WARN] failed to upload remote debug log client=interlude stage=apply_configured_options\n");
}

TEST_F(RemoteDebugUpload, InactiveSendsAndLogsNothing) {
  struct Case {
    bool enabled;
    bool withUrl;
  };
  // Either condition missing is enough to turn the upload off. The log is rewritten in each round,
  // so an added line would show in the comparison.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    WriteFile("launcher.log", "line\n");
    Configure(c.enabled, c.withUrl ? server_.Url("/debug", false) : "");
    ReportRemoteDebugLog("classic", "run_exception");
    EXPECT_EQ(ReadFile("launcher.log"), "line\n") << c.enabled << c.withUrl;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RemoteDebugUpload, RefusedWithoutRequest) {
  // No log file at all.
  EXPECT_FALSE(UploadRemoteDebugLog(server_.Url("/debug", false), "classic", "run_exception"));
  // A log that opens but cannot be read is not sent as an empty one.
  fs::create_directory("launcher.log");
  // On Linux a directory can be opened for reading, but the read itself fails, which gives the
  // case wanted here.
  EXPECT_FALSE(UploadRemoteDebugLog(server_.Url("/debug", false), "classic", "run_exception"));
  fs::remove("launcher.log");
  // Values that would break out of their header line.
  WriteFile("launcher.log", "line\n");
  // Both fields are tried, one with CR LF and the other with a lone LF, since either could end a
  // header line early.
  EXPECT_FALSE(UploadRemoteDebugLog(server_.Url("/debug", false), "classic\r\nX-Injected: 1", "run_exception"));
  EXPECT_FALSE(UploadRemoteDebugLog(server_.Url("/debug", false), "classic", "run\nexception"));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace hv
