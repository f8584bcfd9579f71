// A client's whole life through halvorn-cli against a real nginx serving a patch tree:
// install, update, repair, play and uninstall.


#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "e2e/nginx_publish.h"
#include "e2e/nginx_server.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One scratch folder carries the client from install to uninstall. Publish lays a version into the
// tree that nginx serves, RunCli acts on the working directory, and the checks read the files
// under Classic and config.json there. The stages build on each other, so their order matters.
class ClientLifecycle : public ::testing::Test {
 protected:
  void Publish(const std::string& version, const std::vector<ClientFile>& files) { PublishClassic(nginx, version, files); }
  std::string Local(const std::string& p) const { return (dir.path() / "Classic" / p).string(); }
  // Parsed anew on each call, so a check sees what the latest command wrote.
  nlohmann::json Config() const { return nlohmann::json::parse(ReadFile("config.json")); }

  // Declared before nginx, whose folder lies inside it: members are built in this order and
  // destroyed in reverse, so the server goes before its folder does.
  ScopedWorkDir dir;
  Nginx nginx{dir.path() / "nginx"};
};

TEST_F(ClientLifecycle, InstallUpdateRepairPlayUninstall) {
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx" / "error.log");
  WriteFile("settings.bin",
            EncodeSettingsPayload(nlohmann::json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  const std::string game = "#!/bin/sh\necho played > played.txt\n";
  const std::string textV1 = std::string(20000, 't');
  const std::string pakV1 = RandomBytes(300000, 1);
  Publish("v1", {{.path = "bin/game.sh", .content = game},
                 {.path = "data/text.dat", .content = textV1, .compressed = true},
                 {.path = "data/world.pak", .content = pakV1}});

  CliResult r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("data/text.dat")), textV1);
  EXPECT_EQ(ReadFile(Local("data/world.pak")), pakV1);
  EXPECT_EQ(Config()["clients"]["classic"]["version"], "v1");
  // No published version lists this file, and it is planted before the update, so it has to
  // survive update, repair and uninstall.
  WriteFile(Local("screenshots/shot1.png"), "the player's picture");

  // Update: one changed file, one new one.
  const std::string pakV2 = RandomBytes(300000, 2);
  const std::string extra = RandomBytes(5000, 3);
  // A version is published as its full file list. Here game.sh and text.dat are unchanged,
  // world.pak keeps its length but has new bytes, and new.pak needs a folder that v1 did not have.
  Publish("v2", {{.path = "bin/game.sh", .content = game},
                 {.path = "data/text.dat", .content = textV1, .compressed = true},
                 {.path = "data/world.pak", .content = pakV2},
                 {.path = "data/extra/new.pak", .content = extra}});
  r = RunCli({"check", "classic"});
  // Exit code 2 means there is something to fetch: v1 is installed while v2 is published.
  EXPECT_EQ(r.rc, 2) << r.err;
  r = RunCli({"update", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("data/world.pak")), pakV2);
  EXPECT_EQ(ReadFile(Local("data/extra/new.pak")), extra);
  EXPECT_EQ(Config()["clients"]["classic"]["version"], "v2");

  // Repair finds a damaged file of the right size.
  std::string damaged = pakV2;
  // XOR with a nonzero value must change the byte, and the length stays 300000, so only a
  // comparison of contents can find the damage.
  damaged[1000] ^= 0x55;
  WriteFile(Local("data/world.pak"), damaged);
  r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 0) << "a version match skips the file comparison";
  // config.json still says v2 here, so repair has to hash the files although the version matches.
  r = RunCli({"-v", "repair", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("data/world.pak")), pakV2);
  EXPECT_NE(r.err.find("reason=hash_mismatch"), std::string::npos);

  // Play: the run gave the game's executable (and only it) its execute bit.
  EXPECT_NE(fs::status(Local("bin/game.sh")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(Local("data/text.dat")).permissions() & fs::perms::owner_exec, fs::perms::none);
  r = RunCli({"play", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic started\n");
  // play returns once the game is started, so the script's output is polled for up to 10 seconds.
  // The relative name in the script makes the file land in bin only if the game is started in its
  // own folder.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(Local("bin/played.txt")) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadFile(Local("bin/played.txt")), "played\n");

  // Uninstall removes what was installed; what the player and the game wrote stays.
  r = RunCli({"uninstall", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* f : {"bin/game.sh", "data/text.dat", "data/world.pak", "data/extra/new.pak"}) {
    EXPECT_FALSE(fs::exists(Local(f))) << f;
  }
  // The data folder held installed files only, so it goes too, while bin and screenshots keep
  // files that were not installed.
  EXPECT_FALSE(fs::exists(Local("data")));
  EXPECT_EQ(ReadFile(Local("screenshots/shot1.png")), "the player's picture");
  EXPECT_EQ(ReadFile(Local("bin/played.txt")), "played\n");
  EXPECT_EQ(Config()["clients"]["classic"]["version"], "0.0.0");
  r = RunCli({"uninstall", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("screenshots/shot1.png")), "the player's picture") << "a second uninstall deleted it";

  r = RunCli({"check", "classic"});
  // The same exit code as for a pending update; the text on stdout tells the two apart.
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out, "classic not installed\n");
}

}  // namespace
}  // namespace hv::test
