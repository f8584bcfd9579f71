// Uninstall removes what the launcher installed and refuses dangerous recursive deletes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installed_files.h"
#include "config/launcher_config.h"
#include "support/test_support.h"
#include "system/elevation.h"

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
  std::optional<std::string> old_;
};

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    config.Load();
    folder = (dir.path() / "Classic").string();
    config.SetInstallPath("classic", folder);
    config.ModifyClient("classic", [](ClientEntry& e) {
      e.version = "7";
      e.install_state = kInstallStateReady;
      e.last_run_check = 42;
    });
  }

  void Record(const std::vector<std::string>& files, const std::string& forPath = "") {
    ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("classic"),
                                   {forPath.empty() ? folder : forPath, files}));
  }

  void ExpectEntryReset() {
    ClientEntry e = *config.FindClient("classic");
    EXPECT_EQ(e.version, "0.0.0");
    EXPECT_EQ(e.install_state, kInstallStateNotInstalled);
    EXPECT_EQ(e.last_run_check, 0);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "0.0.0");
  }

  ScopedWorkDir dir;
  LauncherConfig config;
  std::string folder;
};

TEST_F(Uninstall, RecordedFilesGoAndForeignFilesStay) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/data/a.pak", "a");
  WriteFile(folder + "/data/deep/b.pak", "b");
  WriteFile(folder + "/data/deep/b.pak.tmp", "partial download");
  WriteFile(folder + "/system/c.dat", "c");
  WriteFile(folder + "/system/user.ini", "the player's own settings");
  WriteFile(folder + "/screenshots/shot1.png", "mine");
  Record({"game.exe", "data/a.pak", "data/deep/b.pak", "system/c.dat"});

  config.UninstallClient("classic");

  EXPECT_FALSE(fs::exists(folder + "/game.exe"));
  EXPECT_FALSE(fs::exists(folder + "/data")) << "folders left empty are removed, deepest first";
  EXPECT_FALSE(fs::exists(folder + "/system/c.dat"));
  EXPECT_EQ(ReadFile(folder + "/system/user.ini"), "the player's own settings");
  EXPECT_EQ(ReadFile(folder + "/screenshots/shot1.png"), "mine");
  ExpectEntryReset();
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] uninstall removed installed files client=classic path=" + folder + " removed=4"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] uninstall kept files the launcher did not install client=classic path=" + folder +
                     " kept=4"),  // system/, user.ini, screenshots/, shot1.png
            std::string::npos);

  // Uninstalling again must not fall back to deleting the folder whole.
  config.UninstallClient("classic");
  EXPECT_EQ(ReadFile(folder + "/system/user.ini"), "the player's own settings");
  EXPECT_EQ(ReadFile(folder + "/screenshots/shot1.png"), "mine");
  EXPECT_EQ(LogMessages().find("uninstall removed folder without a file record"), std::string::npos);
}

TEST_F(Uninstall, FilesThatCouldNotBeRemovedStayRecorded) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/locked/a.pak", "a");
  WriteFile(folder + "/user.txt", "the player's");
  Record({"game.exe", "locked/a.pak"});
  test::GrantToUnprivileged(dir.path());
  // A folder the uninstalling user may not change keeps its file.
  fs::permissions(folder + "/locked", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const int rc = test::RunAsUnprivileged([&] {
    config.UninstallClient("classic");
    auto record = LoadInstalledFiles(InstalledFilesPath("classic"), folder);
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
  Record({"game.exe", "data/a.pak", "data/missing.pak"});

  config.UninstallClient("classic");

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(LogMessages().find("uninstall kept files"), std::string::npos);
  ExpectEntryReset();
}

TEST_F(Uninstall, RecordEntriesThatLeaveTheFolderAreIgnored) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(dir.path() / "outside.txt", "not the launcher's");
  // A hand-edited record: nothing outside the install folder may be touched through it.
  WriteFile(InstalledFilesPath("classic"),
            nlohmann::json{{"install_path", folder},
                           {"files", {"game.exe", "../outside.txt", dir.str() + "/outside.txt", "./game.exe", 5}}}
                .dump());

  config.UninstallClient("classic");

  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "not the launcher's");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Uninstall, RecordOfAnotherInstallPathCountsAsNone) {
  WriteFile(folder + "/game.exe", "exe");
  WriteFile(folder + "/user.txt", "user");
  Record({"game.exe"}, (dir.path() / "Elsewhere").string());

  config.UninstallClient("classic");

  // No usable record: the whole folder goes, since it is an ordinary folder.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(LogMessages().find("[INFO] uninstall removed folder without a file record client=classic path=" + folder),
            std::string::npos);
}

TEST_F(Uninstall, WithoutRecordTheHomeFolderAndItsParentsAreRefused) {
  const std::string home = (dir.path() / "home" / "player").string();
  WriteFile(home + "/notes.txt", "keep me");
  ScopedEnv env("HOME", home);

  for (const std::string& target : {home, (dir.path() / "home").string()}) {
    SCOPED_TRACE(target);
    config.SetInstallPath("classic", target);
    config.UninstallClient("classic");
    EXPECT_EQ(ReadFile(home + "/notes.txt"), "keep me");
    EXPECT_NE(LogMessages().find("[WARN] uninstall refused to delete folder without a file record client=classic path=" +
                                 target + " reason=home"),
              std::string::npos);
    ExpectEntryReset();
  }
}

TEST_F(Uninstall, WithoutRecordTheFileSystemRootIsRefused) {
  // Run unprivileged, so that even a broken refusal could not wipe the machine.
  test::GrantToUnprivileged(dir.path());
  const int rc = test::RunAsUnprivileged([&] {
    config.SetInstallPath("classic", "/");
    config.UninstallClient("classic");
    return LogMessages().find("uninstall refused to delete folder without a file record client=classic path=/ "
                              "reason=root") == std::string::npos;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists("/usr"));
}

TEST(RecursiveDeleteRefusal, NamesEveryDangerousFolder) {
  ScopedWorkDir dir;
  ScopedEnv env("HOME", (dir.path() / "home" / "me").string());
  fs::create_directories(dir.path() / "links");
  fs::create_symlink("/", dir.path() / "links" / "root");
  const std::string own = ExecutablePath();
  ASSERT_FALSE(own.empty());
  const fs::path ownDir = fs::path(own).parent_path();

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
  InstalledFilesRecord previous{install, {"old_kept.bin", "old_gone.bin", "both.bin"}};

  InstalledFilesRecord merged = MergeInstalledFiles(previous, install, {"new.bin", "both.bin", "sub\\win.bin", "../up"});
  EXPECT_EQ(merged.install_path, install);
  EXPECT_EQ(merged.files, (std::vector<std::string>{"both.bin", "new.bin", "old_kept.bin", "sub/win.bin"}));

  // A record made for another folder contributes nothing.
  InstalledFilesRecord foreign{(dir.path() / "D").string(), {"old_kept.bin"}};
  EXPECT_EQ(MergeInstalledFiles(foreign, install, {"new.bin"}).files, std::vector<std::string>{"new.bin"});

  ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("classic"), merged));
  EXPECT_FALSE(fs::exists(InstalledFilesPath("classic").string() + ".tmp"));
  auto loaded = LoadInstalledFiles(InstalledFilesPath("classic"), install);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files, merged.files);
  EXPECT_FALSE(LoadInstalledFiles(InstalledFilesPath("classic"), install + "2"));
  WriteFile(InstalledFilesPath("classic"), "{not json");
  EXPECT_FALSE(LoadInstalledFiles(InstalledFilesPath("classic"), install));
}

}  // namespace
}  // namespace hv
