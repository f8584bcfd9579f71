// Mirror walking and the preferred-mirror rules, against real servers on loopback.

#include "net/mirrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/launcher_config.h"
#include "integration/patch_server.h"
#include "support/test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::LogMessages;
using test::PatchServer;
using test::ReadFile;

// Runs the mirror fallback for strings and files, the parallel manifest fetch and the choice and
// saving of a preferred mirror. Most tests give individual servers a fault for one path, make a
// call, and then compare the result, the requests each server saw and the lines in launcher.log.
// The log is a file that keeps growing, so a test that makes several calls removes it in between
// to see only what the next call wrote. Parallel fetches also need an owner, whose mutex-guarded
// list of downloaders lets other threads observe or stop running attempts. The list and planning
// tests at the start and near the end need no server.
const CurlGlobalScope kCurl;

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Uses the steady clock, so a change of the system time cannot upset the time bounds. The cast
// drops fractions: 2499.9 ms counts as 2499.
std::int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Three mirrors over one tree.
class MirrorsTest : public ::testing::Test {
 protected:
  // The second and third server get the root of the first, so a file put through any one of them
  // is served by all three, while faults stay with the server they were set on. A failed ASSERT
  // here makes gtest skip the test body, so no test runs with a server missing.
  void SetUp() override {
    mirrors.push_back(std::make_unique<PatchServer>());
    for (int i = 1; i < 3; ++i) mirrors.push_back(std::make_unique<PatchServer>(mirrors[0]->root()));
    mirrors[0]->PutFile("/c/manifest.json", kText);
    mirrors[0]->PutFile(kFile, kData);
    for (auto& m : mirrors) ASSERT_TRUE(m->Start());
  }
  // Keeps the order of the servers, so a zero-based index in a result names the same entry in the
  // URL list and in mirrors.
  std::vector<std::string> Urls(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& m : mirrors) out.push_back(m->Url(path));
    return out;
  }

  static constexpr const char* kFile = "/c/files/data.bin";
  const std::string kText = R"({"version":"5"})";
  // 131072 bytes in two unlike halves. A resume that loses or repeats bytes changes the length and
  // also shifts the boundary at 65536, so comparing with the file on disk reveals it.
  const std::string kData = std::string(64 * 1024, 'd') + std::string(64 * 1024, 'e');
  // Declared before the servers: members are destroyed in reverse order, so the servers are gone
  // before this is torn down.
  test::ScopedWorkDir work;
  std::vector<std::unique_ptr<PatchServer>> mirrors;
};

// PreferMirror picks by URL and returns a new list, MoveToFront picks by index and changes its
// argument. Both rotate instead of swapping: taking "c" out of a, b, c, d gives c, a, b, d and not
// c, b, a, d, so the configured order still decides among the rest.
TEST(MirrorList, PreferAndMoveToFrontKeepTheOthersInOrder) {
  const MirrorList list{"a", "b", "c", "d"};
  struct Case {
    std::string preferred;
    MirrorList expected;
  };
  const Case prefer[] = {
      {"", {"a", "b", "c", "d"}},
      {"a", {"a", "b", "c", "d"}},
      {"c", {"c", "a", "b", "d"}},
      {"d", {"d", "a", "b", "c"}},
      {"C", {"a", "b", "c", "d"}},  // exact comparison
      {"x", {"a", "b", "c", "d"}},
  };
  for (const auto& c : prefer) EXPECT_EQ(PreferMirror(list, c.preferred), c.expected) << c.preferred;

  // Index 4 is one past the end of the four entries and has to leave the list as it is.
  const std::pair<std::size_t, MirrorList> move[] = {
      {0, {"a", "b", "c", "d"}}, {2, {"c", "a", "b", "d"}}, {3, {"d", "a", "b", "c"}}, {4, {"a", "b", "c", "d"}}};
  for (const auto& [i, expected] : move) {
    MirrorList l = list;
    MoveToFront(l, i);
    EXPECT_EQ(l, expected) << i;
  }
}

// With nothing to try, the calls report failure in their usual way, index -1 or ok false, and need
// no special handling by the caller.
TEST_F(MirrorsTest, EmptyUrlListFailsAtOnceWithoutLogLines) {
  Downloader dl;
  struct Owner : DownloaderOwner {
    std::mutex m;
    std::vector<std::shared_ptr<Downloader>> active;
    std::mutex& DownloadersMutex() override { return m; }
    std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() override { return active; }
  } owner;
  std::atomic<bool> stop{false};
  const auto text = DownloadStringFromMirrors(dl, {}, true);
  EXPECT_EQ(text.mirrorIndex, -1);
  EXPECT_EQ(text.text, "");
  // Only the target is named, so the URL list keeps its empty default.
  EXPECT_FALSE(DownloadFileFromMirrors(dl, {.targetPath = "x.bin"}).ok);
  EXPECT_EQ(ParallelManifestFetch({}, kFastFirstProfile, stop, "c", owner).mirrorIndex, -1);
  // Asks for more than an empty log: the file must not have been created at all.
  EXPECT_FALSE(fs::exists("launcher.log"));
}

TEST_F(MirrorsTest, StringFallbackMovesOnUntilATextArrives) {
  // Mirror 1 misses the file, mirror 2 serves it empty (which counts as failure).
  mirrors[0]->SetFault("/c/manifest.json", {.status = 404});
  // The redirect ends in a successful answer without a body, which separates "empty text" from an
  // HTTP error as a reason to move on.
  mirrors[1]->SetFault("/c/manifest.json", {.redirectTo = "/c/empty.json"});
  mirrors[1]->PutFile("/c/empty.json", "");
  Downloader dl;
  const auto urls = Urls("/c/manifest.json");
  const auto r = DownloadStringFromMirrors(dl, urls, true);
  EXPECT_EQ(r.text, kText);
  // Results count from 0 and log lines from 1, so index 2 here is "attempt 3/3" below.
  EXPECT_EQ(r.mirrorIndex, 2);
  EXPECT_GE(r.elapsedMs, 0);
  const std::string log = LogMessages();
  // The true passed as third argument gives the short-limit profile to the first attempt only;
  // attempts 2 and 3 are logged with the default one.
  EXPECT_TRUE(Contains(log, "[INFO] mirror string attempt 1/3 url=" + urls[0] + " profile=fast_first\n")) << log;
  EXPECT_TRUE(Contains(log, "[WARN] mirror string download failed attempt=1 url=" + urls[0] + "\n"));
  EXPECT_TRUE(Contains(log, "[INFO] mirror string attempt 2/3 url=" + urls[1] + " profile=default\n"));
  EXPECT_TRUE(Contains(log, "[INFO] mirror string attempt 3/3 url=" + urls[2] + " profile=default\n"));
  EXPECT_TRUE(Contains(log, "[INFO] mirror string success attempt=3 elapsedMs=" + std::to_string(r.elapsedMs) +
                                " url=" + urls[2] + "\n"));

  // Without this, the check below would search the lines of the first walk too. With false as
  // third argument even attempt 1 runs with the default profile.
  fs::remove("launcher.log");
  EXPECT_EQ(DownloadStringFromMirrors(dl, urls, false).mirrorIndex, 2);
  EXPECT_TRUE(Contains(LogMessages(), "attempt 1/3 url=" + urls[0] + " profile=default\n"));
}

TEST_F(MirrorsTest, FastFirstLimitsEndASlowFirstAnswerEarly) {
  // The cached mirror alone, sending a few bytes and then nothing: its short limits give up
  // after about five seconds, where the default ones would wait twenty.
  mirrors[0]->SetFault("/c/manifest.json", {.stallAfterBytes = 10});
  Downloader dl;
  const auto start = std::chrono::steady_clock::now();
  // A list of one URL leaves no fallback, so the measured time is that of a single attempt.
  const auto r = DownloadStringFromMirrors(dl, {mirrors[0]->Url("/c/manifest.json")}, true);
  const auto ms = MsSince(start);
  EXPECT_EQ(r.mirrorIndex, -1);
  // 28 is curl's CURLE_OPERATION_TIMEDOUT, which shows that a time limit ended the transfer and
  // not a closed connection.
  EXPECT_EQ(dl.LastCurlCode(), 28);
  EXPECT_GE(ms, 4000);
  EXPECT_LT(ms, 10000);
}

// The cap reaches every attempt of a fallback and of a parallel fetch: a mirror that sends
// too much is one that failed, and the next one is asked.
TEST_F(MirrorsTest, TextsOverTheCapFailTheirMirror) {
  // Far above the 15 bytes of kText, so the third mirror passes under the same cap that fails the
  // first two.
  const std::int64_t cap = 4096;
  mirrors[0]->SetFault("/c/manifest.json", {.generatedBytes = Fault::kEndless});
  // A compressed body has to run into the same cap and give the same log line as a plain one.
  mirrors[1]->SetFault("/c/manifest.json", {.gzipBombBytes = Fault::kEndless});
  const auto urls = Urls("/c/manifest.json");
  Downloader dl;
  const auto r = DownloadStringFromMirrors(dl, urls, true, cap);
  EXPECT_EQ(r.text, kText);
  EXPECT_EQ(r.mirrorIndex, 2);
  for (int i : {0, 1}) {
    EXPECT_TRUE(Contains(LogMessages(), "[ERROR] download exceeded size cap url=" + urls[i] + " maxBytes=4096\n"))
        << LogMessages();
  }

  // 4097 bytes, the smallest body that is over the cap. Now no mirror can win, so the parallel
  // fetch has to fail as a whole.
  mirrors[2]->SetFault("/c/manifest.json", {.generatedBytes = cap + 1});
  fs::remove("launcher.log");
  struct : DownloaderOwner {
    std::mutex m;
    std::vector<std::shared_ptr<Downloader>> active;
    std::mutex& DownloadersMutex() override { return m; }
    std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() override { return active; }
  } owner;
  std::atomic<bool> stop{false};
  StringTransferOptions options = kFastFirstProfile;
  options.maxBytes = cap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ParallelManifestFetch(urls, options, stop, "classic", owner).mirrorIndex, -1);
  // Below the roughly five seconds that the fast profile allows a stalled transfer, so the
  // attempts ended through the cap and not by waiting.
  EXPECT_LT(MsSince(start), 4000);
  for (int i : {0, 1, 2}) {
    EXPECT_TRUE(Contains(LogMessages(), "[ERROR] download exceeded size cap url=" + urls[i] + " maxBytes=4096\n"));
    EXPECT_TRUE(Contains(LogMessages(), "[WARN] parallel manifest failed attempt=" + std::to_string(i + 1)));
  }
}

TEST_F(MirrorsTest, StringFallbackStopsOnStopRequest) {
  Downloader dl;
  // The request comes before the walk starts and must survive into it: the walk may not reset the
  // flag. It ends at the first URL and does not treat the stop as one more failed mirror to move
  // on from.
  dl.RequestStop();
  const auto urls = Urls("/c/manifest.json");
  EXPECT_EQ(DownloadStringFromMirrors(dl, urls, true).mirrorIndex, -1);
  EXPECT_TRUE(Contains(LogMessages(), "[INFO] stopping mirror string fallback due to stop request url=" + urls[0]));
  EXPECT_FALSE(Contains(LogMessages(), "attempt 2/3"));
}

TEST_F(MirrorsTest, FileFallbackTriesNextMirrorAfterRefusedConnectionAndResumesItsBytes) {
  mirrors[0]->Stop();                                  // refused
  // The 5000 bytes that arrived stay on disk, so the third mirror only has to send the remaining
  // 126072.
  mirrors[1]->SetFault(kFile, {.dropAfterBytes = 5000});  // broken mid-body, not slow
  Downloader dl;
  const auto urls = Urls(kFile);
  std::vector<std::string> failed;
  // onFailure runs once for each failed mirror, in walk order, and not for the one that delivers.
  // With three mirrors and the last one winning, it records two URLs.
  const MirrorFileResult r = DownloadFileFromMirrors(
      dl, {.urls = urls, .targetPath = "out/data.bin", .onFailure = [&](std::size_t, const std::string& url, Downloader& d) {
             // The callback gets the caller's own downloader, not a copy, so the state of the
             // failed transfer can be read from it.
             EXPECT_EQ(&d, &dl);
             failed.push_back(url);
           }});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(ReadFile("out/data.bin"), kData);
  EXPECT_EQ(r.usedIndex, 2u);
  EXPECT_EQ(r.usedUrl, urls[2]);
  EXPECT_EQ(failed, (std::vector<std::string>{urls[0], urls[1]}));
  // A refused connection and a broken body are failures, but neither is a 404 answer.
  EXPECT_FALSE(r.notFound);
  // The third mirror was asked only for what the second did not deliver.
  EXPECT_EQ(mirrors[2]->RequestsFor(kFile).at(0).range, "bytes=5000-");
  EXPECT_TRUE(Contains(LogMessages(), "[WARN] mirror file download failed attempt=1 url=" + urls[0] + "\n"));
}

TEST_F(MirrorsTest, FileFallbackRecordsAny404EvenWhenALaterMirrorSucceeds) {
  mirrors[0]->SetFault(kFile, {.status = 404});
  Downloader dl;
  const MirrorFileResult r = DownloadFileFromMirrors(dl, {.urls = Urls(kFile), .targetPath = "data.bin"});
  ASSERT_TRUE(r.ok);
  // ok and notFound can both be true: notFound means that some mirror in the walk answered 404,
  // not that the file could not be had. A caller must test ok to learn whether the download
  // worked.
  EXPECT_TRUE(r.notFound);
  EXPECT_EQ(r.usedIndex, 1u);

  // A 500 does not count as not found.
  mirrors[0]->SetFault(kFile, {.status = 500});
  // The same downloader is used again, so this also shows that the 404 of the previous walk does
  // not leak into a new result.
  const MirrorFileResult fresh = DownloadFileFromMirrors(dl, {.urls = Urls(kFile), .targetPath = "data.bin"});
  EXPECT_TRUE(fresh.ok);
  EXPECT_FALSE(fresh.notFound);
}

// A mirror that delivers too slowly fails like any other: the next one resumes its bytes.
TEST_F(MirrorsTest, FileFallbackMovesOnAfterSlowTransferTimeoutAndResumesThePartialFile) {
  // 500 bytes arrive and then nothing more, so the partial file holds 500 and the next mirror is
  // asked for the other 130572.
  mirrors[0]->SetFault(kFile, {.stallAfterBytes = 500});
  Downloader dl;
  const auto urls = Urls(kFile);
  const MirrorFileResult r =
      DownloadFileFromMirrors(dl, {.urls = urls, .targetPath = "data.bin", .options = {1000, 1, 0}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.usedIndex, 1u);
  EXPECT_EQ(ReadFile("data.bin"), kData);
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(mirrors[1]->RequestsFor(kFile).size(), 1u);
  EXPECT_EQ(mirrors[1]->RequestsFor(kFile)[0].range, "bytes=500-");
  EXPECT_TRUE(mirrors[2]->Requests().empty());
  EXPECT_TRUE(Contains(LogMessages(),
                       "[INFO] slow transfer timeout, moving to the next mirror for file download url=" + urls[0] +
                           "\n"));
}

// The caller can end the walk after any failed mirror.
TEST_F(MirrorsTest, FileFallbackEndsWhenTheCallerGivesUp) {
  for (auto& m : mirrors) m->SetFault(kFile, {.status = 500});
  Downloader dl;
  int asked = 0;
  // proceed is asked after a failure, before the next mirror is tried. The first call makes asked
  // 1 and returns true, so mirror 2 is tried; the second makes it 2 and returns false, so mirror 3
  // sees no request.
  const MirrorFileResult r = DownloadFileFromMirrors(
      dl, {.urls = Urls(kFile), .targetPath = "data.bin", .proceed = [&] { return ++asked < 2; }});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(mirrors[1]->RequestsFor(kFile).size(), 1u);
  EXPECT_TRUE(mirrors[2]->Requests().empty());
}

TEST_F(MirrorsTest, FileFallbackEndsOnStopRequest) {
  Downloader dl;
  dl.RequestStop();
  const auto urls = Urls(kFile);
  // The first server's requests are not checked; what matters is that the walk goes no further
  // than the first URL.
  EXPECT_FALSE(DownloadFileFromMirrors(dl, {.urls = urls, .targetPath = "data.bin"}).ok);
  EXPECT_TRUE(Contains(LogMessages(), "[INFO] stopping mirror file fallback due to stop request url=" + urls[0]));
  EXPECT_TRUE(mirrors[1]->Requests().empty());
  EXPECT_TRUE(mirrors[2]->Requests().empty());
  EXPECT_FALSE(Contains(LogMessages(), "mirror file attempt 2/3"));
}

// The owner side of a parallel fetch, as the client updater provides it.
struct FakeOwner : DownloaderOwner {
  std::mutex m;
  std::vector<std::shared_ptr<Downloader>> active;
  std::mutex& DownloadersMutex() override { return m; }
  std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() override { return active; }
  // Copies the shared pointers, so the downloaders outlive the fetch and can still be inspected
  // after the owner's list has been emptied.
  std::vector<std::shared_ptr<Downloader>> Snapshot() {
    std::lock_guard lock(m);
    return active;
  }
  // Holds the lock for the whole loop, so the list cannot change under it. Setting the flags does
  // not wait for the transfers to end.
  void StopAll() {
    std::lock_guard lock(m);
    for (auto& d : active) d->RequestStop();
  }
};

TEST_F(MirrorsTest, ParallelFetchTakesTheFirstAnswerAndStopsTheOthers) {
  // The first and third mirror never answer; the second does.
  mirrors[0]->SetFault("/c/manifest.json", {.headerDelayMs = Fault::kForever});
  mirrors[2]->SetFault("/c/manifest.json", {.headerDelayMs = Fault::kForever});
  // The delay keeps all three attempts running long enough for the watcher to see them, and gives
  // elapsedMs a known floor: 300 ms, checked as 250 to leave some slack.
  mirrors[1]->SetFault("/c/manifest.json", {.headerDelayMs = 300});
  FakeOwner owner;
  std::atomic<bool> stop{false};
  const auto urls = Urls("/c/manifest.json");

  std::vector<std::shared_ptr<Downloader>> seen;
  // Keeps the first non-empty snapshot. As three entries are expected in it, the fetch has to
  // register all its downloaders under one lock; adding them one by one could leave only one or
  // two in view. The five-second limit keeps a broken fetch from hanging the test.
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.empty() && std::chrono::steady_clock::now() < until) {
      seen = owner.Snapshot();
      std::this_thread::yield();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = ParallelManifestFetch(urls, kFastFirstProfile, stop, "classic", owner);
  const auto ms = MsSince(start);
  // seen is written by the watcher without a lock, so it may only be read after this join.
  watcher.join();

  EXPECT_EQ(r.text, kText);
  EXPECT_EQ(r.mirrorIndex, 1);
  EXPECT_GE(r.elapsedMs, 250);
  EXPECT_LT(ms, 2500);  // the losers were stopped, not waited out (their limit is 8 s)
  for (auto& m : mirrors) EXPECT_EQ(m->RequestsFor("/c/manifest.json").size(), 1u);

  // While it ran the owner could reach every attempt; afterwards it holds none, and the
  // attempt threads have let go of their downloaders.
  ASSERT_EQ(seen.size(), 3u);
  // The fetch has to take its downloaders out of the owner's list before it returns.
  EXPECT_TRUE(owner.Snapshot().empty());
  EXPECT_TRUE(seen[0]->StopRequested());
  // Only the losers are told to stop; the winner ends by itself.
  EXPECT_FALSE(seen[1]->StopRequested());
  EXPECT_TRUE(seen[2]->StopRequested());
  // 42 is curl's CURLE_ABORTED_BY_CALLBACK: the transfer was cut off by the stop request, not by a
  // timeout.
  EXPECT_EQ(seen[0]->LastCurlCode(), 42);
  // The one reference left is the one in seen. A higher count would mean that something still
  // holds the downloader after the fetch returned.
  for (auto& d : seen) EXPECT_EQ(d.use_count(), 1);

  const std::string log = LogMessages();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(Contains(log, "[INFO] parallel manifest attempt " + std::to_string(i) + "/3 client=classic url=" +
                                  urls[i - 1] + "\n"));
  }
  EXPECT_TRUE(Contains(log, "[INFO] parallel manifest success attempt=2 elapsedMs=" + std::to_string(r.elapsedMs) +
                                " url=" + urls[1] + "\n"));
  // A stopped loser is logged as failed too, so these warnings also appear for a fetch that
  // succeeded.
  EXPECT_TRUE(Contains(log, "[WARN] parallel manifest failed attempt=1 url=" + urls[0] + "\n"));
  EXPECT_TRUE(Contains(log, "[WARN] parallel manifest failed attempt=3 url=" + urls[2] + "\n"));
}

TEST_F(MirrorsTest, OwnersStopEndsAParallelFetchQuickly) {
  for (auto& m : mirrors) m->SetFault("/c/manifest.json", {.headerDelayMs = Fault::kForever});
  FakeOwner owner;
  std::atomic<bool> stop{false};
  // Waits until every server has a request, so the stop hits transfers that are under way and not
  // attempts that have yet to start.
  std::thread stopper([&] {
    for (auto& m : mirrors) m->WaitForRequests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The flag goes up before the running downloaders are stopped, so an attempt that begins in
    // between already finds it set. StopAll alone reaches only downloaders that are in the list.
    stop = true;
    owner.StopAll();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = ParallelManifestFetch(Urls("/c/manifest.json"), kFastFirstProfile, stop, "classic", owner);
  const auto ms = MsSince(start);
  stopper.join();
  EXPECT_EQ(r.mirrorIndex, -1);
  EXPECT_EQ(r.text, "");
  EXPECT_LT(ms, 2500);
  EXPECT_TRUE(owner.Snapshot().empty());

  // A raised owner flag keeps new attempts from starting at all.
  fs::remove("launcher.log");
  // Forgets the requests of the first fetch; otherwise the check for no requests below could not
  // pass. stop is still true from the stopper thread.
  for (auto& m : mirrors) m->ClearRequests();
  EXPECT_EQ(ParallelManifestFetch(Urls("/c/manifest.json"), kFastFirstProfile, stop, "classic", owner).mirrorIndex,
            -1);
  for (auto& m : mirrors) EXPECT_TRUE(m->Requests().empty());
  EXPECT_FALSE(Contains(LogMessages(), "parallel manifest attempt"));
}

// A thread that cannot be started must not end the process: the attempts already running
// are stopped and joined, and the fetch fails.
TEST_F(MirrorsTest, AttemptThreadThatCannotStartFailsTheFetchCleanly) {
  for (auto& m : mirrors) m->SetFault("/c/manifest.json", {.headerDelayMs = Fault::kForever});
  const auto urls = Urls("/c/manifest.json");
  // Covers a failure with no attempt running, with one and with two, so stopping and joining is
  // tried with nothing to clean up as well.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(failing);
    fs::remove("launcher.log");
    for (auto& m : mirrors) m->ClearRequests();
    FakeOwner owner;
    std::atomic<bool> stop{false};
    std::size_t calls = 0;
    // The counter is compared before it is raised. For failing = 1, call 0 starts a thread and
    // call 1 throws the error that std::thread itself gives when the system has no threads left.
    const AttemptThreadStarter starter = [&](std::function<void()> attempt) {
      if (calls++ == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(attempt));
    };
    // The started attempts reached their (never answering) mirrors before the failing start.
    const AttemptThreadStarter waiting = [&](std::function<void()> attempt) {
      if (calls == failing) {
        for (std::size_t i = 0; i < failing; ++i) mirrors[i]->WaitForRequests(1, std::chrono::seconds(5));
      }
      return starter(std::move(attempt));
    };
    const auto start = std::chrono::steady_clock::now();
    const auto r = ParallelManifestFetch(urls, kFastFirstProfile, stop, "classic", owner, waiting);
    EXPECT_LT(MsSince(start), 2500);  // the running attempts were stopped, not waited out
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.mirrorIndex, -1);
    EXPECT_TRUE(owner.Snapshot().empty());
    // No mirror from the failing one onwards may be contacted: after a failed start the fetch must
    // not go on to the remaining URLs.
    for (std::size_t i = failing; i < mirrors.size(); ++i) EXPECT_TRUE(mirrors[i]->Requests().empty()) << i;
    EXPECT_TRUE(Contains(LogMessages(), "[ERROR] parallel manifest attempt could not be started attempt=" +
                                            std::to_string(failing + 1) + " client=classic error="))
        << LogMessages();
  }
}

TEST(PreferredMirror, PlanFollowsTheSevenDayRule) {
  test::ScopedWorkDir work;
  const MirrorList configured{"http://a", "http://b", "http://c"};
  // A fixed time is passed in instead of the real clock, so the ages in the expected log lines are
  // exact.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string preferred;
    std::int64_t setAt;
    bool cached;
    MirrorList order;
    std::string log;
  };
  // The limit is 7 * 86400 = 604800 seconds and is exclusive: an age of 604799 still counts,
  // 604800 has expired. Only an expired entry is logged as such; a URL that is no longer
  // configured, or a save time of zero or below, is ignored silently. The smallest int64 must be
  // rejected before the age is computed, since subtracting it from now would overflow.
  const Case cases[] = {
      {"none", "", 0, false, configured, ""},
      {"fresh", "http://b", now - 100, true, {"http://b", "http://a", "http://c"},
       "[INFO] using cached preferred mirror client=classic baseUrl=http://b ageSeconds=100\n"},
      {"one second short of the limit", "http://c", now - 604799, true, {"http://c", "http://a", "http://b"},
       "[INFO] using cached preferred mirror client=classic baseUrl=http://c ageSeconds=604799\n"},
      {"exactly the limit", "http://b", now - 604800, false, configured,
       "[INFO] cached preferred mirror expired client=classic baseUrl=http://b ageSeconds=604800\n"},
      {"never saved", "http://b", 0, false, configured, ""},
      {"negative save time", "http://b", std::numeric_limits<std::int64_t>::min(), false, configured, ""},
      {"removed from the settings", "http://gone", now - 100, false, configured, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("launcher.log");
    const auto plan = PlanManifestMirrors("classic", configured, c.preferred, c.setAt, now);
    EXPECT_EQ(plan.useCachedPreference, c.cached);
    EXPECT_EQ(plan.mirrorOrder, c.order);
    // Compares the whole log, so an empty expectation means that nothing was written.
    EXPECT_EQ(LogMessages(), c.log);
  }
}

TEST(PreferredMirror, RememberSavesTheWinnerAndPromotesIt) {
  test::ScopedWorkDir work;
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t index;
    std::string text;
    bool remembered;
    MirrorList order;
    std::string log;
  };
  // A result is remembered only if its index lies within the three entries and its text is not
  // empty. Index 3 with a text and index 1 without one both fail, and then neither the order nor
  // the store changes. Index 0 is saved as well, but is logged as kept because it already leads.
  const Case cases[] = {
      {2, "m", true, {"c", "a", "b"},
       "[INFO] saved preferred mirror client=classic baseUrl=c savedAt=1700000000\n"
       "[INFO] promoting manifest mirror for client downloads client=classic baseUrl=c manifestElapsedMs=42\n"},
      {0, "m", true, {"a", "b", "c"},
       "[INFO] saved preferred mirror client=classic baseUrl=a savedAt=1700000000\n"
       "[INFO] keeping leading manifest mirror client=classic baseUrl=a manifestElapsedMs=42\n"},
      {3, "m", false, {"a", "b", "c"}, ""},
      {-1, "", false, {"a", "b", "c"}, ""},
      {1, "", false, {"a", "b", "c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    fs::remove("launcher.log");
    // Built anew for each case, because the call reorders it in place.
    MirrorList order{"a", "b", "c"};
    std::vector<std::pair<std::string, std::int64_t>> saved;
    // The 42 is the elapsed time of the result and comes back as manifestElapsedMs in the log. The
    // lambda stands in for the store and records what would be saved.
    EXPECT_EQ(RememberManifestMirror("classic", order, {c.text, c.index, 42}, now,
                                     [&](const std::string& b, std::int64_t t) { saved.emplace_back(b, t); }),
              c.remembered);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(LogMessages(), c.log);
    if (c.remembered) {
      ASSERT_EQ(saved.size(), 1u);
      // After the promotion the winner is at the front, so the saved URL has to equal the first
      // entry of the new order.
      EXPECT_EQ(saved[0], std::make_pair(c.order[0], now));
    } else {
      EXPECT_TRUE(saved.empty());
    }
  }
}

TEST_F(MirrorsTest, SecondMirrorWinsIsRememberedInTheStoreAndUsedNextTime) {
  LauncherConfig config("config.json", "settings.bin", "0123456789abcdef");
  config.Load();
  ASSERT_TRUE(config.FindClient("classic"));
  DeploymentSettings deployment = FallbackDeploymentSettings();
  // The fallback mirrors are dropped, so the plan holds nothing but the three local servers.
  deployment.mirror_urls.clear();
  for (auto& m : mirrors) deployment.mirror_urls.push_back(m->BaseUrl());
  config.ApplyDeploymentSettings(deployment);

  const std::int64_t now = 1'700'000'000;
  // Not const, because remembering the winner reorders mirrorOrder below.
  auto plan = PlanManifestMirrors(config, "classic", now);
  ASSERT_FALSE(plan.useCachedPreference);

  mirrors[0]->SetFault("/classic/manifest.json", {.headerDelayMs = Fault::kForever});
  mirrors[2]->SetFault("/classic/manifest.json", {.headerDelayMs = Fault::kForever});
  // The shared tree makes this file available on mirror 1, the only one without a fault and so the
  // only possible winner.
  mirrors[0]->PutFile("/classic/manifest.json", kText);
  std::vector<std::string> urls;
  // Built in plan order, so the winner's index fits both urls and mirrorOrder. Sorting or
  // filtering one of them alone would make the wrong mirror the preferred one.
  for (const auto& b : plan.mirrorOrder) urls.push_back(b + "/classic/manifest.json");
  FakeOwner owner;
  std::atomic<bool> stop{false};
  const auto r = ParallelManifestFetch(urls, kFastFirstProfile, stop, "classic", owner);
  ASSERT_EQ(r.mirrorIndex, 1);
  ASSERT_TRUE(RememberManifestMirror(config, "classic", plan.mirrorOrder, r, now));

  const MirrorList promoted{mirrors[1]->BaseUrl(), mirrors[0]->BaseUrl(), mirrors[2]->BaseUrl()};
  EXPECT_EQ(plan.mirrorOrder, promoted);
  // Looked up again after the save, so it shows the stored values.
  const auto entry = config.FindClient("classic");
  EXPECT_EQ(entry->preferred_patch_base_url, mirrors[1]->BaseUrl());
  EXPECT_EQ(entry->preferred_patch_base_url_set_at, now);
  EXPECT_TRUE(Contains(ReadFile("config.json"), mirrors[1]->BaseUrl()));  // saved to disk

  // A day later the remembered mirror goes first, one after the other.
  const auto next = PlanManifestMirrors(config, "classic", now + 86400);
  EXPECT_TRUE(next.useCachedPreference);
  EXPECT_EQ(next.mirrorOrder, promoted);
  // An unknown client has no preference and saves nothing.
  EXPECT_FALSE(PlanManifestMirrors(config, "nosuch", now).useCachedPreference);
}

}  // namespace
}  // namespace hv
