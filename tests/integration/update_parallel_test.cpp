// How many transfers a download run keeps going at once, seen from the server, and how a
// stop ends a run.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/update_fixture.h"

namespace hv::test {
namespace {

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

}  // namespace
}  // namespace hv::test
