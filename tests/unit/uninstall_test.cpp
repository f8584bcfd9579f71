// Uninstall removes what the launcher installed and refuses dangerous recursive deletes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installed_files.h"
#include "config/launcher_config.h"
#include "support/test_support.h"
#include "system/elevation.h"
#include "update/transfer/client_download.h"
#include "update/client_uninstall.h"
#include "update/transfer/inflate.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::LogMessages;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because that call may invalidate the pointer
  // getenv returned. The name is kept as a bare pointer and has to outlive the object, as a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable did not exist. That differs from a variable set to an empty string:
  // the first is unset again at the end, the second gets its empty value back.
  std::optional<std::string> old_;
};

// Each test starts with the client "classic" entered as installed in the Classic folder below the
// temporary working folder. The tests then add files and, where they want one, a file record, run
// UninstallClient, and compare the disk, the log and the entry.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    config.Load();
    folder = (dir.path() / "Classic").string();
    config.SetInstallPath("classic", folder);
    // All three values differ from what a reset leaves ("0.0.0", not installed, 0), so the two
    // entry checks below cannot both pass on the same state.
    config.ModifyClient("classic", [](ClientEntry& e) {
      e.version = "7";
      e.install_state = kInstallStateReady;
      e.last_run_check = 42;
    });
  }

  // Writes the record that tells the uninstall which files are the launcher's. An empty forPath
  // ties it to the install folder; another path makes a record that belongs to some other install.
  // A failed assertion here ends only this helper, and the test that called it runs on.
  void Record(const std::vector<std::string>& files, const std::string& forPath = "") {
    ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("classic"),
                                   {forPath.empty() ? folder : forPath, files}));
  }

  // A refused uninstall leaves the entry as SetUp made it, in memory and in config.json.
  void ExpectEntryKept() {
    ClientEntry e = *config.FindClient("classic");
    EXPECT_EQ(e.version, "7");
    EXPECT_EQ(e.install_state, kInstallStateReady);
    EXPECT_EQ(e.last_run_check, 42);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "7");
  }

  // A finished uninstall keeps the client in the configuration and puts its fields back to the
  // not-installed state. config.json is read back too, so a reset that was never saved would show.
  void ExpectEntryReset() {
    ClientEntry e = *config.FindClient("classic");
    EXPECT_EQ(e.version, "0.0.0");
    EXPECT_EQ(e.install_state, kInstallStateNotInstalled);
    EXPECT_EQ(e.last_run_check, 0);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "0.0.0");
  }

  // Declared before the configuration, so the working folder is in place when that is built and
  // goes only after it. Relative names such as "config.json" are looked up there.
  ScopedWorkDir dir;
  LauncherConfig config;
  std::string folder;
};

// A leftover is recognised by a recorded name plus one of the suffixes the update steps use.
// Beginning with a recorded name is not enough: c.dat.bak and c.dat.v7.txt do so and must stay.
TEST_F(Uninstall, RecordedFilesGoAndForeignFilesStay) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/data/a.pak", "a");
  WriteFile(folder + "/data/deep/b.pak", "b");
  // What interrupted runs leave beside a file, named as the download and inflate steps
  // name them (an empty manifest version included), also where the file never landed.
  const std::string b = folder + "/data/deep/b.pak";
  WriteFile(b + ".v7.tmp", "partial plain download");
  WriteFile(CompressedFormPath(b, "v7"), "partial compressed download");
  const std::string form = CompressedFormPath(b, "v8");
  WriteFile(form.substr(0, form.size() - 4), "whole compressed form");  // without ".tmp"
  WriteFile(b + kExtractTempSuffix, "partial inflate");
  WriteFile(folder + "/game.exe..tmp", "from a manifest without a version");
  // If this leftover were missed, data/ would not become empty and the check that the folder is
  // gone would fail.
  WriteFile(CompressedFormPath(folder + "/data/never.pak", "v7"), "the file itself never arrived");
  WriteFile(folder + "/system/c.dat", "c");
  WriteFile(folder + "/system/c.dat.bak", "the player's backup");
  WriteFile(folder + "/system/c.dat.v7.txt", "the player's notes");
  WriteFile(folder + "/system/user.ini", "the player's own settings");
  WriteFile(folder + "/screenshots/shot1.png", "mine");
  // Five names are recorded but only four of the files exist, since never.pak was not written. The
  // count removed=4 expected below therefore covers recorded files alone, neither the absent one
  // nor the six temporary files.
  Record({"game.exe", "data/a.pak", "data/deep/b.pak", "data/never.pak", "system/c.dat"});

  UninstallClient(config, "classic");

  EXPECT_FALSE(fs::exists(folder + "/game.exe"));
  EXPECT_FALSE(fs::exists(folder + "/data")) << "folders left empty are removed, deepest first";
  EXPECT_FALSE(fs::exists(folder + "/system/c.dat"));
  EXPECT_FALSE(fs::exists(folder + "/game.exe..tmp"));
  EXPECT_EQ(ReadFile(folder + "/system/user.ini"), "the player's own settings");
  EXPECT_EQ(ReadFile(folder + "/system/c.dat.bak"), "the player's backup");
  EXPECT_EQ(ReadFile(folder + "/system/c.dat.v7.txt"), "the player's notes");
  EXPECT_EQ(ReadFile(folder + "/screenshots/shot1.png"), "mine");
  ExpectEntryReset();
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] uninstall removed installed files client=classic path=" + folder + " removed=4"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] uninstall kept files the launcher did not install client=classic path=" + folder +
                     " kept=6"),  // system/ with user.ini, c.dat.bak, c.dat.v7.txt; screenshots/, shot1.png
            std::string::npos)
      << log;

  // Uninstalling again must not fall back to deleting the folder whole.
  UninstallClient(config, "classic");
  EXPECT_EQ(ReadFile(folder + "/system/user.ini"), "the player's own settings");
  EXPECT_EQ(ReadFile(folder + "/screenshots/shot1.png"), "mine");
  // LogMessages still holds the first run's lines, so this rules out the whole-folder path for
  // both runs.
  EXPECT_EQ(LogMessages().find("uninstall removed folder without a file record"), std::string::npos);
}

// Root is not held back by permission bits, so the uninstall runs in the unprivileged child. What
// it changes in the configuration object stays in the child, which is why the verdict comes back
// as an exit code and the parent looks only at the disk.
TEST_F(Uninstall, FilesThatCouldNotBeRemovedStayRecorded) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/locked/a.pak", "a");
  WriteFile(folder + "/user.txt", "the player's");
  Record({"game.exe", "locked/a.pak"});
  // The tree is opened to the child first and the one folder closed afterwards. Deleting a file
  // needs write permission on its folder, not on the file, so taking the folder's write bits is
  // what protects a.pak.
  test::GrantToUnprivileged(dir.path());
  // A folder the uninstalling user may not change keeps its file.
  fs::permissions(folder + "/locked", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const int rc = test::RunAsUnprivileged([&] {
    UninstallClient(config, "classic");
    auto record = LoadInstalledFiles(InstalledFilesPath("classic"), folder);
    // The record shrinks to what is still on disk: game.exe drops out, a.pak stays listed. With
    // the record gone, a later uninstall could no longer tell a.pak from the player's user.txt.
    return record && record->files == std::vector<std::string>{"locked/a.pak"} && !fs::exists(folder + "/game.exe") &&
                   fs::exists(folder + "/locked/a.pak")
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(folder + "/user.txt"), "the player's");
}

TEST_F(Uninstall, FolderHoldingOnlyRecordedFilesIsRemoved) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/data/a.pak", "a");
  // missing.pak is recorded but not on disk. That counts neither as a failed removal nor as a
  // reason to keep the folder.
  Record({"game.exe", "data/a.pak", "data/missing.pak"});

  UninstallClient(config, "classic");

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(LogMessages().find("uninstall kept files"), std::string::npos);
  ExpectEntryReset();
}

// The list mixes one proper name with a climb out by "..", an absolute path, a second spelling of
// game.exe and a number in place of a string. The odd entries must neither reach outside.txt nor
// stop the uninstall.
TEST_F(Uninstall, RecordEntriesThatLeaveTheFolderAreIgnored) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(dir.path() / "outside.txt", "not the launcher's");
  // A hand-edited record: nothing outside the install folder may be touched through it.
  WriteFile(InstalledFilesPath("classic"),
            nlohmann::json{{"install_path", folder},
                           {"files", {"game.exe", "../outside.txt", dir.str() + "/outside.txt", "./game.exe", 5}}}
                .dump());

  UninstallClient(config, "classic");

  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "not the launcher's");
  EXPECT_FALSE(fs::exists(folder));
}

// Links appear in three places: as the parent of recorded files (data), below a real folder
// (deep/link) and as a recorded entry itself (file.lnk). Only the last may be removed, because
// only there does the record name the link and not something behind it.
TEST_F(Uninstall, LinksAreRemovedAsLinksAndNeverDescendedThrough) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  WriteFile(elsewhere / "x.pak", "on another disk");
  WriteFile(elsewhere / "sub" / "y.pak", "deeper");
  WriteFile(dir.path() / "target.txt", "a link's target");
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/deep/real.pak", "r");
  fs::create_directory_symlink(elsewhere, folder + "/data");       // in a parent position
  fs::create_directory_symlink(elsewhere, folder + "/deep/link");  // ... below a real folder
  fs::create_symlink(dir.path() / "target.txt", folder + "/file.lnk");
  WriteFile(elsewhere / "x.pak.v1.tmp", "a temporary name, but behind a link");
  Record({"game.exe", "data/x.pak", "data/sub/y.pak", "deep/real.pak", "deep/link/x.pak", "file.lnk"});

  // The second round starts from what the first left: a reset entry and the player's links still
  // in the folder. It must not take that remainder for a folder to be deleted whole.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UninstallClient(config, "classic");
    EXPECT_EQ(ReadFile(elsewhere / "x.pak"), "on another disk");
    EXPECT_EQ(ReadFile(elsewhere / "sub" / "y.pak"), "deeper");
    EXPECT_TRUE(fs::exists(elsewhere / "x.pak.v1.tmp"));
    EXPECT_EQ(ReadFile(dir.path() / "target.txt"), "a link's target");
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for
    // target.txt.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/file.lnk"))) << "a recorded link goes, as a link";
    EXPECT_FALSE(fs::exists(folder + "/game.exe"));
    EXPECT_FALSE(fs::exists(folder + "/deep/real.pak"));
    EXPECT_TRUE(fs::is_symlink(folder + "/data")) << "the player's link stays";
    ExpectEntryReset();
  }
}

TEST_F(Uninstall, ConfigurationStaysUsableWhileFilesAreRemoved) {
  std::vector<std::string> files;
  // The files spread over twenty folders: number 1234 becomes data/14/f1234.pak.
  for (int i = 0; i < 2000; ++i) {
    files.push_back("data/" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".pak");
    WriteFile(folder + "/" + files.back(), "x");
  }
  Record(files);

  std::size_t removedSoFar = 0;
  bool answeredDuringRemoval = false;
  std::future<bool> lookup;  // outlives the callback: a lookup still waiting must not block it
  // The callback has to run once for each recorded file, as the final count against files.size()
  // shows. The thousandth call, halfway through, starts the lookup.
  UninstallClient(config, "classic", [&](const std::string&) {
    if (++removedSoFar != 1000) return;
    // Another thread asks for a client while the files are still going; a lock held over
    // the removal would keep it waiting until the end (the wait below gives up long before).
    lookup = std::async(std::launch::async, [&] { return config.FindClient("classic").has_value(); });
    // The wait has a limit because the removal cannot go on until this callback returns. If the
    // removal held the lock, an unlimited wait would leave both sides waiting for each other; this
    // way it ends as a failed expectation.
    answeredDuringRemoval = lookup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });

  EXPECT_TRUE(answeredDuringRemoval);
  // Had the callback never reached its thousandth call, the future would be empty and get() on it
  // undefined.
  ASSERT_TRUE(lookup.valid());
  EXPECT_TRUE(lookup.get());
  EXPECT_EQ(removedSoFar, files.size());
  EXPECT_FALSE(fs::exists(folder));
  ExpectEntryReset();
}

TEST_F(Uninstall, UnknownClientChangesNothing) {
  // The file is taken away first so that a save made for an unknown client would bring it back and
  // be noticed.
  fs::remove("config.json");
  WriteFile(folder + "/game.exe", "exe");
  UninstallClient(config, "nope");
  EXPECT_FALSE(fs::exists("config.json"));
  EXPECT_TRUE(fs::exists(folder + "/game.exe"));
}

// With no record, nothing separates the launcher's files from others, so the decision falls on the
// folder as a whole. RecursiveDeleteRefusal, tested further down, gives an empty reason for a
// Classic folder like this one.
TEST_F(Uninstall, WithoutRecordAnOrdinaryFolderGoesWhole) {
  WriteFile(folder + "/sub/game.bin", "data");
  UninstallClient(config, "classic");
  EXPECT_FALSE(fs::exists(folder));
  ExpectEntryReset();
}

TEST_F(Uninstall, RecordOfAnotherInstallPathCountsAsNone) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/user.txt", "user");
  // The record lies where this client's record belongs but names another folder, so it says
  // nothing about this one. That is why user.txt goes here, though it would stay under a matching
  // record.
  Record({"game.exe"}, (dir.path() / "Elsewhere").string());

  UninstallClient(config, "classic");

  // No usable record: the whole folder goes, since it is an ordinary folder.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(LogMessages().find("[INFO] uninstall removed folder without a file record client=classic path=" + folder),
            std::string::npos);
}

// HOME points into the temporary tree, so the rule about the home folder can be tried without the
// real one. The parent of the home is refused for the same reason as the home itself, since
// deleting it would take the home along.
TEST_F(Uninstall, WithoutRecordDangerousFoldersAreRefused) {
  const std::string home = (dir.path() / "home" / "player").string();
  WriteFile(home + "/notes.txt", "keep me");
  ScopedEnv env("HOME", home);
  // A folder that once was a working folder: a launcher's log, deep down.
  const std::string old = (dir.path() / "Games" / "Old").string();
  WriteFile(old + "/launcher/bin/launcher.log", "another launcher's log");

  const std::pair<std::string, std::string> cases[] = {
      {home, "home"},
      {(dir.path() / "home").string(), "home"},
      {dir.str(), "working_folder"},
      {old, "launcher_files"},
  };
  for (const auto& [target, reason] : cases) {
    SCOPED_TRACE(target);
    config.SetInstallPath("classic", target);
    EXPECT_EQ(UninstallClient(config, "classic"), UninstallResult::DeleteRefused);
    EXPECT_EQ(ReadFile(home + "/notes.txt"), "keep me");
    EXPECT_EQ(ReadFile(old + "/launcher/bin/launcher.log"), "another launcher's log");
    EXPECT_TRUE(fs::exists("config.json"));
    EXPECT_NE(LogMessages().find("[WARN] uninstall refused to delete folder without a file record client=classic path=" +
                                 target + " reason=" + reason),
              std::string::npos);
    // Nothing was removed: the client is still installed there.
    EXPECT_EQ(config.FindClient("classic")->install_path, target);
    ExpectEntryKept();
  }
  EXPECT_EQ(UninstallErrorKey(UninstallResult::DeleteRefused), "error_uninstall_refused");
}

// SetInstallPath refuses a root; a hand-edited config.json can still name one. Such a folder
// is refused before anything is looked at, with or without a record: a record made for "/"
// names files anywhere on the disk.
TEST_F(Uninstall, TheFileSystemRootIsRefusedWithOrWithoutARecord) {
  const fs::path victim = dir.path() / "elsewhere" / "notes.txt";
  WriteFile(victim, "not the launcher's");
  // Run unprivileged, so that even a broken refusal could not wipe the machine.
  test::GrantToUnprivileged(dir.path());
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "with a record" : "without a record");
    // The path without its leading slash is relative to "/", so /tmp/w/elsewhere/notes.txt is
    // recorded as tmp/w/elsewhere/notes.txt. A record for "/" would thus point at this real file.
    if (recorded) Record({victim.relative_path().generic_string()}, "/");
    // The exit code tells which check failed: 1 for the result, 2 for the log line, 3 for an entry
    // that did not keep its version. An expectation failing inside the child would not be counted
    // by the parent.
    const int rc = test::RunAsUnprivileged([&] {
      config.ModifyClient("classic", [](ClientEntry& e) { e.install_path = "/"; });
      if (UninstallClient(config, "classic") != UninstallResult::FolderRefused) return 1;
      if (LogMessages().find("[ERROR] install folder refused client=classic path=/ reason=/ is the root of a file "
                             "system\n") == std::string::npos) {
        return 2;
      }
      return config.FindClient("classic")->version == "7" ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists("/usr"));
    EXPECT_EQ(ReadFile(victim), "not the launcher's");
  }
  EXPECT_EQ(UninstallErrorKey(UninstallResult::FolderRefused), "error_install_folder_refused");
}

TEST(RecursiveDeleteRefusal, NamesEveryDangerousFolder) {
  ScopedWorkDir dir;
  ScopedEnv env("HOME", (dir.path() / "home" / "me").string());
  fs::create_directories(dir.path() / "links");
  fs::create_symlink("/", dir.path() / "links" / "root");
  fs::create_symlink(dir.path(), dir.path() / "links" / "here");
  // The launcher's files lie at different depths: one folder down here, three levels down in
  // Older, directly inside in Oldest. The search has to cover the whole tree.
  WriteFile(dir.path() / "Old" / "config" / "config.json", "{}");
  WriteFile(dir.path() / "Older" / "a" / "b" / "settings.bin", "x");
  WriteFile(dir.path() / "Oldest" / "launcher.log", "x");
  WriteFile(dir.path() / "Near" / "config.json.bak", "x");
  WriteFile(dir.path() / "Near" / "my-launcher.log", "x");
  fs::create_directories(dir.path() / "Linked");
  fs::create_directory_symlink(dir.path() / "Old", dir.path() / "Linked" / "old");
  const std::string own = ExecutablePath();
  // With an empty path, the launcher-folder cases below would be built from an empty folder name
  // and test nothing.
  ASSERT_FALSE(own.empty());
  const fs::path ownDir = fs::path(own).parent_path();

  // An empty reason means the delete may go ahead. Paths are judged by where they lead, after
  // links and ".." are resolved, and need not exist: home/me is never created here. The order of
  // the checks shows too: the working folder also contains the test's home, yet is reported as
  // working_folder.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "root"},
      {"/usr", "protected"},
      {"/usr/share/games", "protected"},
      {"/etc", "protected"},
      {(dir.path() / "home" / "me").string(), "home"},
      {(dir.path() / "home").string(), "home"},
      {(dir.path() / "home" / "me" / ".." / "me").string(), "home"},
      {(dir.path() / "links" / "root").string(), "root"},  // a link to "/" is "/"
      {(dir.path() / "links" / "root" / "usr").string(), "protected"},
      {ownDir.string(), "launcher_folder"},
      {ownDir.parent_path().string(), "launcher_folder"},
      {dir.str(), "working_folder"},
      {dir.path().parent_path().string(), "working_folder"},
      {(dir.path() / "links" / "here").string(), "working_folder"},  // a link to the working folder
      {(dir.path() / "Old" / "config").string(), "launcher_files"},
      {(dir.path() / "Old").string(), "launcher_files"},
      {(dir.path() / "Older").string(), "launcher_files"},
      {(dir.path() / "Oldest").string(), "launcher_files"},
      {(dir.path() / "Near").string(), ""},  // names that only resemble them
      {(dir.path() / "Linked").string(), ""},  // the launcher's files only behind a link, which is not followed
      {(dir.path() / "home" / "me" / "Games").string(), ""},
      {(dir.path() / "Classic").string(), ""},
      {(ownDir / "Classic").string(), ""},  // a client folder inside the launcher's folder may go
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(RecursiveDeleteRefusal(path), reason) << path;
  }
}

TEST(InstalledFiles, MergeKeepsEarlierFilesStillOnDisk) {
  ScopedWorkDir dir;
  const std::string install = (dir.path() / "C").string();
  WriteFile(install + "/old_kept.bin", "x");
  // One file still on disk, one gone, and one that is also in the new list. The disk check applies
  // to earlier files alone: both.bin is not on disk either and stays because the new list names
  // it.
  InstalledFilesRecord previous{install, {"old_kept.bin", "old_gone.bin", "both.bin"}};

  // The paths the engine installs are the paths recorded, in their normalised form.
  InstalledFilesRecord merged = MergeInstalledFiles(
      previous, install, {"new.bin", "both.bin", "sub\\win.bin", "../up", "./extra.bin", "a//b.bin", "bad\x01.bin"});
  EXPECT_EQ(merged.install_path, install);
  // Of seven new paths, "../up" and the one with a control byte are dropped. The other five are
  // normalised, so "sub\win.bin" becomes "sub/win.bin". With old_kept.bin that makes six, sorted,
  // and both.bin appears once.
  EXPECT_EQ(merged.files,
            (std::vector<std::string>{"a/b.bin", "both.bin", "extra.bin", "new.bin", "old_kept.bin", "sub/win.bin"}));

  // A record made for another folder contributes nothing.
  InstalledFilesRecord foreign{(dir.path() / "D").string(), {"old_kept.bin"}};
  // old_kept.bin does exist in this install folder, so only the differing path of the record keeps
  // it out.
  EXPECT_EQ(MergeInstalledFiles(foreign, install, {"new.bin"}).files, std::vector<std::string>{"new.bin"});

  ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("classic"), merged));
  EXPECT_FALSE(fs::exists(InstalledFilesPath("classic").string() + ".tmp"));
  auto loaded = LoadInstalledFiles(InstalledFilesPath("classic"), install);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files, merged.files);
  // Loading compares the stored install path with the one asked for, and a mismatch gives no
  // record. A file that does not parse ends the same way below, without an exception reaching the
  // caller.
  EXPECT_FALSE(LoadInstalledFiles(InstalledFilesPath("classic"), install + "2"));
  WriteFile(InstalledFilesPath("classic"), "{not json");
  EXPECT_FALSE(LoadInstalledFiles(InstalledFilesPath("classic"), install));
}

}  // namespace
}  // namespace hv
