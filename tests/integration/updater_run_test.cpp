// Whole updater runs on their worker thread: starting, interrupting, ignoring, joining and
// stopping runs, and how a run ends.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/installed_files.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "update/client_uninstall.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `pred` holds or `timeout` passed.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Accepts the remote debug log uploads.
class UploadSink {
 public:
  UploadSink() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      stages_.push_back(req.get_header_value("X-Halvorn-Stage"));
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~UploadSink() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/debug"; }
  std::vector<std::string> Stages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stages_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> stages_;
};

class UpdaterRun : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "game.exe", .content = "MZ game"},
        {.path = "data/a.pak", .content = RandomBytes(40000, 7)},
        {.path = "data/b.pak", .content = std::string(3000, 'b'), .compressed = true},
    };
    Publish();
    MakeUpdaterWith({});
  }

  // A new updater with `hooks`, set up as every test here expects.
  void MakeUpdaterWith(EngineHooks hooks) {
    MakeUpdater({}, std::move(hooks));
    updater->SetSkipLauncherCheck(true);
  }

  void TearDown() override {
    // The remote debug switch lives in the process-wide store.
    LauncherConfig::Instance().ApplyDeploymentSettings(FallbackDeploymentSettings());
  }

  // Turns the remote debug upload on, to `sink`, for this test (TearDown turns it off).
  static void EnableRemoteDebug(const UploadSink& sink) {
    DeploymentSettings debug = FallbackDeploymentSettings();
    debug.remote_debug_enabled = true;
    debug.remote_debug_log_url = sink.Url();
    LauncherConfig::Instance().ApplyDeploymentSettings(debug);
  }
  void WaitFinished() {
    ASSERT_TRUE(WaitFor([&] { return updater->runFinished(); })) << StatusName(updater->status());
  }
  bool Has(const std::string& line) const { return LogSinceMark().find(line) != std::string::npos; }
  ClientEntry Entry() const { return *config->FindClient(kClient); }
  void SetStartState(int state) {
    config->ModifyClient(kClient, [&](ClientEntry& e) { e.install_state = state; });
  }
  void InstallLocally() {
    for (const auto& f : files) WriteFile(Local(f.path), f.content);
  }
};

TEST_F(UpdaterRun, FreshInstallEndsReadyAndRecordsTheManifestFiles) {
  files.push_back({.path = "./extra.bin", .content = "a path with a '.' segment"});
  Publish();
  WriteFile(Local("saves/slot1.sav"), "the player's");
  updater->Start();
  WaitFinished();
  updater->Stop();

  EXPECT_EQ(ReadFile(Local("data/a.pak")), File("data/a.pak").content);
  const ClientEntry e = Entry();
  EXPECT_EQ(e.install_state, kInstallStateReady);
  EXPECT_EQ(e.version, kVersion);
  EXPECT_GT(e.last_run_check, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], kVersion);
  EXPECT_TRUE(Has("[INFO] updater run start client=classic mode=full threadId="));
  EXPECT_TRUE(Has("[INFO] launcher check skipped in headless mode client=classic\n"));
  EXPECT_TRUE(Has("[INFO] updater phase begin client=classic phase=DownloadQueue fileCount=4\n"));
  EXPECT_TRUE(Has("[INFO] updater run finished client=classic status=READY\n"));
  EXPECT_EQ(ReadFile(Local("extra.bin")), File("./extra.bin").content);

  auto record = LoadInstalledFiles(InstalledFilesPath(kClient), InstallDir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->files, (std::vector<std::string>{"data/a.pak", "data/b.pak", "extra.bin", "game.exe"}));

  // The record is what uninstall goes by: the player's save survives.
  UninstallClient(*config, kClient);
  EXPECT_FALSE(fs::exists(Local("game.exe")));
  EXPECT_FALSE(fs::exists(Local("extra.bin")));
  EXPECT_FALSE(fs::exists(Local("data")));
  EXPECT_EQ(ReadFile(Local("saves/slot1.sav")), "the player's");
}

TEST_F(UpdaterRun, NothingToDownloadGoesStraightToReadyWithTheManifestVersion) {
  InstallLocally();
  SetStartState(kInstallStateInstalled);
  config->ModifyClient(kClient, [](ClientEntry& e) { e.version = "old"; });
  Mark();
  updater->Start();
  WaitFinished();
  updater->Stop();

  EXPECT_EQ(Entry().version, kVersion);
  EXPECT_EQ(Entry().install_state, kInstallStateReady);
  EXPECT_FALSE(Has("phase=DownloadQueue"));
  EXPECT_TRUE(Has("[INFO] updater run finished client=classic status=READY\n"));
  EXPECT_TRUE(server.RequestsFor("/classic/files/game.exe").empty());
}

// The space a run needs is known before its first transfer: every file whole, less what a
// temporary file of an earlier attempt holds, the compressed form beside its inflated
// file, and the 64 MiB margin. One byte short and nothing is fetched.
TEST_F(UpdaterRun, RunThatDoesNotFitEndsBeforeItsFirstTransfer) {
  const std::string& a = File("data/a.pak").content;
  WriteFile(Local("data/a.pak.v1.tmp"), a.substr(0, 10000));
  const std::uint64_t form = RawDeflate(File("data/b.pak").content).size();
  const std::uint64_t required = 67108864 + 7 + (40000 - 10000) + 3000 + form;
  struct Case {
    std::uint64_t available;
    UpdaterStatus status;
  };
  std::uint64_t available = 0;
  std::string askedFor;
  MakeUpdaterWith({.freeSpace = [&](const std::string& path) {
    askedFor = path;
    return available;
  }});
  for (const Case c : {Case{required - 1, UpdaterStatus::STATUS_ERROR}, Case{required, UpdaterStatus::READY}}) {
    SCOPED_TRACE(c.available);
    available = c.available;
    askedFor.clear();
    server.ClearRequests();
    Mark();
    updater->Start();
    WaitFinished();
    EXPECT_EQ(updater->status(), c.status);
    EXPECT_EQ(askedFor, InstallDir());
    const bool refused = c.status == UpdaterStatus::STATUS_ERROR;
    EXPECT_EQ(Has("[ERROR] insufficient disk space for update client=classic path=" + InstallDir() +
                  " required=" + std::to_string(required) + " available=" + std::to_string(c.available) + "\n"),
              refused);
    EXPECT_EQ(updater->ErrorKey(), refused ? "error_disk_full" : "");
    if (refused) {
      for (const auto& request : server.Requests()) EXPECT_EQ(request.path, "/classic/manifest.json");
      // The check's own progress is not shown as the download's.
      EXPECT_EQ(updater->overallProgress(), 0.0);
      EXPECT_EQ(Entry().install_state, kInstallStateNotInstalled);
    } else {
      EXPECT_EQ(server.RequestsFor("/classic/files/data/a.pak").at(0).range, "bytes=10000-");
      EXPECT_EQ(ReadFile(Local("data/a.pak")), a);
    }
    updater->Stop();
  }
}

// Every file below the working folder with its content: what a comparison must not change.
std::map<std::string, std::string> TreeSnapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string rel = fs::relative(item.path(), root).string();
    if (rel != "launcher.log") tree[rel] = ReadFile(item.path());
  }
  return tree;
}

// A comparison reports what an update would fetch, having compared every file, and leaves
// the install, config.json, the hash cache and the preferred mirror as they were, in memory
// too: no obsolete file is deleted and nothing is fetched.
TEST_F(UpdaterRun, ComparisonReportsWhatAnUpdateWouldFetchAndChangesNothing) {
  updater->Start();
  WaitFinished();
  ASSERT_EQ(updater->status(), UpdaterStatus::READY);
  updater->Stop();

  WriteFile(Local("old.dat"), "obsolete");
  files[1].content = RandomBytes(40000, 8);
  files.push_back({.path = "old.dat", .action = "delete"});
  files.push_back({.path = "new.bin", .content = "fresh"});
  nlohmann::json manifest;
  Publish();
  const std::string v2 = "v2";
  manifest = nlohmann::json::parse(ReadFile(server.root() / "classic" / "manifest.json"));
  manifest["manifest_version"] = v2;
  server.PutFile("/classic/manifest.json", manifest.dump());
  // The mirror preference is a day old: a real check would store a new one.
  config->ModifyClient(kClient, [](ClientEntry& e) { e.preferred_patch_base_url_set_at = 1; });
  const ClientEntry before = Entry();
  const auto tree = TreeSnapshot(dir.path());
  server.ClearRequests();

  const UpdateComparison result = updater->CompareWithServer();
  EXPECT_TRUE(result.compared);
  EXPECT_TRUE(result.updateAvailable);
  EXPECT_EQ(result.version, v2);
  EXPECT_EQ(result.fileCount, 2u);
  EXPECT_EQ(result.bytes, 40000 + 5);
  EXPECT_EQ(TreeSnapshot(dir.path()), tree);
  for (const auto& request : server.Requests()) EXPECT_EQ(request.path, "/classic/manifest.json");
  const ClientEntry after = Entry();
  EXPECT_EQ(after.install_state, before.install_state);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.preferred_patch_base_url_set_at, 1);

  // Nothing to fetch: up to date, at the manifest's version.
  files[1].content = File("data/a.pak").content;
  Publish();
  const UpdateComparison same = updater->CompareWithServer();
  EXPECT_TRUE(same.compared);
  EXPECT_FALSE(same.updateAvailable);
  EXPECT_EQ(same.fileCount, 0u);
  EXPECT_EQ(same.version, kVersion);

  server.Stop();
  const UpdateComparison unreachable = updater->CompareWithServer();
  EXPECT_FALSE(unreachable.compared);
  EXPECT_FALSE(unreachable.updateAvailable);
  EXPECT_EQ(TreeSnapshot(dir.path()), tree);
}

TEST_F(UpdaterRun, FailedFileEndsInErrorAndRestoresTheInstallState) {
  UploadSink sink;
  EnableRemoteDebug(sink);
  server.SetFault("/classic/files/data/a.pak", {.status = 500});

  const struct {
    int startState;
    int expected;
  } cases[] = {{kInstallStateNotInstalled, kInstallStateNotInstalled}, {kInstallStateInstalled, kInstallStateUpdateAvailable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startState);
    if (c.startState != kInstallStateNotInstalled) WriteFile(Local("game.exe"), File("game.exe").content);
    SetStartState(c.startState);
    Mark();
    updater->Start();
    WaitFinished();
    EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
    EXPECT_EQ(updater->ErrorKey(), "error_download_failed");
    EXPECT_EQ(Entry().install_state, c.expected);
    EXPECT_TRUE(Has("[WARN] updater run ended with status error client=classic\n"));
    EXPECT_TRUE(Has("[INFO] uploaded remote debug log client=classic stage=run_status_error\n"));
  }
  EXPECT_EQ(sink.Stages(), (std::vector<std::string>{"run_status_error", "run_status_error"}));
  updater->Stop();
}

// An install that fails halfway was still made by the launcher: its record is written
// before the first file lands, so an uninstall afterwards removes what arrived (and the
// partial download) and leaves the folder the player chose, with the player's files.
TEST_F(UpdaterRun, FailedInstallIsRecordedSoUninstallKeepsThePlayersFiles) {
  WriteFile(Local("saves/slot1.sav"), "the player's");
  server.SetFault("/classic/files/data/a.pak", {.dropAfterBytes = 100});
  updater->Start();
  WaitFinished();
  ASSERT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
  updater->Stop();

  auto record = LoadInstalledFiles(InstalledFilesPath(kClient), InstallDir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->files, (std::vector<std::string>{"data/a.pak", "data/b.pak", "game.exe"}));
  const std::string partial = Local("data/a.pak") + "." + kVersion + ".tmp";
  ASSERT_TRUE(fs::exists(partial)) << "the fixture needs the download's own leftover";

  Mark();
  UninstallClient(*config, kClient);
  EXPECT_FALSE(fs::exists(Local("game.exe")));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(Local("data")));
  EXPECT_EQ(ReadFile(Local("saves/slot1.sav")), "the player's");
  EXPECT_FALSE(Has("uninstall removed folder without a file record"));
  EXPECT_TRUE(Has("[INFO] uninstall kept files the launcher did not install client=classic path=" + InstallDir() +
                  " kept=2\n"));
}

TEST_F(UpdaterRun, UnreachableServerDoesNotFetchThePreviousRunsList) {
  server.SetFault("/classic/files/data/a.pak", {.status = 500});
  updater->Start();
  WaitFinished();
  ASSERT_FALSE(updater->downloadList().empty());

  server.SetFault("/classic/manifest.json", {.status = 404});
  server.ClearFault("/classic/files/data/a.pak");
  server.ClearRequests();
  Mark();
  updater->Start();
  WaitFinished();
  updater->Stop();
  EXPECT_TRUE(Has("[ERROR] empty manifest response client=classic\n"));
  EXPECT_TRUE(server.RequestsFor("/classic/files/data/a.pak").empty()) << "a stale list was downloaded";
  EXPECT_FALSE(fs::exists(Local("data/a.pak")));
}

TEST_F(UpdaterRun, ErrorsRaisedInsideTheRunAreCaughtAtItsBoundary) {
  UploadSink sink;
  EnableRemoteDebug(sink);

  const struct {
    std::function<std::int64_t()> clock;
    const char* line;
    const char* stage;
  } cases[] = {
      {[]() -> std::int64_t { throw std::runtime_error("clock unavailable"); },
       "[ERROR] updater run exception client=classic error=clock unavailable\n", "run_exception"},
      {[]() -> std::int64_t { throw 42; }, "[ERROR] updater run exception client=classic error=unknown\n",
       "run_exception_unknown"},
  };
  std::function<std::int64_t()> clock;
  MakeUpdaterWith({.unixNow = [&] { return clock(); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    clock = c.clock;
    Mark();
    updater->Start();
    WaitFinished();
    EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
    EXPECT_TRUE(Has(c.line));
    EXPECT_TRUE(Has(std::string("[INFO] uploaded remote debug log client=classic stage=") + c.stage + "\n"));
  }
  updater->Stop();
}

TEST_F(UpdaterRun, StartDuringCheckOnlyRunInterruptsItAndRunsInFull) {
  server.SetFault("/classic/manifest.json", {.headerDelayMs = Fault::kForever, .count = 1});
  updater->StartCheckOnly();
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  ASSERT_EQ(updater->status(), UpdaterStatus::CHECKING_FILES);
  Mark();

  // The manifest attempt is stopped too, so the window's thread is not held until the
  // attempt's own time limit (5 s).
  const auto before = std::chrono::steady_clock::now();
  updater->Start();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(Has("[INFO] interrupting check-only run before start client=classic status=CHECKING_FILES\n"));
  EXPECT_TRUE(Has("[INFO] interrupted check-only run joined client=classic waitMs="));
  EXPECT_TRUE(Has("[INFO] updater run stopped by the player client=classic after=CheckFiles\n"));
  EXPECT_TRUE(Has("[INFO] updater worker thread started client=classic mode=full\n"));
  WaitFinished();
  updater->Stop();
  EXPECT_EQ(Entry().install_state, kInstallStateReady);
  EXPECT_EQ(ReadFile(Local("game.exe")), File("game.exe").content);
}

// An attempt that failed with a classified key and a later one that succeeded: the run's
// result is READY, and no key of the failed attempt is left for a front end to show.
TEST_F(UpdaterRun, KeyOfAnAttemptThatALaterOneMadeGoodDoesNotOutliveTheRun) {
  // A damaged compressed form on the first attempt only.
  server.SetFault("/classic/files/data/b.pak.gz", {.corrupt = true, .count = 1});
  updater->Start();
  WaitFinished();
  EXPECT_NE(LogMessages().find("[ERROR] extraction failure classified client=classic file=data/b.pak"),
            std::string::npos);
  EXPECT_EQ(updater->status(), UpdaterStatus::READY);
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_EQ(ReadFile(Local("data/b.pak")), File("data/b.pak").content);
}

TEST_F(UpdaterRun, StartDuringDownloadIsIgnored) {
  // Stalls until the run is stopped: the run stays in DOWNLOADING however slow the machine.
  server.SetFault("/classic/files/data/a.pak", {.stallAfterBytes = 1000});
  updater->Start();
  ASSERT_TRUE(WaitFor([&] { return updater->status() == UpdaterStatus::DOWNLOADING; }));
  // The transfer itself is under way (DOWNLOADING comes a little before it on a busy machine).
  ASSERT_TRUE(WaitFor([&] { return !server.RequestsFor("/classic/files/data/a.pak").empty(); }));
  Mark();
  updater->Start();
  updater->StartRepair();
  EXPECT_TRUE(Has("[INFO] updater already running, ignoring start client=classic status=DOWNLOADING checkOnly=false\n"));
  EXPECT_EQ(updater->status(), UpdaterStatus::DOWNLOADING);
  EXPECT_TRUE(updater->forceRepair()) << "a repair asked for while busy stays set for the next run";

  // The stop aborts the stalled transfer; without it the transfer would only end through
  // its 60 s low-speed limit.
  const auto before = std::chrono::steady_clock::now();
  updater->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
  EXPECT_TRUE(Has("[INFO] updater run stopped by the player client=classic after=DownloadQueue\n"));
  EXPECT_TRUE(Has("[INFO] updater stop completed client=classic\n"));
  EXPECT_FALSE(updater->WorkerJoinable());
  // The stop cut the transfer off; nothing failed and nothing was installed before.
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_FALSE(Has("errorKey="));
  EXPECT_TRUE(Has("[INFO] download stopped client=classic file=data/a.pak\n"));
  EXPECT_EQ(Entry().install_state, kInstallStateNotInstalled);
}

// After the downloads the run unpacks the configured options: a phase of its own, which a
// front end can tell from the downloads (no file is transferring any more).
TEST_F(UpdaterRun, ConfiguredOptionsAfterTheDownloadsAreAPhaseOfTheirOwn) {
  ASSERT_TRUE(MakeZip(dir.path() / "borderless.zip", {{"system/borderless.ini", "on"}}));
  files.push_back({"options/borderless.zip", ReadFile(dir.path() / "borderless.zip")});
  manifestExtra = {
      {"options", {{"borderless_on", {{"source", "options/borderless.zip"}, {"extract", "."}}}}},
      {"client_settings",
       {{"classic", nlohmann::json::parse(R"([{"id": "borderless", "type": "toggle", "label_key": "setting_borderless",
                                               "default_bool": true, "enabled_option": "borderless_on",
                                               "disabled_option": ""}])")}}}};
  Publish();
  config->ModifyClient(kClient, [](ClientEntry& e) { e.custom_settings = {{"borderless", true}}; });
  MakeUpdater();
  updater->SetSkipLauncherCheck(true);
  std::atomic<bool> seen{false};
  updater->SetStatusObserver([&] {
    if (updater->applyingOptions()) seen = true;
  });
  updater->Start();
  WaitFinished();
  EXPECT_EQ(updater->status(), UpdaterStatus::READY);
  EXPECT_TRUE(seen.load()) << "the options phase was announced";
  EXPECT_FALSE(updater->applyingOptions());
  EXPECT_EQ(updater->CurrentFile(), "") << "no stale file name after the downloads";
  EXPECT_EQ(ReadFile(Local("system/borderless.ini")), "on");
}

// A front end that sleeps until it is told of a change hears of the run's end: the observer
// is called once more when runFinished() has turned true.
TEST_F(UpdaterRun, StatusObserverHearsTheEndOfTheRun) {
  std::mutex mutex;
  std::condition_variable told;
  bool finished = false;
  updater->SetStatusObserver([&] {
    if (!updater->runFinished()) return;
    std::lock_guard lock(mutex);
    finished = true;
    told.notify_all();
  });
  updater->Start();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(told.wait_for(lock, 60s, [&] { return finished; }));
  lock.unlock();
  updater->Stop();
  updater->SetStatusObserver(nullptr);  // the updater outlives this test's locals
}

TEST_F(UpdaterRun, StartAfterReadyJoinsAndResetsProgress) {
  updater->Start();
  WaitFinished();
  ASSERT_EQ(updater->status(), UpdaterStatus::READY);
  ASSERT_EQ(updater->overallProgress(), 1.0);

  // StartCheckOnly does not touch a finished run.
  Mark();
  updater->StartCheckOnly();
  EXPECT_TRUE(Has("[INFO] skipped check-only start client=classic threadJoinable=true status=READY\n"));

  // The new run's manifest never arrives, so nothing can move its progress meanwhile.
  server.SetFault("/classic/manifest.json", {.headerDelayMs = Fault::kForever, .count = 1});
  updater->Start();
  EXPECT_TRUE(Has("[INFO] joined previous updater thread before start client=classic waitMs="));
  EXPECT_EQ(updater->overallProgress(), 0.0);
  EXPECT_NE(updater->status(), UpdaterStatus::READY);
  updater->Stop();
}

TEST_F(UpdaterRun, StopOnAnIdleUpdaterReturnsAtOnce) {
  Mark();
  updater->Stop();
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
  EXPECT_EQ(LogSinceMark(),
            "[INFO] updater stop requested client=classic threadJoinable=false status=IDLE\n"
            "[INFO] downloader stop requested\n"
            "[INFO] updater stop completed client=classic\n");
  // The stop flag stays until the next start, which clears it.
  EXPECT_TRUE(updater->stopRequested());
  updater->Start();
  WaitFinished();
  EXPECT_EQ(updater->status(), UpdaterStatus::READY);
}

TEST_F(UpdaterRun, CheckOnlyRunFindingUpdatesEndsIdle) {
  InstallLocally();
  WriteFile(Local("data/a.pak"), "changed");
  SetStartState(kInstallStateInstalled);
  config->ModifyClient(kClient, [](ClientEntry& e) { e.version = kVersion; });
  Mark();
  updater->StartCheckOnly();
  WaitFinished();
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
  EXPECT_TRUE(Has("[INFO] updater check-only finished client=classic\n"));
  updater->Stop();
  EXPECT_EQ(Entry().install_state, kInstallStateUpdateAvailable);
  EXPECT_TRUE(Has("[INFO] updater run start client=classic mode=check_only threadId="));
  EXPECT_FALSE(Has("phase=DownloadQueue"));
  EXPECT_EQ(ReadFile(Local("data/a.pak")), "changed");
}

}  // namespace
}  // namespace hv::test
