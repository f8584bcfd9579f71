// halvorn-cli's client commands as processes against the test patch server: exit codes,
// the error line, the progress line, Ctrl-C and the single-instance lock.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/patch_server.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `pred` holds; false after 30 s.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    WriteFile("settings.bin",
              EncodeSettingsPayload(nlohmann::json{{"patch_url", server.BaseUrl()}}.dump(), kBuildSettingsKey));
    Publish("v1", {{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", RandomBytes(40000, 11)}});
  }

  void Publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& runPath = "game.sh") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : files) {
      list.push_back({{"path", path}, {"size", content.size()}, {"sha256", Sha256Hex(content)}});
      server.PutFile("/classic/files/" + path, content);
    }
    server.PutFile("/classic/manifest.json",
                   nlohmann::json{{"manifest_version", version}, {"run_path", runPath}, {"files", list}}.dump());
  }

  std::string Local(const std::string& p) const { return (dir.path() / "Classic" / p).string(); }

  ScopedWorkDir dir;
  PatchServer server;
};

TEST_F(CliCommands, WrongUsageExits64) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"check"},
      {"install", "classic", "extra"},
      {"play", "no-such-client"},
      {"install", "bogus"},
      {"uninstall", "bogus"},
      {"set-install-path", "classic"},
      {"set-install-path", "classic", ""},
  };
  // The previous run's log, which support asks for, and its configuration.
  WriteFile("launcher.log", "previous run\n");
  WriteFile("config.json", R"({"clients": {"extra": {}}})");
  for (const auto& args : cases) {
    CliResult r = RunCli(args);
    EXPECT_EQ(r.rc, 64) << (args.empty() ? "" : args[0]) << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: halvorn-cli"), std::string::npos);
    EXPECT_EQ(ReadFile("launcher.log"), "previous run\n") << (args.empty() ? "" : args[0]);
    EXPECT_EQ(ReadFile("config.json"), R"({"clients": {"extra": {}}})");
  }
  EXPECT_NE(RunCli({"install", "bogus"}).err.find("unknown client 'bogus' (configured: classic, extra, interlude, salvation)"),
            std::string::npos);
  // Nothing ran: an unknown client does not reach the patch server.
  EXPECT_TRUE(server.Requests().empty());
  // A client configured only in config.json is known before anything is loaded.
  EXPECT_EQ(RunCli({"set-install-path", "extra", (dir.path() / "Extra").string()}).rc, 0);
}

TEST_F(CliCommands, ExitCodesFollowTheClientsState) {
  CliResult r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.out, "classic not installed\n");
  EXPECT_NE(r.err.find("[INFO] launcher check skipped in headless mode client=classic"), std::string::npos);

  r = RunCli({"play", "classic"});
  EXPECT_EQ(r.rc, 2) << r.err;

  r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic ready version=v1\n");
  EXPECT_NE(r.err.find("READY 100.0% 40010/40010 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(Local("data/a.pak")));

  // Installed: the folder cannot be moved away from under the install.
  r = RunCli({"set-install-path", "classic", (dir.path() / "Other").string()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(LastLine(r.err), "error: error: Error");

  r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic up to date version=v1\n");

  Publish("v2", {{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", RandomBytes(40000, 12)}});
  // check, install --dry-run and update --dry-run say what the update would fetch and
  // change nothing: not the install, config.json or the hash cache, and no file is fetched.
  const auto snapshot = [&] {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
      const std::string rel = fs::relative(item.path(), dir.path()).string();
      if (item.is_regular_file() && rel != "launcher.log") tree[rel] = ReadFile(item.path());
    }
    return tree;
  };
  const auto before = snapshot();
  server.ClearRequests();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "classic"},
                                               {"install", "--dry-run", "classic"},
                                               {"update", "classic", "--dry-run"}}) {
    SCOPED_TRACE(args[0]);
    r = RunCli(args);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "classic update available version=v2 files=1 bytes=40000 (39.1 KiB)\n");
  }
  EXPECT_EQ(snapshot(), before);
  for (const auto& request : server.Requests()) EXPECT_EQ(request.path, "/classic/manifest.json");
  EXPECT_EQ(RunCli({"repair", "--dry-run", "classic"}).rc, 64);

  // A file where the update needs a folder: the run fails with the updater's error key.
  fs::remove_all(Local("data"));
  WriteFile(Local("data"), "in the way");
  r = RunCli({"update", "classic"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(LastLine(r.err).rfind("error: error_folder_not_writable: ", 0), 0u) << r.err;
  EXPECT_NE(LastLine(r.err), "error: error_folder_not_writable: error_folder_not_writable") << "no English text";

  // An unreachable patch server leaves the check without a verdict: an error, not "up to date".
  server.Stop();
  r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(LastLine(r.err), "error: error: Error");
}

// set-install-path says whether config.json took the new folder: where no temporary file
// can be made beside it the file is written in place; on a full disk the command fails.
TEST_F(CliCommands, SetInstallPathReportsWhetherConfigJsonWasSaved) {
  fs::create_directory("config.json.tmp");
  const fs::path elsewhere = dir.path() / "Elsewhere";
  CliResult r = RunCli({"set-install-path", "classic", elsewhere.string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic install_path=" + elsewhere.string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]["install_path"], elsewhere.string());
  EXPECT_TRUE(fs::is_directory("config.json.tmp"));
  fs::remove("config.json.tmp");

  // config.json lives (through a link) on a volume with no room left.
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  const std::string saved = ReadFile("config.json");
  const int rc = RunOnTinyVolume(small, 64 * 1024, [&] {
    WriteFile(small / "config.json", saved);
    fs::remove("config.json");
    fs::create_symlink(small / "config.json", "config.json");
    {
      std::ofstream fill(small / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    const CliResult full = RunCli({"set-install-path", "classic", (dir.path() / "Full").string()});
    std::fprintf(stderr, "%s", full.err.c_str());
    if (full.rc != 1) return 10;
    if (LastLine(full.err) != "error: error: Error") return 11;
    if (!full.out.empty()) return 12;
    if (ReadFile(small / "config.json") != saved) return 13;
    if (fs::exists(small / "config.json.tmp")) return 14;
    return 0;
  });
  if (rc == kNoTinyVolume) GTEST_SKIP() << "this system does not allow a private tmpfs mount";
  EXPECT_EQ(rc, 0) << "10 exit code, 11 error line, 12 printed a path, 13 config.json changed, 14 temporary file left";
}

// The install state a command starts from is read off the install folder, not taken from
// config.json: a moved install is found again in its new folder, and a client whose game
// is gone is not installed whatever config.json says.
TEST_F(CliCommands, InstallStateComesFromTheInstallFolder) {
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const fs::path moved = dir.path() / "Moved Client";
  fs::rename(dir.path() / "Classic", moved);

  CliResult r = RunCli({"set-install-path", "classic", moved.string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic install_path=" + moved.string() + "\n");
  nlohmann::json config = nlohmann::json::parse(ReadFile("config.json"));
  EXPECT_EQ(config["clients"]["classic"]["install_path"], moved.string());
  config["clients"]["classic"]["install_state"] = 0;
  WriteFile("config.json", config.dump());
  // The hash cache belongs to the old folder, so the check compares the files themselves
  // and finds them whole; a client taken for absent would be "not installed" instead.
  r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic up to date version=v1\n");
  // The full run verifies the files in their new place and fetches none of them.
  server.ClearRequests();
  r = RunCli({"update", "classic"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic ready version=v1\n");
  for (const auto& request : server.Requests()) EXPECT_EQ(request.path, "/classic/manifest.json");

  // config.json now says ready; without the game's executable the client is not installed.
  fs::remove(moved / "game.sh");
  for (const char* command : {"check", "play"}) {
    SCOPED_TRACE(command);
    r = RunCli({command, "classic"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "classic not installed\n");
  }
}

// play checks the patch server first only when the last check is more than 300 seconds
// old, brings the client up to date when that check finds updates, then starts the game.
TEST_F(CliCommands, PlayChecksFirstOnlyWhenTheLastCheckIsOld) {
  const std::string game = "#!/bin/sh\necho played >> played.txt\n";
  const std::string pakV2 = RandomBytes(40000, 13);
  Publish("v1", {{"game.sh", game}, {"data/a.pak", RandomBytes(40000, 11)}});
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);

  struct Case {
    const char* name;
    std::int64_t lastCheckAge;  // seconds before now
    bool newVersion;            // v2 is published before play
    bool checked;
  };
  const Case cases[] = {
      {"checked 200 s ago", 200, false, false},
      {"checked 301 s ago", 301, false, true},
      {"old check finds an update", 1000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.newVersion) Publish("v2", {{"game.sh", game}, {"data/a.pak", pakV2}});
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    nlohmann::json config = nlohmann::json::parse(ReadFile("config.json"));
    config["clients"]["classic"]["last_run_check"] = now - c.lastCheckAge;
    WriteFile("config.json", config.dump());
    fs::remove(Local("played.txt"));
    server.ClearRequests();

    const CliResult r = RunCli({"play", "classic"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "classic started\n");
    EXPECT_EQ(server.RequestsFor("/classic/manifest.json").empty(), !c.checked);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Local("played.txt")); })) << r.err;
    EXPECT_EQ(ReadFile(Local("played.txt")), "played\n");
    config = nlohmann::json::parse(ReadFile("config.json"));
    EXPECT_EQ(config["clients"]["classic"]["version"], c.newVersion ? "v2" : "v1");
    if (c.newVersion) {
      EXPECT_EQ(ReadFile(Local("data/a.pak")), pakV2);
    }
    // A play counts as a check: the next one within 300 seconds goes straight to the game.
    EXPECT_GE(config["clients"]["classic"]["last_run_check"].get<std::int64_t>(), now);
  }
}

// Sets (or, with nullopt, unsets) an environment variable, which halvorn-cli inherits, for
// the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string EnglishCatalogText(const std::string& key) {
  const auto en = nlohmann::json::parse(ReadFile(std::string(HALVORN_LAUNCHER_DIR) + "/languages/en.json"));
  return en.value(key, std::string());
}

// A Windows client on Linux without Wine: play fails with the key that tells the player to
// install it, and nothing else is tried.
TEST_F(CliCommands, PlayWithoutWineSaysToInstallIt) {
  Publish("v1", {{"bin/game.exe", std::string("MZ\x90\0", 4) + RandomBytes(2000, 5)}}, "bin/game.exe");
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const fs::path bin = dir.path() / "empty-bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string());

  const CliResult r = RunCli({"play", "classic"});
  EXPECT_EQ(r.rc, 1) << r.err;
  const std::string text = EnglishCatalogText("error_wine_missing");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(LastLine(r.err), "error: error_wine_missing: " + text) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = ReadFile("launcher.log");
  EXPECT_NE(log.find("[ERROR] wine not found path=" + Local("bin/game.exe") + " wine=wine"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] play failed client=classic"), std::string::npos) << log;
  EXPECT_EQ(log.find("xdg-open"), std::string::npos) << log;
}

// The real thing: a Windows program built by mingw-w64, installed from the patch server and
// started by play through the real Wine, headless, with its prefix in the launcher's data
// folder. Wine's first start makes that prefix, which takes a while.
TEST_F(CliCommands, PlayStartsAWindowsClientThroughWine) {
#ifndef HV_WINE_MARKER_EXE
  GTEST_SKIP() << "no mingw-w64 compiler (x86_64-w64-mingw32-gcc-posix) was found when configuring, so the "
                  "Windows test program was not built";
#else
  if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "wine is not installed";
  Publish("v1", {{"bin/game.exe", ReadFile(HV_WINE_MARKER_EXE)}}, "bin/game.exe");
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const fs::path prefix = dir.path() / ".cli-data" / "Halvorn" / "wine";  // XDG_DATA_HOME of RunCli
  ScopedEnv ownPrefix("WINEPREFIX", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv quiet("WINEDEBUG", "-all");
  // No Mono or Gecko download offer while the prefix is made.
  ScopedEnv overrides("WINEDLLOVERRIDES", "mscoree,mshtml=");

  const CliResult r = RunCli({"play", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic started\n");
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (!fs::exists(Local("bin/played.txt")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadFile(Local("bin/played.txt")), "played under wine\n");
  EXPECT_TRUE(fs::is_directory(prefix / "drive_c")) << prefix;
  const std::string log = ReadFile("launcher.log");
  EXPECT_NE(log.find("[INFO] launch succeeded via wine path=" + Local("bin/game.exe") + " pid="), std::string::npos)
      << log;
#ifdef HV_WINESERVER
  // The wine server writes the prefix's registry when it ends: let it finish before the
  // folder goes.
  const std::string wait = "WINEPREFIX='" + prefix.string() + "' '" HV_WINESERVER "' -w";
  EXPECT_EQ(std::system(wait.c_str()), 0);
#endif
#endif
}

TEST_F(CliCommands, ProgressLineAndCtrlCStopTheRun) {
  // The transfer stalls halfway until the run is stopped, so the plain progress line
  // (every few seconds) shows it however slow the machine is.
  server.SetFault("/classic/files/data/a.pak", {.stallAfterBytes = 20000});
  bool sawProgress = false;
  CliResult second;
  CliResult r = RunCli({"install", "classic"}, [&](pid_t pid, const std::string& errFile) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(errFile).find("DOWNLOADING") != std::string::npos) {
        sawProgress = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // The running command holds the session's lock.
    second = RunCli({"check", "classic"});
    kill(pid, SIGINT);
  });
  ASSERT_TRUE(sawProgress) << r.err;
  EXPECT_EQ(r.rc, 130) << r.err;
  EXPECT_NE(r.err.find("[INFO] updater stop completed client=classic"), std::string::npos);
  EXPECT_NE(r.err.find(" bytes "), std::string::npos);
  EXPECT_NE(r.err.find("/40010 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("data/a.pak"), std::string::npos);
  EXPECT_FALSE(fs::exists(Local("data/a.pak")));

  EXPECT_EQ(second.rc, 1) << second.err;
  EXPECT_NE(second.err.find("another launcher is running"), std::string::npos);
  EXPECT_EQ(LastLine(second.err), "error: error: Error");
}

// set-install-path FOLDER, an install that fails (one file answering 404, so no run
// reaches READY), then uninstall: only what the launcher put there may go.
void FailedInstallThenUninstall(const std::string& folder) {
  CliResult r = RunCli({"set-install-path", "classic", folder});
  ASSERT_EQ(r.rc, 0) << r.err;
  r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_TRUE(fs::exists(fs::path(folder) / "game.sh")) << "a file arrives before the run fails";
  r = RunCli({"uninstall", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic uninstalled\n");
  EXPECT_EQ(r.err.find("uninstall removed folder without a file record"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[INFO] uninstall kept files the launcher did not install client=classic"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(fs::path(folder) / "game.sh"));
}

TEST_F(CliCommands, UninstallAfterAFailedInstallKeepsThePlayersFolder) {
  server.SetFault("/classic/files/data/a.pak", {.status = 404});
  const fs::path games = dir.path() / "MyGames";
  WriteFile(games / "saves" / "slot1.sav", "the player's");
  WriteFile(games / "notes.txt", "mine");
  FailedInstallThenUninstall(games.string());
  EXPECT_EQ(ReadFile(games / "saves" / "slot1.sav"), "the player's");
  EXPECT_EQ(ReadFile(games / "notes.txt"), "mine");
}

TEST_F(CliCommands, UninstallAfterAFailedInstallIntoTheWorkingFolderKeepsIt) {
  server.SetFault("/classic/files/data/a.pak", {.status = 404});
  WriteFile("notes.txt", "mine");
  FailedInstallThenUninstall(".");
  for (const char* kept : {"config.json", "settings.bin", "launcher.log"}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(ReadFile("notes.txt"), "mine");
}

TEST_F(CliCommands, LogLinesOnATerminalNeverShareTheProgressLine) {
  server.SetFault("/classic/files/data/a.pak", {.stallAfterBytes = 20000});
  bool sawProgress = false;
  bool sawFailure = false;
  std::size_t failureAt = std::string::npos;
  const std::string failure = "[WARN] download attempt failed client file=data/a.pak attempt=1/";
  CliResult r = RunCliOnTerminal({"install", "classic"}, [&](pid_t pid, const std::function<std::string()>& received) {
    sawProgress = WaitUntil([&] { return received().find("\rDOWNLOADING") != std::string::npos; });
    // Cutting the stalled transfer makes the worker log while the progress line is shown.
    server.Stop();
    sawFailure = WaitUntil([&] { return (failureAt = received().find(failure)) != std::string::npos; });
    kill(pid, SIGINT);
  });
  ASSERT_TRUE(sawProgress) << r.err;
  ASSERT_TRUE(sawFailure) << r.err;
  EXPECT_EQ(r.rc, 130);

  // What each screen row finally shows is the text after its last carriage return: every
  // log line must own its row from the first column.
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    const std::string row = r.err.substr(start, end - start);
    const std::string shown = row.substr(row.rfind('\r') == std::string::npos ? 0 : row.rfind('\r') + 1);
    for (const char* level : {"[INFO] ", "[WARN] ", "[ERROR] "}) {
      const std::size_t at = shown.find(level);
      EXPECT_TRUE(at == std::string::npos || at == 0) << "row: " << shown;
    }
    start = end + 1;
  }
  // Below the log line the progress line is drawn again.
  const std::size_t after = r.err.find('\n', failureAt) + 1;
  EXPECT_EQ(r.err.compare(after, 11, "DOWNLOADING"), 0) << r.err.substr(after, 80);
}

// --limit-rate holds one CLI run to the given budget; a rate it cannot read is a usage
// error before anything runs.
TEST_F(CliCommands, LimitRateHoldsTheRunToItsBudget) {
  Publish("v1", {{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", RandomBytes(40000, 11)}, {"data/b.pak", RandomBytes(40000, 12)}});
  for (const char* bad : {"--limit-rate=fast", "--limit-rate=0"}) {
    const CliResult r = RunCli({bad, "install", "classic"});
    EXPECT_EQ(r.rc, 64) << bad;
    EXPECT_NE(r.err.find("for --limit-rate"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server.Requests().empty());

  const auto start = std::chrono::steady_clock::now();
  const CliResult r = RunCli({"install", "--limit-rate", "16K", "classic"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic ready version=v1\n");
  // 80 KiB at 16 KiB/s, the two files together: 5 s at the least.
  EXPECT_GE(elapsed, 4800ms);
  // The plain progress line a few seconds in: the recent rate, the time left at it, and one
  // of the two large files (never the small one that finished first).
  const std::regex line(R"(DOWNLOADING +[0-9.]+% [0-9]+/80010 bytes 1[0-9]\.[0-9] KiB/s [0-9]s left data/[ab]\.pak\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

}  // namespace
}  // namespace hv::test
