// Downloader against a real HTTP server on loopback.

#include "net/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "integration/patch_server.h"
#include "net/bandwidth_limit.h"
#include "support/test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::LogMessages;
using test::ReadFile;
using test::WriteFile;

// Runs a Downloader against a local PatchServer whose faults are set per path, then checks the
// call's return value, the Last* values, the files on disk, the requests the server recorded and
// the log text. A test sets up partial files and faults first, makes a call, and reads the Last*
// values before the next call on that Downloader replaces them. The fixture supplies the server,
// the working folder and a Downloader, while tests that leave a stop request behind or use threads
// make their own. The budget tests also change a limit shared by the whole process, which is reset
// after them.
const CurlGlobalScope kCurl;

using test::RandomBytes;

// Uses the steady clock, so a change of the system time cannot upset the time bounds. The cast
// drops fractions: 1299.9 ms counts as 1299 and fails a lower bound of 1300.
std::int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Plain substring search, so the "?" in the URLs needs no escaping. Needles that span two log
// lines also check that the lines are adjacent and in order.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Members are built in declaration order and destroyed in reverse: the work folder exists before
// the server and the Downloader, and outlives both. Keep that order, as the tests use relative
// paths throughout.
class DownloaderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override {
    server.PutFile(kPath, kData);
    server.PutFile("/c/manifest.json", kText);
    ASSERT_TRUE(server.Start());
  }
  // The query string is part of what the log lines must show, but the server finds files, faults
  // and recorded requests by path alone, which is why the tests look them up with kPath.
  std::string FileUrl() const { return server.Url(kPath) + "?v=1"; }

  static constexpr const char* kPath = "/c/files/data.bin";
  // 204800 bytes. With random content, a resume that joins at the wrong offset or keeps stale
  // bytes shows up in the comparison, which a repeating pattern might hide.
  const std::string kData = RandomBytes(200 * 1024, 7);
  const std::string kText = R"({"version":"3"})";
  test::ScopedWorkDir work;
  test::PatchServer server;
  Downloader dl;
};

// Starts from a valid prefix of 50000 bytes and expects one request for the other 154800. The byte
// count and the progress values must cover that rest only, not the full 204800.
TEST_F(DownloaderTest, ResumesPartialTempFileAndCountsOnlyTheNewPart) {
  const std::size_t have = 50000;
  const std::string target = "out/sub/data.bin";  // folders do not exist yet
  // An empty temporary path in the call below means target plus ".tmp", so these bytes are what
  // the Downloader finds and continues from.
  WriteFile(target + ".tmp", kData.substr(0, have));

  // Sent in two bursts so that progress is also seen mid-transfer.
  server.SetFault(kPath, {.bytesPerSecond = 1'000'000});
  double maxNow = 0, lastNow = 0, lastTotal = 0;
  bool midway = false, orderOk = true;
  // The callback only records what it sees and the checks follow after the call. Values are
  // relative to the resumed part, so both numbers are expected to end at 154800.
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), target, "",
                              [&](double now, double total) {
                                maxNow = std::max(maxNow, now);
                                lastNow = now;
                                lastTotal = total;
                                // The guard on total skips reports made while the expected size is
                                // still 0; for those, a comparison would say nothing about the
                                // argument order.
                                if (total > 0 && now > total) orderOk = false;  // (received, expected)
                                if (now > 0 && now < total) midway = true;
                              },
                              {}));
  EXPECT_TRUE(orderOk);
  EXPECT_TRUE(midway);

  EXPECT_EQ(ReadFile(target), kData);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  const auto reqs = server.RequestsFor(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=50000-");
  EXPECT_EQ(reqs[0].userAgent, "GameLauncher/1.0");
  // Progress arrives as double, and 154800 has an exact double value, so the plain equality checks
  // below are sound.
  const double rest = static_cast<double>(kData.size() - have);
  EXPECT_EQ(dl.LastBytes(), static_cast<std::int64_t>(kData.size() - have));
  EXPECT_EQ(dl.LastCurlCode(), 0);
  // 206 shows that the server honoured the range; a 200 would mean the whole body had been sent.
  EXPECT_EQ(dl.LastHttpStatus(), 206);
  EXPECT_EQ(maxNow, rest);
  EXPECT_EQ(lastNow, rest);
  EXPECT_EQ(lastTotal, rest);
  const std::string log = LogMessages();
  EXPECT_TRUE(Contains(log, "[INFO] DownloadFile url=" + FileUrl() + " target=" + target + "\n")) << log;
  EXPECT_TRUE(Contains(log, "[INFO] download completed: " + target + "\n")) << log;
}

// One handle serves every transfer of a Downloader: the resume offset of one file must not
// carry over into the transfers that follow it.
TEST_F(DownloaderTest, LaterTransfersOnTheSameHandleAskForTheWholeBody) {
  // The first transfer has to be a resumed one, otherwise there would be no offset on the handle
  // that could leak into the next three.
  WriteFile("first.bin.tmp", kData.substr(0, 1234));
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), "first.bin", "", {}, {}));
  ASSERT_EQ(server.RequestsFor(kPath).at(0).range, "bytes=1234-");

  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(dl.DownloadToMemory(FileUrl(), buffer, {}, {}));
  EXPECT_EQ(buffer.size(), kData.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200 KiB of binary data twice.
  EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == kData);
  EXPECT_TRUE(dl.DownloadString(FileUrl(), {}) == kData);
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), "second.bin", "", {}, {}));
  EXPECT_TRUE(ReadFile("second.bin") == kData);

  const auto reqs = server.RequestsFor(kPath);
  ASSERT_EQ(reqs.size(), 4u);
  // Request 0 is the resumed one and is left out. An empty range means that the request carried no
  // Range header.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].range, "") << "request " << i;
}

// The first call loses its connection after 1000 bytes and must leave exactly those in the
// temporary file, with no target. The second call then asks for the rest from offset 1000.
TEST_F(DownloaderTest, BrokenTransferKeepsPartialFileWhichTheNextCallResumes) {
  server.SetFault(kPath, {.dropAfterBytes = 1000});
  const std::string target = "data.bin";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), target, {}, {}));  // default temporary path
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStderr(), "\nCurl error: "));
  EXPECT_EQ(dl.LastCurlCode(), 18);  // partial file
  EXPECT_EQ(dl.LastHttpStatus(), 200);
  // LastBytes reports what arrived even though the call failed, and the number matches the length
  // of the partial file checked below.
  EXPECT_EQ(dl.LastBytes(), 1000);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ReadFile("data.bin.tmp"), kData.substr(0, 1000));
  EXPECT_TRUE(Contains(LogMessages(), "[ERROR] download failed url=" + FileUrl() + " curl=") &&
              Contains(LogMessages(), " http=200 bytes=1000 ip=127.0.0.1\n"))
      << LogMessages();

  server.ClearFaults();
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), target, "", {}, {}));
  EXPECT_EQ(ReadFile(target), kData);
  EXPECT_EQ(server.RequestsFor(kPath).back().range, "bytes=1000-");
  // 203800 bytes: the first 1000 came with the earlier call and are not counted again.
  EXPECT_EQ(dl.LastBytes(), static_cast<std::int64_t>(kData.size() - 1000));

  // An explicit temporary path is used instead of the default one.
  server.SetFault(kPath, {.dropAfterBytes = 10});
  // The "parts" folder does not exist yet, so the call has to create the parent of the temporary
  // path as well as that of the target.
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "other.bin", "parts/other.part", {}, {}));
  EXPECT_EQ(ReadFile("parts/other.part"), kData.substr(0, 10));
  EXPECT_FALSE(fs::exists("other.bin.tmp"));
}

// Covers two answers that make a partial file useless. In both, the Downloader must drop the old
// bytes and ask again without a range, within the same call.
TEST_F(DownloaderTest, ResumeTheServerCannotServeStartsOverOnce) {
  struct Case {
    const char* name;
    std::string partial;
    bool ignoreRange;
  };
  // Both partial files hold bytes unrelated to kData, so any that survive the restart break the
  // content check. The second is 204850 bytes long, which puts its offset 50 bytes past the end of
  // the resource.
  const Case cases[] = {
      // 200 with the whole body to a range request (libcurl: 33).
      {"range ignored", RandomBytes(3000, 1), true},
      // A stale partial file longer than the resource: 416.
      {"range not satisfiable", RandomBytes(kData.size() + 50, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count below is per case, so the requests of the previous case have to go first.
    server.ClearRequests();
    if (c.ignoreRange) {
      server.SetFault(kPath, {.ignoreRange = true});
    } else {
      server.ClearFaults();
    }
    WriteFile("data.bin.tmp", c.partial);
    ASSERT_TRUE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, {}));
    EXPECT_EQ(ReadFile("data.bin"), kData);
    EXPECT_FALSE(fs::exists("data.bin.tmp"));
    const auto reqs = server.RequestsFor(kPath);
    // One request with the range and one without. A third would mean that the restart had
    // repeated.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=" + std::to_string(c.partial.size()) + "-");
    EXPECT_EQ(reqs[1].range, "");
    EXPECT_TRUE(Contains(LogMessages(), "[WARN] server ignored resume range, restarting download url=" + FileUrl() +
                                            "\n"));
  }
}

TEST_F(DownloaderTest, RestartHappensOnlyOnceWhenTheServerKeepsFailing) {
  // The restarted transfer breaks too: the call fails and keeps what the restart got.
  server.SetFault(kPath, {.dropAfterBytes = 100, .ignoreRange = true});
  WriteFile("data.bin.tmp", RandomBytes(500, 3));
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, {}));
  // The resume attempt and its single restart. Without a bound on restarts, a server that ignores
  // ranges and drops connections could keep the call going.
  EXPECT_EQ(server.RequestsFor(kPath).size(), 2u);
  // Exactly 100 bytes: the 500 stale ones were cut off before the restart wrote anything, so the
  // next call can resume from a true prefix.
  EXPECT_EQ(ReadFile("data.bin.tmp"), kData.substr(0, 100));
}

TEST_F(DownloaderTest, HttpErrorsFailWithStatusAndWriteNoErrorPage) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    server.SetFault(kPath, {.status = status});
    // Removes the temporary file that the previous status left behind, so that each round starts
    // clean. Removing a missing file is not an error.
    fs::remove("data.bin.tmp");
    EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, {}));
    // 22 is libcurl's code for an HTTP error status. It is the same for 404 and 500, so the status
    // itself has to come from LastHttpStatus.
    EXPECT_EQ(dl.LastCurlCode(), 22);
    EXPECT_EQ(dl.LastHttpStatus(), status);
    // An error page stored here would be taken for the start of the file by the next call, which
    // would then resume behind it.
    EXPECT_EQ(ReadFile("data.bin.tmp"), "");
    EXPECT_FALSE(fs::exists("data.bin"));

    // Filled beforehand to show that a failed call empties the caller's buffer instead of leaving
    // old bytes that look like a result.
    std::vector<std::uint8_t> buffer{1, 2, 3};
    EXPECT_FALSE(dl.DownloadToMemory(FileUrl(), buffer, {}, {}));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(dl.LastHttpStatus(), status);

    // Faults belong to a path, so the manifest needs its own; the one set on kPath does not reach
    // it.
    server.SetFault("/c/manifest.json", {.status = status});
    EXPECT_EQ(dl.DownloadString(server.Url("/c/manifest.json"), {}), "");
    EXPECT_EQ(dl.LastCurlCode(), 22);
    EXPECT_EQ(dl.LastHttpStatus(), status);
    EXPECT_FALSE(dl.IsSlowTransferTimeout());
  }
  const std::string log = LogMessages();
  EXPECT_TRUE(Contains(log, "[ERROR] memory download failed url=" + FileUrl() + " curl=")) << log;
  EXPECT_TRUE(Contains(log, "[ERROR] string download failed url=" + server.Url("/c/manifest.json") + " curl="))
      << log;
}

// Sends the same short body plainly, gzip encoded and through a redirect, and expects the string,
// memory and file calls to deliver the same decoded text for all three.
TEST_F(DownloaderTest, BodiesArriveThroughRedirectsAndCompression) {
  server.PutFile("/c/moved.json", kText);
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"plain", {}},
      {"gzip", {.gzip = true}},
      {"redirect", {.redirectTo = "/c/moved.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFault("/c/manifest.json", c.fault);
    EXPECT_EQ(dl.DownloadString(server.Url("/c/manifest.json?probe=5"), {}), kText);
    // In the redirect case this is the status of the final answer, not that of the redirect.
    EXPECT_EQ(dl.LastHttpStatus(), 200);
    std::vector<std::uint8_t> buffer;
    ASSERT_TRUE(dl.DownloadToMemory(server.Url("/c/manifest.json"), buffer, {}, {}));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), kText);
    ASSERT_TRUE(dl.DownloadFile(server.Url("/c/manifest.json"), "m.json", {}, {}));
    EXPECT_EQ(ReadFile("m.json"), kText);
  }
  EXPECT_TRUE(Contains(LogMessages(), "[INFO] DownloadString success bytes=" + std::to_string(kText.size()) + "\n"));
}

TEST_F(DownloaderTest, LocalFailuresReportAndNeverReachTheServer) {
  WriteFile("blocker", "a file where a folder should be");
  fs::create_directories("tempdir");
  struct Case {
    std::string target, temp, line;
  };
  // Each row gets one step further than the one before: the target's folder, then the temporary
  // file's folder, then opening the temporary file. "blocker" is a regular file, so no folder can
  // be made of it, and "tempdir" is a folder, so it cannot be opened for writing.
  const Case cases[] = {
      {"blocker/data.bin", "", "[ERROR] failed to create download directory: blocker\n"},
      {"data.bin", "blocker/data.tmp", "[ERROR] failed to create temp download directory: blocker\n"},
      {"data.bin", "tempdir", "[ERROR] failed to open temp file for download: tempdir\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(dl.DownloadFile(FileUrl(), c.target, c.temp, {}, {}));
    EXPECT_TRUE(Contains(LogMessages(), c.line)) << LogMessages();
  }
  // Local paths have to be checked before any connection is made, so a transfer that could not be
  // stored costs no traffic.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloaderTest, FailedRenameKeepsTheCompleteTempFile) {
  // A folder where the file should go cannot be replaced by the download.
  fs::create_directories("data.bin/inside");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, {}));
  const std::string err = testing::internal::GetCapturedStderr();
  // The transfer itself succeeded, so libcurl reports 0. A caller that looked only at this code
  // would miss the failure, which shows in the return value.
  EXPECT_EQ(dl.LastCurlCode(), 0);
  // The whole body stays in the temporary file, so the downloaded data is not lost along with the
  // rename.
  EXPECT_EQ(ReadFile("data.bin.tmp"), kData);
  EXPECT_TRUE(fs::is_directory("data.bin/inside"));
  const std::string log = LogMessages();
  EXPECT_TRUE(Contains(log, "[ERROR] failed to rename downloaded file: ")) << log;
  EXPECT_FALSE(Contains(log, "download completed")) << log;
  EXPECT_TRUE(Contains(err, "\nFailed to rename file: ")) << err;
}

TEST_F(DownloaderTest, ReadOnlyFolderAndTargetAreMadeWritableAndReplaced) {
  // The old target and its folder are read-only for their owner; the download still has to
  // land (the permission bits do not bind root, hence the unprivileged child).
  fs::create_directories("game");
  WriteFile("game/data.bin", "old");
  test::GrantToUnprivileged(work.path());
  fs::permissions("game/data.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Without write permission on the folder no entry in it can be created or renamed, whatever the
  // mode of the file. Both modes therefore have to be changed for the download to land.
  fs::permissions("game", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string url = FileUrl();
  // The child makes its own Downloader instead of using the fixture's, and reports through its
  // exit code, 0 for success.
  const int rc = test::RunAsUnprivileged([&] {
    Downloader d;
    return d.DownloadFile(url, "game/data.bin", "", {}, {}) ? 0 : 1;
  });
  // Gives the owner full access again, whatever mode the download left, because removing the files
  // in a folder needs write permission on that folder.
  fs::permissions("game", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(rc, 0) << LogMessages();
  EXPECT_EQ(ReadFile("game/data.bin"), kData);
  EXPECT_FALSE(fs::exists("game/data.bin.tmp"));
}

// A stop request stays set across calls: all three kinds of transfer fail with libcurl's 42,
// aborted by callback, until it is cleared. After that the same object downloads normally.
TEST_F(DownloaderTest, StopBeforeTransferFailsEveryCallUntilCleared) {
  dl.RequestStop();
  EXPECT_TRUE(dl.StopRequested());
  std::vector<std::uint8_t> buffer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", {}, {}));
  EXPECT_EQ(dl.LastCurlCode(), 42);
  EXPECT_FALSE(dl.DownloadToMemory(FileUrl(), buffer, {}, {}));
  EXPECT_EQ(dl.LastCurlCode(), 42);
  EXPECT_EQ(dl.DownloadString(server.Url("/c/manifest.json"), {}), "");
  EXPECT_EQ(dl.LastCurlCode(), 42);
  EXPECT_LT(MsSince(start), 1000);

  const std::string log = LogMessages();
  EXPECT_TRUE(Contains(log, "[INFO] downloader stop requested\n"));
  // The needle spans two lines, so the abort warning has to come directly before the general
  // failure line.
  EXPECT_TRUE(Contains(log, "[WARN] file download aborted by stop request url=" + FileUrl() +
                                " target=data.bin bytes=0\n[ERROR] download failed url=" + FileUrl()))
      << log;
  EXPECT_TRUE(Contains(log, "[WARN] memory download aborted by stop request url=" + FileUrl() + " bytes=0\n"));
  EXPECT_TRUE(Contains(log, "[WARN] string download aborted by stop request url=" + server.Url("/c/manifest.json") +
                                " bytes=0\n"));

  // Returns whether a request was pending: true the first time, false once there is nothing left
  // to clear.
  EXPECT_TRUE(dl.ClearStopRequest());
  EXPECT_FALSE(dl.ClearStopRequest());
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), "data.bin", {}, {}));
  EXPECT_EQ(ReadFile("data.bin"), kData);
}

TEST_F(DownloaderTest, StopFromAnotherThreadAbortsARunningTransferQuickly) {
  struct Case {
    const char* name;
    Fault fault;
    bool file;
  };
  // The first row stops a transfer that has data, the second one that has not even received
  // headers. A stop noticed only when bytes arrive would hang in both.
  const Case cases[] = {
      {"file stalled mid-body", {.stallAfterBytes = 4096}, true},
      {"string stalled before headers", {.headerDelayMs = Fault::kForever}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Downloader per case, since the stop request of the previous one would end the next
    // transfer before it began.
    Downloader d;
    server.ClearRequests();
    server.SetFault(kPath, c.fault);
    // Starts as true, so the check below passes only if the worker really stored a failure.
    std::atomic<bool> ok{true};
    std::thread worker([&] {
      ok = c.file ? d.DownloadFile(FileUrl(), "stopped.bin", {}, {}) : !d.DownloadString(FileUrl(), {}).empty();
    });
    EXPECT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
    // The request has arrived, but the body may not have. The pause lets the 4096 bytes come in
    // and the stall begin, which the byte count below depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    d.RequestStop();
    // Joining comes before any look at the Last* values, because the worker's call writes them on
    // its own thread.
    worker.join();
    EXPECT_LT(MsSince(start), 1500);
    EXPECT_FALSE(ok);
    EXPECT_EQ(d.LastCurlCode(), 42);
    if (c.file) {
      EXPECT_EQ(d.LastBytes(), 4096);
      EXPECT_EQ(ReadFile("stopped.bin.tmp"), kData.substr(0, 4096));  // kept for a later resume
      EXPECT_TRUE(Contains(LogMessages(), "[WARN] file download aborted by stop request url=" + FileUrl() +
                                              " target=stopped.bin bytes=4096\n"));
    }
  }
}

// Three timeouts that libcurl reports with the same code, 28. Only one that had an answer and at
// least one byte counts as a slow transfer.
TEST_F(DownloaderTest, SlowTransferTimeoutNeedsAnAnswerAndData) {
  struct Case {
    const char* name;
    Fault fault;
    TransferOptions options;
    int status;
    bool slow;
  };
  // The option values are the low-speed limit, the low-speed time and the overall timeout. The
  // first two rows require 1000 bytes per second over one second; the last relies on a timeout of
  // one second alone.
  const Case cases[] = {
      {"data then too slow", {.stallAfterBytes = 10}, {1000, 1, 0}, 200, true},
      {"headers but no byte", {.stallAfterBytes = 0}, {1000, 1, 0}, 200, false},
      {"no answer at all", {.headerDelayMs = Fault::kForever}, {0, 0, 1}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFault(kPath, c.fault);
    std::vector<std::uint8_t> buffer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dl.DownloadToMemory(FileUrl(), buffer, {}, c.options));
    EXPECT_LT(MsSince(start), 4000);
    EXPECT_EQ(dl.LastCurlCode(), 28);
    EXPECT_EQ(dl.LastHttpStatus(), c.status);
    EXPECT_EQ(dl.IsSlowTransferTimeout(), c.slow);
    EXPECT_EQ(buffer.size(), static_cast<std::size_t>(dl.LastBytes()));  // what arrived stays
  }
}

// A server may send more than the caller can use: an endless body, a body longer than it
// said, or a small gzip stream that decodes to gigabytes. Each transfer stops at its cap,
// counted in decoded bytes, and keeps nothing of a file that went over it.
TEST_F(DownloaderTest, BodiesOverTheCapFailAsIntegrityErrors) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"endless body", {.generatedBytes = Fault::kEndless}},
      {"declared length over the cap", {.generatedBytes = 4 * 1024 * 1024}},
      {"gzip bomb", {.gzipBombBytes = Fault::kEndless}},
      {"real file, gzip encoded", {.gzip = true}},
  };
  // 204799, one byte less than the real file, so even an honest transfer of it goes over by the
  // smallest possible amount.
  const std::int64_t cap = static_cast<std::int64_t>(kData.size()) - 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFault(kPath, c.fault);
    TransferOptions options;
    options.maxBytes = cap;
    const std::string capLine = "[ERROR] download exceeded size cap url=" + FileUrl() + " maxBytes=" +
                                std::to_string(cap) + "\n";

    // The cap line is the same text in each case, so an old log could satisfy the checks of a
    // later one.
    fs::remove("launcher.log");
    EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, options));
    // libcurl's 23 only says that the sink refused data, and a full disk gives the same code.
    // LastFailure is what tells the two apart.
    EXPECT_EQ(dl.LastFailure(), TransferFailure::Integrity);
    EXPECT_EQ(dl.LastCurlCode(), 23);  // ended by the sink
    // Unlike a broken connection, going over the cap leaves no partial file, so a later call
    // cannot resume from rejected data.
    EXPECT_FALSE(fs::exists("data.bin.tmp"));
    EXPECT_FALSE(fs::exists("data.bin"));
    EXPECT_TRUE(Contains(LogMessages(), capLine + "[ERROR] download failed url=" + FileUrl())) << LogMessages();

    std::vector<std::uint8_t> buffer;
    EXPECT_FALSE(dl.DownloadToMemory(FileUrl(), buffer, {}, options));
    EXPECT_EQ(dl.LastFailure(), TransferFailure::Integrity);
    EXPECT_LE(static_cast<std::int64_t>(buffer.size()), cap);
    EXPECT_TRUE(Contains(LogMessages(), capLine + "[ERROR] memory download failed url=" + FileUrl()));

    StringTransferOptions text{.maxBytes = cap};
    EXPECT_EQ(dl.DownloadString(FileUrl(), text), "");
    EXPECT_EQ(dl.LastFailure(), TransferFailure::Integrity);
    EXPECT_TRUE(Contains(LogMessages(), capLine + "[ERROR] string download failed url=" + FileUrl()));
  }

  // Exactly the cap is fine.
  server.ClearFaults();
  // The cap is inclusive: 204800 bytes pass with a cap of 204800.
  TransferOptions exact;
  exact.maxBytes = static_cast<std::int64_t>(kData.size());
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, exact));
  EXPECT_EQ(dl.LastFailure(), TransferFailure::None);
  EXPECT_EQ(ReadFile("data.bin"), kData);
  EXPECT_TRUE(dl.DownloadString(FileUrl(), {.maxBytes = exact.maxBytes}) == kData);
}

// The cap of a resumed file is on the whole file, not on the part still missing.
TEST_F(DownloaderTest, ResumedFileCapCountsWhatIsAlreadyThere) {
  const std::size_t have = 100000;
  TransferOptions options;
  // 100000 bytes on disk plus 104800 still missing make 204800, one over the cap of 204799.
  options.maxBytes = static_cast<std::int64_t>(kData.size()) - 1;  // the rest alone would fit easily
  WriteFile("data.bin.tmp", kData.substr(0, have));
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, options));
  EXPECT_EQ(dl.LastFailure(), TransferFailure::Integrity);
  EXPECT_EQ(server.RequestsFor(kPath).at(0).range, "bytes=100000-");
  EXPECT_FALSE(fs::exists("data.bin.tmp"));

  // A partial file already larger than the cap is not resumed at all.
  WriteFile("data.bin.tmp", RandomBytes(kData.size() + 10, 4));
  options.maxBytes = static_cast<std::int64_t>(kData.size());
  server.ClearRequests();
  ASSERT_TRUE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, options));
  EXPECT_EQ(ReadFile("data.bin"), kData);
  // A single request without a range: the size on disk, 204810 against a cap of 204800, is judged
  // before anything is sent. This differs from a 416 answer, which costs a second request.
  ASSERT_EQ(server.RequestsFor(kPath).size(), 1u);
  EXPECT_EQ(server.RequestsFor(kPath)[0].range, "");
  EXPECT_TRUE(Contains(LogMessages(), "[WARN] temporary file exceeds size cap, starting over path=data.bin.tmp size=" +
                                          std::to_string(kData.size() + 10) +
                                          " maxBytes=" + std::to_string(kData.size()) + "\n"))
      << LogMessages();
}

TEST_F(DownloaderTest, RedirectsAreFewAndOnlyToTheWeb) {
  // A chain of five hops still arrives.
  for (int i = 1; i <= 5; ++i) {
    // /hop1 leads to /hop2 and so on, and /hop5 to the real file: five redirects, just as many as
    // are allowed.
    const std::string next = i == 5 ? std::string(kPath) : "/hop" + std::to_string(i + 1);
    server.SetFault("/hop" + std::to_string(i), {.redirectTo = next});
  }
  EXPECT_TRUE(dl.DownloadString(server.Url("/hop1"), {}) == kData);

  struct Case {
    const char* name;
    std::string location;
    int curlCode;
    std::size_t requests;
  };
  test::PatchServer other;  // what an ftp:// redirect would be sent to
  ASSERT_TRUE(other.Start());
  // 47 is libcurl's code for too many redirects and 1 the one for an unsupported protocol. The
  // last two rows see one request, since the target is refused as soon as the redirect names it.
  const Case cases[] = {
      {"loop", "/loop", 47, 6},  // the first request and five redirects
      {"ftp", "ftp://127.0.0.1:" + std::to_string(other.port()) + "/x", 1, 1},
      {"file", "file:///etc/passwd", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    server.SetFault("/loop", {.redirectTo = c.location});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dl.DownloadFile(server.Url("/loop"), "loop.bin", "", {}, {}));
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(dl.LastCurlCode(), c.curlCode);
    EXPECT_EQ(dl.LastFailure(), TransferFailure::Network);
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_FALSE(fs::exists("loop.bin"));
  }
  // The ftp redirect pointed at this server's port, so an empty list proves that no request was
  // made there.
  EXPECT_TRUE(other.Requests().empty());
}

// A write that fails (here: a full disk) ends the transfer at once with the platform's
// error, instead of fetching the rest into nowhere and renaming a broken file into place.
TEST_F(DownloaderTest, FailedWriteEndsTheTransferAndKeepsTheError) {
  // /dev/full can be opened like a normal file, but writing to it fails with ENOSPC, which gives a
  // full disk without filling one.
  fs::create_symlink("/dev/full", "data.bin.tmp");
  server.SetFault(kPath, {.generatedBytes = 64 * 1024 * 1024});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", "", {}, {}));
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(dl.LastFailure(), TransferFailure::DiskFull);
  EXPECT_EQ(dl.LastWriteError(), ENOSPC);
  EXPECT_EQ(dl.LastCurlCode(), 23);
  // The body is 64 MiB, so fewer than 1 MiB received shows that the transfer ended at the failed
  // write and did not run on.
  EXPECT_LT(dl.LastBytes(), 1024 * 1024);
  EXPECT_FALSE(fs::exists("data.bin"));
  EXPECT_TRUE(fs::is_symlink("data.bin.tmp"));  // nothing was moved into place
  EXPECT_TRUE(Contains(LogMessages(), "[ERROR] failed to write temp file for download: data.bin.tmp errno=" +
                                          std::to_string(ENOSPC) + "\n"))
      << LogMessages();
}

// Every way a call ends leaves its kind for the caller's error key and report.
TEST_F(DownloaderTest, LastFailureNamesHowTheCallEnded) {
  test::PatchServer gone;
  ASSERT_TRUE(gone.Start());
  // Started and then stopped, so its URL has a real port on which nothing listens any more.
  gone.Stop();
  fs::create_directories("folder.bin/inside");
  struct Case {
    const char* name;
    std::function<bool(Downloader&)> call;
    TransferFailure failure;
  };
  // Each call returns true for success; the string calls turn a non-empty result into that. Faults
  // and stop requests are set inside the lambdas, so they take effect only when their row runs.
  const std::vector<Case> cases = {
      {"success", [&](Downloader& d) { return d.DownloadFile(FileUrl(), "ok.bin", {}, {}); }, TransferFailure::None},
      {"http status",
       [&](Downloader& d) { return !d.DownloadString(server.Url("/c/none.json"), {}).empty(); },
       TransferFailure::HttpStatus},
      {"refused", [&](Downloader& d) { return !d.DownloadString(gone.Url("/c/manifest.json"), {}).empty(); },
       TransferFailure::Network},
      {"timeout",
       [&](Downloader& d) {
         server.SetFault("/c/slow.json", {.headerDelayMs = Fault::kForever});
         return !d.DownloadString(server.Url("/c/slow.json"), {.timeout = 1}).empty();
       },
       TransferFailure::Timeout},
      {"stopped",
       [&](Downloader& d) {
         d.RequestStop();
         return d.DownloadFile(FileUrl(), "stopped.bin", {}, {});
       },
       TransferFailure::Stopped},
      {"rename onto a folder", [&](Downloader& d) { return d.DownloadFile(FileUrl(), "folder.bin", {}, {}); },
       TransferFailure::LocalWrite},
      {"temp that cannot be opened",
       [&](Downloader& d) { return d.DownloadFile(FileUrl(), "x.bin", "folder.bin", {}, {}); },
       TransferFailure::LocalWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new Downloader, as the stop request of the "stopped" row would also end the
    // rows after it.
    Downloader d;
    EXPECT_EQ(c.call(d), c.failure == TransferFailure::None);
    EXPECT_EQ(d.LastFailure(), c.failure);
  }
}

TEST_F(DownloaderTest, RefusedConnectionHasNoStatus) {
  test::PatchServer gone;
  ASSERT_TRUE(gone.Start());
  gone.Stop();
  EXPECT_EQ(dl.DownloadString(gone.Url("/c/manifest.json"), {2, 0, 0, 0}), "");
  // 7 is libcurl's code for a failed connection. No answer came, so the status has to be 0.
  EXPECT_EQ(dl.LastCurlCode(), 7);
  EXPECT_EQ(dl.LastHttpStatus(), 0);
  EXPECT_EQ(dl.LastBytes(), 0);
  EXPECT_FALSE(dl.IsSlowTransferTimeout());
}

// ---- the process's download budget ---------------------------------------------------

class BudgetTest : public DownloaderTest {
 protected:
  // The limit belongs to the process, not to the fixture, so an override left in place would slow
  // down later tests. TearDown runs even when an ASSERT ended the test early.
  void TearDown() override { BandwidthLimit::Process().SetOverride(std::nullopt); }
};

// Two transfers at once share one budget, and share it evenly: neither gets the whole rate
// while the other waits.
TEST_F(BudgetTest, ParallelTransfersShareOneBudgetEvenly) {
  const std::string half = RandomBytes(48 * 1024, 3);
  server.PutFile("/c/files/one.bin", half);
  server.PutFile("/c/files/two.bin", half);
  BandwidthLimit::Process().SetOverride(64 * 1024);
  // With 60 seconds of low speed allowed and no overall timeout, only the budget shapes how long
  // the transfers take.
  const TransferOptions options{.lowSpeedLimit = 256, .lowSpeedTime = 60, .timeout = 0};

  const auto start = std::chrono::steady_clock::now();
  std::int64_t msTwo = 0;
  bool okTwo = false;
  // Uses its own Downloader, because the fixture's is busy on the main thread. Its two results are
  // plain variables and may be read only after the join.
  std::thread other([&] {
    Downloader second;
    okTwo = second.DownloadFile(server.Url("/c/files/two.bin"), "two.bin", {}, options);
    msTwo = MsSince(start);
  });
  const bool okOne = dl.DownloadFile(server.Url("/c/files/one.bin"), "one.bin", {}, options);
  const std::int64_t msOne = MsSince(start);
  // Must come before the ASSERT lines: leaving the test with the thread still joinable would end
  // the whole process.
  other.join();

  ASSERT_TRUE(okOne);
  ASSERT_TRUE(okTwo);
  EXPECT_EQ(ReadFile("one.bin"), half);
  EXPECT_EQ(ReadFile("two.bin"), half);
  // 96 KiB at 64 KiB/s is 1.5 s; each half alone would take 0.75 s at the whole rate.
  EXPECT_GE(std::max(msOne, msTwo), 1300);
  // Served one after the other, the first transfer would be done after about 750 ms. Requiring
  // 1200 ms of the quicker one rules that out.
  EXPECT_GE(std::min(msOne, msTwo), 1200);
}

// Waiting for budget is not the server being slow: a transfer held below the low-speed
// limit, and longer than its overall timeout, still succeeds.
TEST_F(BudgetTest, WaitingForBudgetCountsTowardNoSlowTransferLimit) {
  const std::string body = RandomBytes(8 * 1024, 4);
  server.PutFile("/c/files/slow.bin", body);
  BandwidthLimit::Process().SetOverride(2 * 1024);
  const auto start = std::chrono::steady_clock::now();
  // 8 KiB at 2 KiB/s takes about 4 seconds, twice the timeout, and stays at half the low-speed
  // limit of 4096. Both limits would end the transfer if waiting for budget counted.
  ASSERT_TRUE(dl.DownloadFile(server.Url("/c/files/slow.bin"), "slow.bin", {},
                              {.lowSpeedLimit = 4096, .lowSpeedTime = 1, .timeout = 2}))
      << LogMessages();
  EXPECT_GE(MsSince(start), 3500);
  EXPECT_EQ(ReadFile("slow.bin"), body);

  const std::string text = dl.DownloadString(server.Url("/c/files/slow.bin"),
                                             {.connectTimeout = 4, .lowSpeedLimit = 4096, .lowSpeedTime = 1, .timeout = 2});
  EXPECT_EQ(text, body);
}

// The average-rate floor ends a transfer whose average, on its own time, stays below it for
// its window, whether or not a budget paces it; a transfer above it is never cut off, and
// time spent waiting for budget does not count against it (a low limit is not a slow server).
TEST_F(BudgetTest, AverageRateFloorCutsOnlyTransfersThatStayBelowIt) {
  struct Case {
    const char* name;
    std::int64_t budget;       // bytes per second, 0: unpaced
    std::int64_t serverRate;   // bytes per second, 0: as fast as it can
    std::size_t size;
    bool cut;
  };
  // The first two rows average 1000 bytes per second, under the floor of 4096 but over the
  // low-speed limit of 256, so only the floor can cut them. The third needs 2.5 seconds at 12
  // KiB/s; the fourth takes 4 seconds, purely because of the budget.
  const Case cases[] = {
      {"unpaced, trickling above libcurl's low-speed limit", 0, 1000, 8 * 1024, true},
      {"paced, the server trickling", 1048576, 1000, 8 * 1024, true},
      {"unpaced, above the floor for longer than its window", 0, 12 * 1024, 30 * 1024, false},
      {"paced below the floor by the budget", 2 * 1024, 0, 8 * 1024, false},
  };
  const TransferOptions options{.lowSpeedLimit = 256, .lowSpeedTime = 60, .minAverageRate = 4096, .minAverageTime = 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = RandomBytes(c.size, 5);
    server.PutFile("/c/files/floor.bin", body);
    server.SetFault("/c/files/floor.bin", {.bytesPerSecond = c.serverRate});
    // A budget of 0 becomes no override, which also removes the one set by the previous row.
    BandwidthLimit::Process().SetOverride(c.budget > 0 ? std::optional<std::int64_t>(c.budget) : std::nullopt);
    // A row that was cut off leaves a partial file, and the next row would resume from it and
    // transfer fewer bytes than its timing expects.
    fs::remove("floor.bin.tmp");
    // The log keeps growing over the rows. Cutting it at this length leaves only the lines of the
    // current one, which the check for a missing floor message needs.
    const std::size_t mark = LogMessages().size();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = dl.DownloadFile(server.Url("/c/files/floor.bin"), "floor.bin", {}, options);
    const std::string log = LogMessages().substr(mark);
    if (c.cut) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(dl.LastCurlCode(), 28);
      EXPECT_TRUE(dl.IsSlowTransferTimeout());
      EXPECT_EQ(dl.LastFailure(), TransferFailure::Timeout);
      // At 1000 bytes per second the 8 KiB would take over 8 seconds, so ending within 4 shows
      // that the transfer was cut off.
      EXPECT_LT(MsSince(start), 4000);
      EXPECT_TRUE(Contains(log, "[WARN] transfer below average rate floor bytes=")) << log;
      EXPECT_TRUE(Contains(log, " minAverageRate=4096 minAverageTime=1\n")) << log;
    } else {
      ASSERT_TRUE(ok) << log;
      EXPECT_GE(MsSince(start), 2000);  // longer than the window
      EXPECT_EQ(ReadFile("floor.bin"), body);
      EXPECT_FALSE(Contains(log, "average rate floor"));
    }
  }
}

// The limits the budget takes over from libcurl still catch a server that stalls.
TEST_F(BudgetTest, StalledServerStillTimesOutUnderABudget) {
  server.SetFault(kPath, {.stallAfterBytes = 1000});
  // 1 MiB per second is far more than the 1000 bytes sent, so the budget is active but never the
  // reason for the wait.
  BandwidthLimit::Process().SetOverride(1048576);
  EXPECT_FALSE(dl.DownloadFile(FileUrl(), "data.bin", {}, {.lowSpeedLimit = 100, .lowSpeedTime = 1, .timeout = 0}));
  EXPECT_EQ(dl.LastCurlCode(), 28);
  EXPECT_TRUE(dl.IsSlowTransferTimeout());
  EXPECT_EQ(dl.LastFailure(), TransferFailure::Timeout);

  server.SetFault(kPath, {.headerDelayMs = Fault::kForever});
  // The low-speed check is off here, so only the overall timeout of one second can end the wait
  // for headers. As no data came, it does not count as a slow transfer.
  EXPECT_TRUE(dl.DownloadString(FileUrl(), {.connectTimeout = 4, .lowSpeedLimit = 0, .lowSpeedTime = 0, .timeout = 1})
                  .empty());
  EXPECT_EQ(dl.LastCurlCode(), 28);
  EXPECT_FALSE(dl.IsSlowTransferTimeout());
}

}  // namespace
}  // namespace hv
