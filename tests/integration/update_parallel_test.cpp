// How many transfers a download run keeps going at once, seen from the server, and how a
// stop ends a run; how a check spreads its hashing over the verification workers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/update_fixture.h"
#include "system/file_helpers.h"
#include "system/paths.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateParallel : public UpdateFixture {
 public:
  void SetUp() override {
    UpdateFixture::SetUp();
    for (int i = 0; i < 12; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.bin", i);
      files.push_back({.path = name, .content = RandomBytes(48000, 100 + i)});
    }
    // About 300 ms per file, so that the transfers overlap.
    server.SetFault("*", {.bytesPerSecond = 160000});
    Publish();
    MakeUpdater();
    ASSERT_TRUE(updater->UpdateCheck());
    ASSERT_EQ(updater->downloadList().size(), 12u);
    server.ResetMaxConcurrentTransfers();
  }

  // Files other than `except` that a worker has taken on and not finished, read from the
  // log: a worker writes "downloading client file=" right after taking its slot, before its
  // request can reach the server, so this also sees slots the server cannot see yet.
  static int OthersInProgress(const std::string& except) {
    std::map<std::string, int> open;
    std::istringstream lines(LogMessages());
    std::string line;
    const std::string started = "[INFO] downloading client file=", finished = "[INFO] finished client file=";
    while (std::getline(lines, line)) {
      if (line.rfind(started, 0) == 0) {
        ++open[line.substr(started.size(), line.find(' ', started.size()) - started.size())];
      } else if (line.rfind(finished, 0) == 0) {
        --open[line.substr(finished.size())];
      }
    }
    int count = 0;
    for (const auto& [path, n] : open) {
      if (path != except && n > 0) count += n;
    }
    return count;
  }

  // Waits until the condition has held for 150 ms without a break.
  static bool WaitUntilSteady(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!condition()) since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - since >= 150ms) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(UpdateParallel, CleanRunKeepsFiveTransfersGoing) {
  updater->RunDownloadQueue();
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_EQ(server.MaxConcurrentTransfers(), 5);
  for (const auto& f : files) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
}

TEST_F(UpdateParallel, FailedAttemptsLowerTheLimitToTwoThenOne) {
  server.SetFault("/classic/files/f00.bin", {.status = 500, .count = 1});
  server.SetFault("/classic/files/f09.bin", {.status = 500, .count = 1});
  std::atomic<int> calls{0};
  std::atomic<bool> settled1{false}, settled2{false};
  std::atomic<int> maxAfterFirst{-1};
  // Runs in the failing file's back-off, while that file holds its slot.
  onSleep = [&](std::chrono::milliseconds) {
    const int call = ++calls;
    if (call == 1) {
      // The transfers that were already running may finish; after that at most one other
      // file may run beside the failed one.
      settled1 = WaitUntilSteady(
          [&] { return OthersInProgress("f00.bin") <= 1 && server.ActiveTransfers() <= 1; });
      server.ResetMaxConcurrentTransfers();
    } else if (call == 2) {
      maxAfterFirst = server.MaxConcurrentTransfers();
      settled2 = WaitUntilSteady([&] { return OthersInProgress("f09.bin") == 0 && server.ActiveTransfers() == 0; });
      server.ResetMaxConcurrentTransfers();
    }
  };
  updater->RunDownloadQueue();

  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(settled1.load());
  EXPECT_TRUE(settled2.load());
  EXPECT_GE(maxAfterFirst.load(), 1);
  EXPECT_LE(maxAfterFirst.load(), 2);
  EXPECT_LE(server.MaxConcurrentTransfers(), 1);
  EXPECT_EQ(updater->ErrorKey(), "");
  for (const auto& f : files) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[WARN] reducing parallel downloads after first error client=classic file=f00.bin "
                     "failedAttempts=1 parallel=2\n"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN] reducing parallel downloads after repeated errors client=classic file=f09.bin "
                     "failedAttempts=2 parallel=1\n"),
            std::string::npos);
}

TEST_F(UpdateParallel, StopAbortsRunningTransfersAndStartsNoNewFile) {
  server.SetFault("*", {.bytesPerSecond = 8000});  // each file would take six seconds
  std::thread stopper([&] {
    server.WaitForActiveTransfers(5, 10s);
    updater->RequestStopAll();
  });
  const auto started = std::chrono::steady_clock::now();
  updater->RunDownloadQueue();
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();

  EXPECT_LT(took, 4s);
  EXPECT_EQ(server.Requests().size() - 1, 5u);  // the manifest plus the five running files
  EXPECT_NE(CacheFile()["complete"], true);
  EXPECT_EQ(updater->ActiveDownloaderCount(), 0u);
}

// An installed client of many small files and two large ones, checked without the version
// shortcut (the cache is incomplete), so that every file is looked at and the small ones
// hashed.
class CheckWorkers : public UpdateFixture {
 public:
  static constexpr int kSmallFiles = 120;

  void SetUp() override {
    UpdateFixture::SetUp();
    for (int i = 0; i < kSmallFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "data/%02d/s%03d.bin", i % 7, i);
      files.push_back({.path = name, .content = RandomBytes(4096 + i, 500 + i)});
    }
    files.push_back({.path = "large/a.pak", .content = RandomBytes(1048576 + 7, 1)});
    files.push_back({.path = "large/b.pak", .content = RandomBytes(1048576 + 9, 2)});
    files.push_back({.path = "old.dll", .content = "old", .action = "delete"});
    Publish();
    MakeUpdater();
    ASSERT_TRUE(updater->UpdateCheck());
    updater->RunDownloadQueue();
    ASSERT_EQ(updater->ErrorKey(), "");
    config->ModifyClient(kClient, [](ClientEntry& e) {
      e.version = kVersion;
      e.install_state = kInstallStateInstalled;
    });
    auto cache = CacheFile();
    cache["complete"] = false;
    WriteFile(dir.path() / "file_hash_cache" / "classic.json", cache.dump());
  }

  // Same size, other bytes: only a hash tells.
  void Change(const std::string& path) { WriteFile(Local(path), RandomBytes(File(path).content.size(), 9999)); }
};

// The check hashes on several workers at once, and what it decides is what a sequential
// check decides: the same decision lines, and the download list in manifest order.
TEST_F(CheckWorkers, CheckHashesOnTheWorkersAndQueuesInManifestOrder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: one worker";
  std::map<std::string, std::string> expected;  // path -> its decision line
  for (int i : {3, 40, 77, 119}) {
    const std::string path = files[i].path;
    Change(path);
    expected[path] = "decision=queue reason=hash_mismatch localSha256=" +
                     Sha256Hex(RandomBytes(files[i].content.size(), 9999)) +
                     " manifestSha256=" + Sha256Hex(files[i].content);
  }
  fs::remove(Local(files[10].path));
  expected[files[10].path] = "decision=queue reason=missing";
  WriteFile(Local(files[90].path), "short");
  expected[files[90].path] = "decision=queue reason=size_mismatch localSize=5 manifestSize=" +
                             std::to_string(files[90].content.size());
  Change("large/b.pak");
  expected["large/b.pak"] = "decision=queue reason=large_file_hash_mismatch";
  WriteFile(Local("old.dll"), "old");
  expected["old.dll"] = "decision=delete_removed path=" + NormalisedPath(Local("old.dll"));

  // The first hash waits until a second one runs beside it; a check hashing on one thread
  // never gets there.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int mostAtOnce = 0;
  bool first = true;
  EngineHooks hooks;
  hooks.hashFile = [&](const std::string& path) {
    std::unique_lock lock(mutex);
    mostAtOnce = std::max(mostAtOnce, ++running);
    changed.notify_all();
    if (std::exchange(first, false)) changed.wait_for(lock, 20s, [&] { return running >= 2; });
    lock.unlock();
    const std::string digest = ComputeFileSha256(path);
    lock.lock();
    --running;
    return digest;
  };
  MakeUpdater({}, std::move(hooks));

  Mark();
  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_GE(mostAtOnce, 2);
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
  std::vector<std::string> queued;
  for (const auto& f : updater->downloadList()) queued.push_back(f.path);
  std::vector<std::string> inManifestOrder;
  for (const auto& f : files) {
    if (expected.count(f.path) && f.action != "delete") inManifestOrder.push_back(f.path);
  }
  EXPECT_EQ(queued, inManifestOrder);
  const std::string log = LogSinceMark();
  for (const auto& [path, decision] : expected) {
    EXPECT_NE(log.find("[INFO] update check client=classic file=" + path + " " + decision + "\n"), std::string::npos)
        << path << "\n" << log;
  }
  std::size_t decisions = 0;
  for (auto at = log.find("decision="); at != std::string::npos; at = log.find("decision=", at + 1)) ++decisions;
  EXPECT_EQ(decisions, expected.size());
  EXPECT_NE(log.find("[INFO] update check unchanged files client=classic count=" +
                     std::to_string(kSmallFiles + 2 - inManifestOrder.size()) + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Local("old.dll")));
  EXPECT_FALSE(CacheFile()["entries"].contains("large/b.pak"));
  EXPECT_TRUE(CacheFile()["entries"].contains("large/a.pak"));
}

// A stop in the middle of a many-file check ends the workers after the files they hold: no
// error, and the files decided so far stay queued, in manifest order.
TEST_F(CheckWorkers, StopDuringTheCheckEndsTheWorkersWithoutAnError) {
  for (int i = 0; i < kSmallFiles; ++i) Change(files[i].path);
  constexpr int kStopAt = 20;
  std::atomic<int> hashes{0};
  std::atomic<int> afterStop{0};
  EngineHooks hooks;
  hooks.hashFile = [&](const std::string& path) {
    const bool stopped = updater->stopRequested();
    const int n = ++hashes;
    if (stopped) ++afterStop;
    if (n == kStopAt) updater->RequestStopAll();
    return ComputeFileSha256(path);
  };
  MakeUpdater({}, std::move(hooks));

  Mark();
  EXPECT_FALSE(updater->UpdateCheck());
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_NE(updater->status(), UpdaterStatus::STATUS_ERROR);
  // Each other worker may have taken one more file before it saw the stop.
  EXPECT_LE(afterStop.load(), 5);
  EXPECT_LT(hashes.load(), kStopAt + 6);
  const std::vector<ManifestFile> queued = updater->downloadList();
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(hashes.load()));  // every hashed file differs
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < files.size(); ++i) position[files[i].path] = i;
  EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end(), [&](const ManifestFile& a, const ManifestFile& b) {
    return position.at(a.path) < position.at(b.path);
  }));
  EXPECT_EQ(LogSinceMark().find("[ERROR]"), std::string::npos);
}

}  // namespace
}  // namespace hv::test
