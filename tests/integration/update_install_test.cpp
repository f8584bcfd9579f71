// Whole update checks and download runs of a small client against the test patch server.

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <map>
#include <set>
#include <vector>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/update_fixture.h"
#include "platform/os.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class UpdateInstall : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "readme.txt", .content = "hello client\n"},
        {.path = "data/big.bin", .content = RandomBytes(1048576, 1)},
        {.path = "data/edge.bin", .content = RandomBytes(1048575, 2)},
        {.path = "data/sub/nested.dat", .content = std::string(5000, 'n'), .compressed = true},
        {.path = "data/sub/huge.pak", .content = RandomBytes(1300000, 3), .compressed = true},
        {.path = "user.ini", .content = "volume=5\n", .skipIfExists = true},
        {.path = "obsolete.dll", .content = "old", .action = "delete"},
    };
    Publish();
    MakeUpdater();
  }

  // A fresh install: check, then the download run.
  void Install() {
    ASSERT_TRUE(updater->UpdateCheck());
    updater->RunDownloadQueue();
    ASSERT_EQ(updater->status(), UpdaterStatus::DOWNLOADING);
    ASSERT_EQ(updater->ErrorKey(), "");
  }

  // What the end of a successful run records, as a later start of the launcher sees it.
  void MarkInstalled() {
    config->ModifyClient(kClient, [](ClientEntry& e) {
      e.version = kVersion;
      e.install_state = kInstallStateInstalled;
    });
  }
};

TEST_F(UpdateInstall, FreshInstallVerifiesEveryFileAndCachesOnlyLargeOnes) {
  WriteFile(Local("obsolete.dll"), "old");
  WriteFile(Local("user.ini"), "x=1");  // not installed yet: verified like any other file

  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_EQ(updater->downloadList().size(), 6u);
  std::int64_t expectedTotal = 0;
  for (const auto& f : files) {
    if (f.action == "delete") continue;
    expectedTotal += f.compressed ? static_cast<std::int64_t>(RawDeflate(f.content).size())
                                  : static_cast<std::int64_t>(f.content.size());
  }
  EXPECT_EQ(updater->totalBytes(), expectedTotal);
  EXPECT_FALSE(fs::exists(Local("obsolete.dll")));
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateNotInstalled);
  EXPECT_EQ(config->FindClient(kClient)->run_path, "readme.txt");

  updater->RunDownloadQueue();
  EXPECT_EQ(updater->status(), UpdaterStatus::DOWNLOADING);
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_EQ(updater->overallProgress(), 1.0);
  EXPECT_EQ(updater->CompletedBytes(), expectedTotal);
  for (const auto& f : files) {
    if (f.action == "delete") continue;
    EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
  }
  // Nothing but the client's files is left behind.
  std::set<std::string> present;
  for (const auto& e : fs::recursive_directory_iterator(InstallDir())) {
    if (e.is_regular_file()) present.insert(fs::relative(e.path(), InstallDir()).generic_string());
  }
  EXPECT_EQ(present, (std::set<std::string>{"readme.txt", "data/big.bin", "data/edge.bin", "data/sub/nested.dat",
                                            "data/sub/huge.pak", "user.ini"}));

  const auto cache = CacheFile();
  ASSERT_TRUE(cache.is_object());
  EXPECT_EQ(cache["complete"], true);
  std::set<std::string> cached;
  for (const auto& [key, value] : cache["entries"].items()) cached.insert(key);
  EXPECT_EQ(cached, (std::set<std::string>{"data/big.bin", "data/sub/huge.pak"}));
  EXPECT_EQ(cache["entries"]["data/big.bin"]["sha256"], Sha256Hex(File("data/big.bin").content));

  // Every file URL carries the manifest version; the manifest URL the probe.
  for (const auto& r : server.Requests()) {
    if (r.path == "/classic/manifest.json") {
      EXPECT_EQ(r.params.count("probe"), 1u);
    } else {
      EXPECT_EQ(r.params.at("v"), kVersion) << r.path;
    }
  }

  const std::string log = LogMessages();
  const std::string base = server.BaseUrl();
  const std::string huge = File("data/sub/huge.pak").content;
  const std::string hugeForm = RawDeflate(huge);
  for (const std::string& line : std::vector<std::string>{
           "[INFO] checking manifest client=classic url=" + base + "/classic/manifest.json?probe=",
           std::string("[INFO] manifest version parsed: v1\n"),
           std::string("[INFO] manifest cache token client=classic token=v1\n"),
           std::string("[INFO] client=classic runPath=readme.txt\n"),
           std::string("[INFO] update check summary client=classic installed=false checkOnly=false "
                       "forceRepair=false storedVersion=0.0.0 manifestVersion=v1 fileCount=7\n"),
           "[INFO] update check client=classic file=obsolete.dll decision=delete_removed path=" +
               NormalisedPath(Local("obsolete.dll")) + "\n",
           std::string("[INFO] update check client=classic file=readme.txt decision=queue reason=missing\n"),
           "[INFO] update check client=classic file=user.ini decision=queue reason=size_mismatch localSize=3 "
           "manifestSize=9\n",
           std::string("[INFO] client not installed yet, keeping install state client=classic\n"),
           "[INFO] updates available client=classic files=6 totalTransferBytes=" + std::to_string(expectedTotal) +
               "\n",
           "[INFO] downloading client file=data/sub/huge.pak compressed=true manifestSize=1300000 transferSize=" +
               std::to_string(hugeForm.size()) + " remotePath=files/data/sub/huge.pak manifestVersion=v1\n",
           "[INFO] download mirror set client=classic file=readme.txt mirrorCount=1 primaryUrl=" + base +
               "/classic/files/readme.txt?v=v1\n",
           std::string("[INFO] transfer options client file=readme.txt attempt=1/10 lowSpeedLimit=256 "
                       "lowSpeedTime=60 absoluteTimeout=0\n"),
           "[INFO] mirror memory attempt 1/1 url=" + base + "/classic/files/data/sub/huge.pak.gz?v=v1\n",
           "[INFO] downloaded file verified client=classic file=data/sub/huge.pak size=1300000 sha256=" +
               Sha256Hex(huge) + "\n",
           std::string("[INFO] finished client file=data/sub/huge.pak\n"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(UpdateInstall, SecondCheckTakesTheVersionShortcutWithoutReadingFiles) {
  Install();
  MarkInstalled();
  // Same sizes, other bytes: a check that read any file would queue it.
  for (const auto& f : files) {
    if (f.action != "delete") WriteFile(Local(f.path), std::string(f.content.size(), 'z'));
  }
  Mark();
  EXPECT_FALSE(updater->UpdateCheck());
  const std::string log = LogSinceMark();
  EXPECT_NE(log.find("[INFO] client ready by manifest version match client=classic localVersion=v1 "
                     "remoteVersion=v1 fileVerification=skipped\n"),
            std::string::npos);
  EXPECT_EQ(log.find("decision="), std::string::npos);
  EXPECT_TRUE(updater->downloadList().empty());
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateReady);
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
}

TEST_F(UpdateInstall, NormalCheckAcceptsLargeFilesThroughTheCacheAndHashesSmallOnes) {
  Install();
  MarkInstalled();
  // An incomplete cache: no version shortcut, every file is looked at.
  auto cache = CacheFile();
  cache["complete"] = false;
  WriteFile(dir.path() / "file_hash_cache" / "classic.json", cache.dump());
  Mark();
  ASSERT_FALSE(updater->UpdateCheck());
  const std::string log = LogSinceMark();
  // Unchanged files and obsolete files that are not there are counted, not named.
  EXPECT_EQ(log.find("decision="), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] update check unchanged files client=classic count=6\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] client ready with no updates client=classic storedVersion=v1 manifestVersion=v1\n"),
            std::string::npos);
  EXPECT_EQ(CacheFile()["complete"], true);

  // A large file with other bytes of the same size fails the cache and leaves it.
  cache = CacheFile();
  cache["complete"] = false;
  WriteFile(dir.path() / "file_hash_cache" / "classic.json", cache.dump());
  WriteFile(Local("data/sub/huge.pak"), RandomBytes(1300000, 77));
  Mark();
  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_NE(LogSinceMark().find("file=data/sub/huge.pak decision=queue reason=large_file_hash_mismatch\n"),
            std::string::npos);
  ASSERT_EQ(updater->downloadList().size(), 1u);
  EXPECT_EQ(updater->downloadList()[0].path, "data/sub/huge.pak");
  cache = CacheFile();
  EXPECT_NE(cache["complete"], true);
  EXPECT_FALSE(cache["entries"].contains("data/sub/huge.pak"));
  EXPECT_TRUE(cache["entries"].contains("data/big.bin"));
}

TEST_F(UpdateInstall, CheckOnlyRunReportsAVersionMismatchWithoutTouchingFiles) {
  Install();
  config->ModifyClient(kClient, [](ClientEntry& e) {
    e.version = "v0";
    e.install_state = kInstallStateReady;
  });
  updater->SetCheckOnly(true);
  Mark();
  EXPECT_TRUE(updater->UpdateCheck());
  const std::string log = LogSinceMark();
  EXPECT_NE(log.find("[INFO] update available by manifest version mismatch client=classic localVersion=v0 "
                     "remoteVersion=v1\n"),
            std::string::npos);
  EXPECT_EQ(log.find("decision="), std::string::npos);
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateUpdateAvailable);
}

TEST_F(UpdateInstall, RepairHashesEveryFileAndRefetchesOnlyChangedOnes) {
  Install();
  MarkInstalled();
  // big.bin changes but keeps size and time, so the cache alone would still accept it.
  const std::string big = Local("data/big.bin");
  const auto before = fs::last_write_time(big);
  WriteFile(big, RandomBytes(1048576, 99));
  fs::last_write_time(big, before);
  WriteFile(Local("readme.txt"), "HELLO CLIENT\n");
  std::map<std::string, fs::file_time_type> untouched;
  for (const char* p : {"data/edge.bin", "data/sub/nested.dat", "data/sub/huge.pak", "user.ini"}) {
    untouched[p] = fs::last_write_time(Local(p));
  }

  updater->SetForceRepair(true);
  Mark();
  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_FALSE(updater->forceRepair());
  std::set<std::string> queued;
  for (const auto& f : updater->downloadList()) queued.insert(f.path);
  EXPECT_EQ(queued, (std::set<std::string>{"data/big.bin", "readme.txt"}));
  const std::string log = LogSinceMark();
  EXPECT_NE(log.find("[INFO] update check summary client=classic installed=true checkOnly=false forceRepair=true "
                     "storedVersion=v1 manifestVersion=v1 fileCount=7\n"),
            std::string::npos);
  EXPECT_NE(log.find("file=data/big.bin decision=queue reason=hash_mismatch localSha256=" +
                     Sha256Hex(RandomBytes(1048576, 99)) + " manifestSha256=" + Sha256Hex(File("data/big.bin").content)),
            std::string::npos);
  EXPECT_EQ(log.find("decision=skip"), std::string::npos);
  EXPECT_NE(log.find("[INFO] update check unchanged files client=classic count=4\n"), std::string::npos);
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateUpdateAvailable);

  server.ClearRequests();
  updater->RunDownloadQueue();
  EXPECT_EQ(updater->ErrorKey(), "");
  std::set<std::string> fetched;
  for (const auto& r : server.Requests()) fetched.insert(r.path);
  EXPECT_EQ(fetched, (std::set<std::string>{"/classic/files/data/big.bin", "/classic/files/readme.txt"}));
  EXPECT_EQ(ReadFile(big), File("data/big.bin").content);
  EXPECT_EQ(ReadFile(Local("readme.txt")), File("readme.txt").content);
  for (const auto& [p, t] : untouched) EXPECT_EQ(fs::last_write_time(Local(p)), t) << p;
  EXPECT_EQ(CacheFile()["complete"], true);
}

TEST_F(UpdateInstall, CheckOnlyLookAtAFreshInstallTouchesNoFile) {
  updater->SetCheckOnly(true);
  EXPECT_FALSE(updater->UpdateCheck());
  EXPECT_NE(LogMessages().find("[INFO] skipping file verification for fresh install client=classic "
                               "state=NOT_INSTALLED\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateNotInstalled);
}

TEST_F(UpdateInstall, CheckFailsWithoutManifestOrClient) {
  server.SetFault("/classic/manifest.json", {.status = 404});
  EXPECT_FALSE(updater->UpdateCheck());
  EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
  EXPECT_NE(LogMessages().find("[ERROR] empty manifest response client=classic\n"), std::string::npos);
  EXPECT_EQ(config->FindClient(kClient)->preferred_patch_base_url, "");

  ClientUpdater unknown("nosuch", *config);
  EXPECT_FALSE(unknown.UpdateCheck());
  EXPECT_NE(LogMessages().find("[ERROR] client not found: nosuch\n"), std::string::npos);
}

TEST_F(UpdateInstall, InstalledClientWithoutStoredVersionIsVerifiedAndTakesTheManifestVersion) {
  Install();
  config->ModifyClient(kClient, [](ClientEntry& e) {
    e.version = "0.0.0";
    e.install_state = kInstallStateInstalled;
  });
  Mark();
  EXPECT_FALSE(updater->UpdateCheck());
  const std::string log = LogSinceMark();
  EXPECT_NE(log.find("[INFO] no stored manifest version for installed client, performing full verification "
                     "client=classic\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] client ready with no updates client=classic storedVersion=v1 manifestVersion=v1\n"),
            std::string::npos);
  EXPECT_EQ(config->FindClient(kClient)->install_state, kInstallStateReady);
  // The new version is saved, not only kept in memory.
  LauncherConfig reread("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
  reread.Load();
  EXPECT_EQ(reread.FindClient(kClient)->version, "v1");
}

TEST_F(UpdateInstall, ObsoleteFileInAReadOnlyFolderIsAWriteAccessError) {
#if defined(__SANITIZE_THREAD__)
  // The check's verification workers start in a child forked from this threaded process,
  // which ThreadSanitizer does not support.
  GTEST_SKIP() << "a check in a forked child is not supported under ThreadSanitizer";
#endif
  Install();
  MarkInstalled();
  fs::remove(dir.path() / "file_hash_cache" / "classic.json");  // no shortcut
  WriteFile(Local("obsolete.dll"), "old");
  GrantToUnprivileged(dir.path());
  // The install folder stays root's: the unprivileged check can neither write nor unprotect it.
  ASSERT_EQ(::chown(InstallDir().c_str(), 0, 0), 0);
  fs::permissions(InstallDir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const int rc = RunAsUnprivileged([&] {
    const bool result = updater->UpdateCheck();
    if (result) return 1;
    if (updater->status() != UpdaterStatus::STATUS_ERROR) return 2;
    if (updater->ErrorKey() != "error_folder_not_writable") return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(Local("obsolete.dll")));
  EXPECT_NE(LogMessages().find("[ERROR] missing write access client=classic path=" +
                               NormalisedPath(Local("obsolete.dll")) + "\n"),
            std::string::npos);
}

// The same error in a whole run: the file the check queued before it is not fetched, and
// nothing records the run as done.
TEST_F(UpdateInstall, WriteAccessErrorDuringTheCheckEndsTheWholeRun) {
#if defined(__SANITIZE_THREAD__)
  // The run's threads start in a child forked from this threaded process, which
  // ThreadSanitizer does not support.
  GTEST_SKIP() << "a whole run in a forked child is not supported under ThreadSanitizer";
#endif
  Install();
  MarkInstalled();
  fs::remove(dir.path() / "file_hash_cache" / "classic.json");  // no shortcut
  fs::remove(Local("data/big.bin"));                           // queued before obsolete.dll
  WriteFile(Local("obsolete.dll"), "old");
  GrantToUnprivileged(dir.path());
  // Only the install folder itself stays root's: data/ can be written, obsolete.dll not deleted.
  ASSERT_EQ(::chown(InstallDir().c_str(), 0, 0), 0);
  fs::permissions(InstallDir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string configBefore = ReadFile(dir.path() / "config.json");
  updater->SetSkipLauncherCheck(true);
  const int rc = RunAsUnprivileged([&] {
    updater->Start();
    for (int i = 0; i < 2000 && !updater->runFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!updater->runFinished()) return 1;
    if (updater->status() != UpdaterStatus::STATUS_ERROR) return 2;
    if (updater->ErrorKey() != "error_folder_not_writable") return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(Local("data/big.bin")));
  EXPECT_EQ(config->FindClient(kClient)->version, kVersion);
  EXPECT_FALSE(fs::exists(dir.path() / "file_hash_cache" / "classic.json"));
  const json after = json::parse(ReadFile(dir.path() / "config.json"));
  EXPECT_EQ(after["clients"]["classic"]["version"], json::parse(configBefore)["clients"]["classic"]["version"]);
}

// A repair that queues a file and then fails to fetch it must not leave the cache complete:
// the next check would take the version shortcut and never look at the file again.
TEST_F(UpdateInstall, FailedRepairLeavesTheCacheIncomplete) {
  Install();
  MarkInstalled();
  ASSERT_FALSE(updater->UpdateCheck());  // nothing to fetch: the cache is complete
  ASSERT_EQ(CacheFile()["complete"], true);
  WriteFile(Local("readme.txt"), "corrupted by the player's disk");
  server.SetFault("/classic/files/readme.txt", {.status = 404});
  updater->SetForceRepair(true);
  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_EQ(CacheFile()["complete"], false);
  updater->RunDownloadQueue();
  EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
  EXPECT_EQ(CacheFile()["complete"], false);

  server.ClearFaults();
  Mark();
  EXPECT_TRUE(updater->UpdateCheck());
  EXPECT_EQ(LogSinceMark().find("client ready by manifest version match"), std::string::npos);
  EXPECT_NE(LogSinceMark().find("file=readme.txt decision=queue"), std::string::npos);
}

TEST_F(UpdateInstall, TotalBytesSaturateForHugeManifestSizes) {
  // Sizes stop at 2^53, so it takes 1024 of the largest to pass the signed 64-bit range.
  files.clear();
  for (int i = 0; i <= 1024; ++i) {
    files.push_back({.path = "f" + std::to_string(i) + ".bin", .content = "x", .sizeOverride = std::int64_t{1} << 53});
  }
  Publish();
  ASSERT_TRUE(updater->UpdateCheck());
  EXPECT_EQ(updater->downloadList().size(), 1025u);
  EXPECT_EQ(updater->totalBytes(), std::numeric_limits<std::int64_t>::max());
}

// An update whose new bytes never verify leaves the installed file as it was: a downloaded
// file replaces the old one only after its size and hash matched.
TEST_F(UpdateInstall, FailedUpdateOfAFileKeepsTheOldFile) {
  Install();
  MarkInstalled();
  const std::string old = File("data/big.bin").content;
  const std::string fresh = RandomBytes(1048576, 77);
  json m = json::parse(ReadFile(server.root() / "classic/manifest.json"));
  m["manifest_version"] = "v2";
  for (auto& e : m["files"]) {
    if (e["path"] == "data/big.bin") e["sha256"] = Sha256Hex(fresh);
  }
  server.PutFile("/classic/manifest.json", m.dump());
  server.PutFile("/classic/files/data/big.bin", fresh);
  struct Case {
    const char* name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"wrong bytes of the right size", {.corrupt = true}},
      {"an answer cut short", {.dropAfterBytes = 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFault("/classic/files/data/big.bin", c.fault);
    ASSERT_TRUE(updater->UpdateCheck());
    updater->RunDownloadQueue();
    EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
    EXPECT_EQ(ReadFile(Local("data/big.bin")), old);
    updater->ClearErrorKey();
  }
  server.ClearFaults();
  ASSERT_TRUE(updater->UpdateCheck());
  updater->RunDownloadQueue();
  EXPECT_EQ(updater->ErrorKey(), "");
  EXPECT_EQ(ReadFile(Local("data/big.bin")), fresh);
}

// A run that ended between a finished transfer and the move left the whole file in its
// temporary name: the next run checks and uses it instead of asking for a range past its end.
TEST_F(UpdateInstall, CompleteTemporaryFilesAreVerifiedAndUsed) {
  WriteFile(Local("data/big.bin.v1.tmp"), File("data/big.bin").content);
  WriteFile(Local("data/sub/huge.pak.v1.gz.tmp"), RawDeflate(File("data/sub/huge.pak").content));
  WriteFile(Local("data/edge.bin.v1.tmp"), RandomBytes(1048575, 99));  // complete in size, wrong in content
  Install();
  EXPECT_TRUE(server.RequestsFor("/classic/files/data/big.bin").empty());
  EXPECT_TRUE(server.RequestsFor("/classic/files/data/sub/huge.pak.gz").empty());
  EXPECT_EQ(server.RequestsFor("/classic/files/data/edge.bin").size(), 1u);
  for (const char* path : {"data/big.bin", "data/sub/huge.pak", "data/edge.bin"}) {
    EXPECT_EQ(ReadFile(Local(path)), File(path).content) << path;
  }
  EXPECT_NE(LogMessages().find("[INFO] complete temporary file found, verifying client=classic file=data/big.bin"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Local("data/big.bin.v1.tmp")));
  EXPECT_FALSE(fs::exists(Local("data/sub/huge.pak.v1.gz.tmp")));
}

// A compressed form stays until its inflated file is in place: a run that could not move
// the file (here a folder stands at its name) leaves the whole form, and the next run
// inflates it again instead of fetching it.
TEST_F(UpdateInstall, AFormIsKeptUntilItsFileIsPlaced) {
  ASSERT_TRUE(updater->UpdateCheck());
  WriteFile(Local("data/sub/huge.pak/in the way.txt"), "a folder where the file belongs");
  updater->RunDownloadQueue();
  EXPECT_EQ(updater->status(), UpdaterStatus::STATUS_ERROR);
  EXPECT_NE(LogMessages().find("[ERROR] failed to move verified file into place client=classic file=data/sub/huge.pak"),
            std::string::npos);
  EXPECT_EQ(ReadFile(Local("data/sub/huge.pak.v1.gz.tmp")), RawDeflate(File("data/sub/huge.pak").content));
  EXPECT_FALSE(fs::exists(Local("data/sub/huge.pak.extracttmp")));
  EXPECT_EQ(server.RequestsFor("/classic/files/data/sub/huge.pak.gz").size(), 1u);

  fs::remove_all(Local("data/sub/huge.pak"));
  updater->ClearErrorKey();
  Install();
  EXPECT_EQ(server.RequestsFor("/classic/files/data/sub/huge.pak.gz").size(), 1u);
  EXPECT_EQ(ReadFile(Local("data/sub/huge.pak")), File("data/sub/huge.pak").content);
  EXPECT_FALSE(fs::exists(Local("data/sub/huge.pak.v1.gz.tmp")));
}

TEST_F(UpdateInstall, ObsoleteEntryThatCannotBeDeletedIsLoggedAndSkipped) {
  Install();
  MarkInstalled();
  fs::remove(dir.path() / "file_hash_cache" / "classic.json");  // no shortcut
  // A folder with content where the obsolete file was: the delete fails, write access is fine.
  WriteFile(Local("obsolete.dll/inside.txt"), "kept");
  const std::string normal = NormalisedPath(Local("obsolete.dll"));
  const std::vector<std::pair<bool, std::string>> cases = {
      {false, "[WARN] failed to delete obsolete file client=classic path=" + normal + "\n"},
      {true, "[INFO] update check client=classic file=obsolete.dll decision=delete_failed path=" + normal + "\n"},
  };
  for (const auto& [repair, line] : cases) {
    updater->SetForceRepair(repair);
    Mark();
    EXPECT_FALSE(updater->UpdateCheck()) << repair;
    const std::string log = LogSinceMark();
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << repair;
    EXPECT_NE(log.find("[INFO] client ready with no updates client=classic"), std::string::npos) << repair;
    EXPECT_EQ(updater->status(), UpdaterStatus::IDLE);
    EXPECT_EQ(updater->ErrorKey(), "");
    EXPECT_TRUE(fs::exists(Local("obsolete.dll/inside.txt")));
  }
}

}  // namespace
}  // namespace hv::test
