// halvorn-cli's client commands as processes against the test patch server: exit codes,
// the error line, the progress line, Ctrl-C and the single-instance lock.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/installed_files.h"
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
    // The one useful line and where the help is, not the whole help.
    EXPECT_NE(r.err.find("see 'halvorn-cli "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("commands:"), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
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
  EXPECT_NE(ReadFile("launcher.log").find("[INFO] launcher check skipped in headless mode client=classic"),
            std::string::npos);

  r = RunCli({"play", "classic"});
  EXPECT_EQ(r.rc, 2) << r.err;

  r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic ready version=v1\n");
  EXPECT_NE(r.err.find("READY 100.0%  39.1 KiB / 39.1 KiB"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(Local("data/a.pak")));

  // Installed: the folder cannot be moved away from under the install.
  r = RunCli({"set-install-path", "classic", (dir.path() / "Other").string()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(LastLine(r.err), "error: error_client_installed: The client is installed; uninstall it before choosing "
                             "another folder.");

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
      // The lock file names its holder, the last command's process.
      if (item.is_regular_file() && rel != "launcher.log" && rel.rfind(".cli-runtime", 0) != 0) {
        tree[rel] = ReadFile(item.path());
      }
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
    EXPECT_EQ(r.out, "classic update available version=v2 files=1 bytes=40000 (39.1 KiB) deletes=0\n");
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
  EXPECT_EQ(LastLine(r.err), "error: error_server_unreachable: The patch server could not be reached.");
}

// check and --dry-run name the present files an update would delete, and delete nothing;
// deletions alone are an update too.
TEST_F(CliCommands, CheckSaysWhatAnUpdateWouldDelete) {
  Publish("v1", {{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", "a"}, {"data/old.pak", "old"}});
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const auto publishWithDeletes = [&](const std::string& version, const std::string& a) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : {std::pair<std::string, std::string>{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", a}}) {
      list.push_back({{"path", path}, {"size", content.size()}, {"sha256", Sha256Hex(content)}});
      server.PutFile("/classic/files/" + path, content);
    }
    for (const char* gone : {"data/old.pak", "data/never-there.pak"}) {
      list.push_back({{"path", gone}, {"size", 0}, {"sha256", ""}, {"action", "delete"}});
    }
    server.PutFile("/classic/manifest.json",
                   nlohmann::json{{"manifest_version", version}, {"run_path", "game.sh"}, {"files", list}}.dump());
  };
  struct Case {
    std::string a;  // data/a.pak of the new version
    std::string line;
  };
  const Case cases[] = {
      {"changed", "classic update available version=v2 files=1 bytes=7 (7 B) deletes=1\n"},
      {"a", "classic update available version=v2 files=0 bytes=0 (0 B) deletes=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    publishWithDeletes("v2", c.a);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "classic"}, {"update", "--dry-run", "classic"}}) {
      CliResult r = RunCli(args);
      EXPECT_EQ(r.rc, 2) << r.err;
      EXPECT_EQ(r.out, c.line);
      EXPECT_NE(r.err.find("would delete data/old.pak\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("never-there"), std::string::npos) << r.err;
      std::vector<std::string> json{"--json"};
      json.insert(json.end(), args.begin(), args.end());
      r = RunCli(json);
      const auto last = nlohmann::json::parse(LastLine(r.out));
      EXPECT_EQ(last["deletes"], 1);
      EXPECT_EQ(last["delete_paths"], nlohmann::json::array({"data/old.pak"}));
    }
    EXPECT_EQ(ReadFile(Local("data/old.pak")), "old");
  }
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
    if (LastLine(full.err).rfind("error: error_config_not_saved: ", 0) != 0) return 11;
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
  EXPECT_NE(r.err.find("halvorn-cli: the game of classic is a Windows program and there is no Wine to start it "
                       "(no wine on PATH)\nerror: "),
            std::string::npos)
      << r.err;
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

// halvorn-publish (or any tool beside halvorn-cli) with `args`, through the shell.
CliResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input = "/dev/null") {
  std::string cmd = "'" + std::string(HALVORN_LAUNCHER_DIR) + "/" + program + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " <'" + input + "' >.tool-out 2>.tool-err";
  CliResult r;
  const int status = std::system(cmd.c_str());
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(".tool-out");
  r.err = ReadFile(".tool-err");
  return r;
}

// Both tools: --version, --help after any command, "--opt=value", aligned help, completion.
TEST_F(CliCommands, VersionHelpAndCompletion) {
  CliResult r = RunCli({"--version"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string("halvorn-cli ") + LAUNCHER_VERSION + "\n");
  EXPECT_EQ(RunTool("halvorn-publish", {"--version"}).out, std::string("halvorn-publish ") + LAUNCHER_VERSION + "\n");
  // Help after arguments, including a sub-action, is help, not a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "classic", "--help"}, {"uninstall", "-h"}, {"play", "classic", "--help"}}) {
    r = RunCli(args);
    EXPECT_EQ(r.rc, 0) << args[0] << r.err;
    EXPECT_EQ(r.out.rfind("usage: halvorn-cli " + args[0], 0), 0u) << r.out;
  }
  EXPECT_EQ(RunTool("halvorn-publish", {"settings", "encode", "--help"}).rc, 0);
  // The summaries of the command list start in one column, and no line is padded or run
  // past 80 columns by a command's long argument list (shown in its own help, wrapped).
  for (const char* tool : {"halvorn-cli", "halvorn-publish"}) {
    r = RunTool(tool, {"--help"});
    std::set<std::size_t> columns;
    std::istringstream lines(r.out.substr(r.out.find("commands:\n") + 10));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      columns.insert(line.find_first_not_of(' ', line.find("  ", 2)));
      EXPECT_LE(line.size(), 80u) << tool << ": " << line;
    }
    EXPECT_EQ(columns.size(), 1u) << r.out;
  }
  r = RunTool("halvorn-publish", {"client", "--help"});
  EXPECT_EQ(r.out.rfind("usage: halvorn-publish client --id CLIENT", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[--force] SOURCE_DIR OUTPUT_DIR\n"), std::string::npos) << r.out;
  std::istringstream usage(r.out.substr(0, r.out.find("\n\n")));
  for (std::string line; std::getline(usage, line);) EXPECT_LE(line.size(), 80u) << line;
  // The completion script beside the tools knows every command and a command's options.
  const std::string completion = ReadFile(std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-cli.bash");
  for (const char* word : {"complete -o filenames -F _halvorn_cli halvorn-cli", "uninstall) words=", "--wait", "--json",
                           "set-install-path", "self-update"}) {
    EXPECT_NE(completion.find(word), std::string::npos) << word;
  }
}

// What bash offers for `line` (words split at spaces; a trailing space starts an empty word)
// with the completion script beside the tools, through its function and compgen.
std::set<std::string> Completions(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string w; split >> w;) words.push_back(w);
  if (line.empty() || line.back() == ' ') words.push_back("");
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  WriteFile("complete.sh", "source '" + std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-cli.bash'\nCOMP_WORDS=(" + array +
                               ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                               "\n_halvorn_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
  EXPECT_EQ(std::system("bash complete.sh > complete.out 2>&1"), 0) << ReadFile("complete.out");
  std::set<std::string> offered;
  std::istringstream lines(ReadFile("complete.out"));
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty()) offered.insert(l);
  }
  return offered;
}

// The completion finds the command after global options and their values, offers each
// command's own words (options, client ids, language codes, folders for a DIR) and
// nothing after "--" or for an option's value.
TEST_F(CliCommands, CompletionOffersWhatTheCommandLineTakes) {
  fs::create_directories("Games/Classic");
  WriteFile("classic-notes.txt", "a file that is never offered");
  using Set = std::set<std::string>;
  struct Case {
    std::string line;
    Set offered;  // exactly these
  };
  const Case cases[] = {
      {"halvorn-cli ins", {"install"}},
      {"halvorn-cli --l", {"--limit-rate"}},
      {"halvorn-cli -v install cl", {"classic"}},
      {"halvorn-cli --json check cl", {"classic"}},
      {"halvorn-cli --limit-rate 2M update cl", {"classic"}},
      {"halvorn-cli --limit-rate = 2M -q update cl", {"classic"}},
      {"halvorn-cli install --d", {"--dry-run"}},
      {"halvorn-cli -q update --dry", {"--dry-run"}},
      {"halvorn-cli check --dry", {}},
      {"halvorn-cli --limit-rate ", {}},
      {"halvorn-cli language k", {"ko"}},
      {"halvorn-cli play classic --w", {"--wait"}},
      {"halvorn-cli play classic -- ", {}},
      {"halvorn-cli play classic -- --w", {}},
      {"halvorn-cli set-install-path classic Ga", {"Games"}},
      {"halvorn-cli nonesuch cl", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Completions(c.line), c.offered);
  }
  // Every word after a command: no file names, the global options, the client ids.
  const Set check = Completions("halvorn-cli --json check ");
  for (const char* word : {"classic", "interlude", "salvation", "--json", "--limit-rate", "-q"}) {
    EXPECT_TRUE(check.count(word)) << word;
  }
  EXPECT_FALSE(check.count("classic-notes.txt"));
  EXPECT_FALSE(check.count("Games"));
  const Set languages = Completions("halvorn-cli language ");
  for (const char* code : {"cn", "en", "es", "ko", "pt", "ru"}) EXPECT_TRUE(languages.count(code)) << code;
}

// "--opt=value" reaches a command as "--opt value": the settings key given either way.
TEST_F(CliCommands, OptionValueWithAnEqualsSign) {
  const std::string key = "0123456789abcdef";
  WriteFile("plain.json", R"({"patch_url": "http://x.example"})");
  const auto a = RunTool("halvorn-publish", {"settings", "--key", key, "encode"}, "plain.json");
  const auto b = RunTool("halvorn-publish", {"settings", "--key=" + key, "encode"}, "plain.json");
  EXPECT_EQ(a.rc, 0) << a.err;
  EXPECT_EQ(b.rc, a.rc) << b.err;
  EXPECT_EQ(b.out, a.out);
}

// What each output mode prints for the same install.
TEST_F(CliCommands, OutputModes) {
  struct Case {
    std::vector<std::string> options;
    bool logOnStderr;
    bool progressOnStderr;
    std::string out;  // "" for none; "json" for events
  };
  const Case cases[] = {
      {{}, false, true, "classic ready version=v1\n"},
      {{"-v"}, true, true, "classic ready version=v1\n"},
      {{"-q"}, false, false, ""},
      {{"--json"}, false, false, "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
    fs::remove_all(dir.path() / "Classic");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"install", "classic"});
    const CliResult r = RunCli(args);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("[INFO] ") != std::string::npos, c.logOnStderr) << r.err;
    EXPECT_EQ(r.err.find("READY 100.0%") != std::string::npos, c.progressOnStderr) << r.err;
    // The log itself is whole in every mode.
    EXPECT_NE(ReadFile("launcher.log").find("[INFO] launcher check skipped in headless mode"), std::string::npos);
    if (c.out != "json") {
      EXPECT_EQ(r.out, c.out);
      continue;
    }
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(events.empty());
    std::set<std::string> statuses;
    bool finalProgress = false;
    for (const auto& e : events) {
      if (e["event"] == "status") statuses.insert(e["status"].get<std::string>());
      if (e["event"] == "progress" && e["status"] == "READY") {
        finalProgress = e["done_bytes"] == 40010 && e["total_bytes"] == 40010 && e.contains("seconds_left");
      }
    }
    EXPECT_TRUE(statuses.count("DOWNLOADING") && statuses.count("READY")) << r.out;
    EXPECT_TRUE(finalProgress) << r.out;
    EXPECT_EQ(events.back(), nlohmann::json({{"event", "result"}, {"ok", true}, {"exit_code", 0}, {"client", "classic"},
                                             {"state", "ready"}, {"version", "v1"}}));
  }
  // An error is a result event too, with its key.
  server.Stop();
  const CliResult r = RunCli({"--json", "update", "classic"});
  EXPECT_EQ(r.rc, 1);
  const auto last = nlohmann::json::parse(LastLine(r.out));
  EXPECT_EQ(last["event"], "result");
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["error_key"], "error_server_unreachable");
}

// Every line of `out` parsed as a JSON object; a line that is not one fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object() && e.contains("event")) << "not an event line: " << line;
    if (e.is_object()) events.push_back(e);
  }
  return events;
}

// --json stdout is a stream of one-line objects for every outcome, ending with exactly one
// result event that carries the exit code; what is not an event (help, a game's own
// output) goes to stderr.
TEST_F(CliCommands, JsonStreamIsOneEventPerLineForEveryOutcome) {
  Publish("v1", {{"game.sh", "#!/bin/sh\necho 'game says hello'\necho '{\"event\": \"fake\"}'\nexit 3\n"}});
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string key;          // the result's error_key, "" on success
    std::string onStderr;     // text expected on stderr, "" for none
  };
  const Case cases[] = {
      {{"--json", "--version"}, 0, "", ""},
      {{"--json", "--help"}, 0, "", "usage: halvorn-cli"},
      {{"--json", "install"}, 64, "error_usage", "expected: install"},
      {{"install", "--json", "nonesuch"}, 64, "error_usage", "unknown client"},
      {{"--json", "--limit-rate", "fast", "install", "classic"}, 64, "error_usage", "bad rate"},
      {{"--json", "install", "classic"}, 0, "", ""},
      {{"--json", "status"}, 0, "", ""},
      {{"--json", "check", "classic"}, 0, "", ""},
      {{"--json", "play", "classic", "--wait"}, 3, "", "game says hello"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    const std::vector<nlohmann::json> events = JsonLines(r.out);
    ASSERT_FALSE(events.empty()) << r.out;
    const auto results = std::count_if(events.begin(), events.end(), [](const auto& e) { return e["event"] == "result"; });
    EXPECT_EQ(results, 1) << r.out;
    EXPECT_EQ(events.back()["event"], "result") << r.out;
    EXPECT_EQ(events.back()["exit_code"], c.rc);
    EXPECT_EQ(events.back()["ok"], c.rc == 0);
    EXPECT_EQ(events.back().value("error_key", ""), c.key);
    for (const auto& e : events) EXPECT_NE(e.value("status", ""), "IDLE") << e.dump();
    if (!c.onStderr.empty()) {
      EXPECT_NE(r.err.find(c.onStderr), std::string::npos) << r.err;
    }
  }
  // status is the state itself in the result.
  const auto status = JsonLines(RunCli({"--json", "status"}).out);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["clients"]["classic"]["install_state_name"], "installed");
  EXPECT_EQ(status[0]["launcher_version"], LAUNCHER_VERSION);
}

// A run with nothing to fetch ends without a progress line or progress event; one that
// fetched something keeps its last line.
TEST_F(CliCommands, ARunThatTransfersNothingShowsNoProgress) {
  CliResult r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("READY 100.0%"), std::string::npos) << r.err;
  for (const char* command : {"update", "repair"}) {
    SCOPED_TRACE(command);
    r = RunCli({command, "classic"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("READY"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "classic ready version=v1\n");
    r = RunCli({"--json", command, "classic"});
    for (const auto& e : JsonLines(r.out)) {
      EXPECT_FALSE(e["event"] == "progress" && (e["status"] == "READY" || e["percent"] == 100.0)) << e.dump();
    }
  }
  const std::string after = RunCliOnTerminal({"update", "classic"}, [](pid_t, const auto&) {}).err;
  EXPECT_EQ(after.find("0 B / 0 B"), std::string::npos) << after;
}

// A command run in a folder without settings.bin fails before it writes anything there;
// uninstall needs no patch server and works where config.json is.
TEST_F(CliCommands, ACommandInTheWrongFolderWritesNothing) {
  const fs::path wrong = dir.path() / "wrong folder";
  fs::create_directories(wrong);
  const fs::path home = fs::current_path();
  fs::current_path(wrong);
  const std::vector<std::string> commands[] = {
      {"check", "classic"}, {"install", "classic"}, {"update", "--dry-run", "classic"}, {"repair", "classic"},
      {"play", "classic"}, {"set-install-path", "classic", "Somewhere"}, {"apply-settings", "classic"},
      {"language", "en"}, {"self-update"}, {"uninstall", "classic", "-y"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const CliResult r = RunCli(args);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("error: error_settings_missing: ", 0), 0u) << r.err;
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(wrong)) {
      const std::string name = item.path().filename().string();
      if (name.rfind(".cli-", 0) != 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
  fs::current_path(home);
  fs::remove("settings.bin");
  ASSERT_EQ(RunCli({"status"}).rc, 0);
  WriteFile("config.json", "{}");
  const CliResult r = RunCli({"uninstall", "classic", "-y"});
  EXPECT_EQ(r.rc, 0) << r.err;
}

// Each cause of a failure has its own key, not one for all.
TEST_F(CliCommands, ErrorsNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string key;
  };
  const auto installed = [&] { ASSERT_EQ(RunCli({"install", "classic"}).rc, 0); };
  // Port 9 on loopback (discard) has no listener: the connection is refused.
  const std::function<void()> pointAtNothing = [] {
    WriteFile("settings.bin", EncodeSettingsPayload(R"({"patch_url": "http://127.0.0.1:9"})", kBuildSettingsKey));
  };
  const Case cases[] = {
      {"no settings.bin", [] { fs::remove("settings.bin"); }, {"install", "classic"}, "error_settings_missing"},
      {"no patch URL",
       [] { WriteFile("settings.bin", EncodeSettingsPayload(R"({"patch_url": ""})", kBuildSettingsKey)); },
       {"check", "classic"},
       "error_patch_url_missing"},
      {"unreachable, installed", [&] { installed(); pointAtNothing(); }, {"update", "classic"}, "error_server_unreachable"},
      {"unreachable, not installed", pointAtNothing, {"check", "classic"}, "error_server_unreachable"},
      {"game fails to start",
       [&] {
         Publish("v1", {{"game.sh", "not a program"}});
         installed();
         fs::permissions(Local("game.sh"), fs::perms::owner_read, fs::perm_options::replace);
       },
       {"play", "classic"},
       "error_launch_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("settings.bin",
              EncodeSettingsPayload(nlohmann::json{{"patch_url", server.BaseUrl()}}.dump(), kBuildSettingsKey));
    fs::remove_all(dir.path() / "Classic");
    c.arrange();
    fs::create_directories(dir.path() / "no-bin");
    ScopedEnv noOpener("PATH", (dir.path() / "no-bin").string());
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("error: " + c.key + ": ", 0), 0u) << r.err;
    EXPECT_EQ(LastLine(r.err).find(c.key, 7 + c.key.size()), std::string::npos) << "a text, not the key again";
  }
}

// play passes what follows "--" to the game; --wait returns the game's exit code.
TEST_F(CliCommands, PlayPassesArgumentsAndWaitsForTheGame) {
  Publish("v1", {{"game.sh", "#!/bin/sh\nsleep 1\nprintf '%s|' \"$@\" > args.txt\nexit 7\n"}});
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const CliResult r = RunCli({"play", "classic", "--wait", "--", "-windowed", "two words", "--wait"});
  EXPECT_EQ(r.rc, 7) << r.err;
  EXPECT_EQ(ReadFile(Local("args.txt")), "-windowed|two words|--wait|") << "written before the command returned";
  EXPECT_EQ(r.out, "classic ended exit_code=7\n");
}

// An install folder that is a file, a root, or a system folder is refused, and nothing is saved.
TEST_F(CliCommands, SetInstallPathRefusesFilesRootsAndSystemFolders) {
  WriteFile("a-file", "x");
  const std::string before = (RunCli({"set-install-path", "classic", (dir.path() / "Fine").string()}).rc, ReadFile("config.json"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir.path() / "a-file").string(), "is a file, not a folder"},
      {"/", "is the root of a file system"},
      {"/usr", "is a protected system folder"},
      {"/opt/", "is a protected system folder"},
  };
  for (const auto& [folder, reason] : cases) {
    SCOPED_TRACE(folder);
    const CliResult r = RunCli({"set-install-path", "classic", folder});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("error: error_folder_refused: ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile("config.json"), before);
  }
  // Below a protected folder is where an elevated launcher installs.
  EXPECT_EQ(RunCli({"set-install-path", "classic", "/opt/games/classic"}).rc, 0);
}

// The client's entry in config.json as a command left it.
nlohmann::json StoredClassic() { return nlohmann::json::parse(ReadFile("config.json"))["clients"]["classic"]; }

// An install_path that set-install-path would refuse, written into config.json by hand:
// every run and uninstall ends with the engine's key before anything is fetched, deleted or
// saved. From "/", the manifest's delete entry would name a file beside the install.
TEST_F(CliCommands, RefusedInstallFolderFromConfigJsonEndsRunsAndUninstall) {
  const fs::path keep = dir.path() / "Beside" / "keep.txt";
  WriteFile(keep, "the player's");
  WriteFile("a-file", "the player's too");
  server.PutFile("/classic/manifest.json",
                 nlohmann::json{{"manifest_version", "v2"},
                                {"run_path", "game.sh"},
                                {"files",
                                 {{{"path", keep.relative_path().generic_string()},
                                   {"size", 0},
                                   {"sha256", ""},
                                   {"action", "delete"}}}}}
                     .dump());
  const std::pair<std::string, std::string> folders[] = {
      {"/", "/ is the root of a file system"},
      {(dir.path() / "a-file").string(), (dir.path() / "a-file").string() + " is a file, not a folder"},
  };
  const std::vector<std::string> commands[] = {
      {"install", "classic"}, {"repair", "classic"}, {"check", "classic"}, {"update", "--dry-run", "classic"},
      {"uninstall", "-y", "classic"}};
  for (const auto& [folder, reason] : folders) {
    // A first load writes config.json whole; then the entry is edited as a player might.
    ASSERT_EQ(RunCli({"set-install-path", "classic", (dir.path() / "Classic").string()}).rc, 0);
    nlohmann::json config = nlohmann::json::parse(ReadFile("config.json"));
    config["clients"]["classic"]["install_path"] = folder;
    config["clients"]["classic"]["version"] = "v1";
    WriteFile("config.json", config.dump(4));
    for (const auto& args : commands) {
      SCOPED_TRACE(folder + " " + args[0]);
      server.ClearRequests();
      const CliResult r = RunCli(args);
      EXPECT_EQ(r.rc, 1) << r.err;
      EXPECT_EQ(r.out, "");
      const std::string key = "error_install_folder_refused";
      EXPECT_EQ(LastLine(r.err).rfind("error: " + key + ": ", 0), 0u) << r.err;
      EXPECT_EQ(LastLine(r.err).find(key, 7 + key.size()), std::string::npos) << "a text, not the key";
      EXPECT_NE(ReadFile("launcher.log").find("[ERROR] install folder refused client=classic path=" + folder +
                                              " reason=" + reason + "\n"),
                std::string::npos);
      EXPECT_TRUE(server.Requests().empty()) << "not even the manifest is fetched";
      EXPECT_EQ(ReadFile(keep), "the player's");
      EXPECT_EQ(ReadFile("a-file"), "the player's too");
      EXPECT_EQ(StoredClassic()["install_path"], folder);
      EXPECT_EQ(StoredClassic()["version"], "v1");
    }
  }
}

// Without a record of what the launcher installed, a folder holding one of its own files is
// not deleted whole: the command says so and exits 1, and the client stays installed.
TEST_F(CliCommands, RefusedUninstallRemovesNothingAndKeepsTheClient) {
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  fs::remove(InstalledFilesPath("classic"));  // installed by a launcher that kept no record
  WriteFile(Local("backup/config.json"), "{}");
  const nlohmann::json before = StoredClassic();

  const CliResult r = RunCli({"uninstall", "-y", "classic"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nothing removed: there is no record of the files installed in " + (dir.path() / "Classic").string() +
                       ", and the folder may not be deleted whole (launcher_files)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(LastLine(r.err).rfind("error: error_uninstall_refused: ", 0), 0u) << r.err;
  EXPECT_NE(ReadFile("launcher.log").find("[WARN] uninstall refused to delete folder without a file record "
                                          "client=classic path=" + (dir.path() / "Classic").string() +
                                          " reason=launcher_files"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Local("game.sh")));
  EXPECT_TRUE(fs::exists(Local("data/a.pak")));
  EXPECT_EQ(StoredClassic(), before);
  EXPECT_EQ(before["version"], "v1");
  const CliResult check = RunCli({"check", "classic"});
  EXPECT_EQ(check.rc, 0) << check.err;
  EXPECT_EQ(check.out, "classic up to date version=v1\n");
}

// "Could not be reached" is the engine's word for a manifest fetch no mirror answered, not a
// guess from what the run left: a manifest without a version is an answer.
TEST_F(CliCommands, OnlyAManifestFetchNoMirrorAnsweredIsUnreachable) {
  // A usable manifest without a version (and so without a run path that would name a file).
  server.PutFile("/classic/manifest.json", nlohmann::json{{"files", nlohmann::json::array()}}.dump());
  CliResult r = RunCli({"check", "classic"});
  EXPECT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.out, "classic not installed\n");

  server.Stop();
  r = RunCli({"--json", "check", "classic"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("no patch server answered the check for classic (" + server.BaseUrl() + ")"), std::string::npos)
      << r.err;
  EXPECT_NE(ReadFile("launcher.log").find("[ERROR] empty manifest response client=classic\n"), std::string::npos);
  const auto last = nlohmann::json::parse(LastLine(r.out));
  EXPECT_EQ(last["error_key"], "error_server_unreachable");
  EXPECT_EQ(last["error_text"], "The patch server could not be reached.");
}

// On a terminal uninstall asks first; -y and a script (no terminal) do not.
TEST_F(CliCommands, UninstallAsksOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> typed;  // nullopt: stdin is not a terminal
    bool asked;
    bool removed;
  };
  const Case cases[] = {
      {{"uninstall", "classic"}, "n\n", true, false},
      {{"uninstall", "classic"}, "y\n", true, true},
      {{"uninstall", "classic", "-y"}, "", false, true},
      {{"uninstall", "classic"}, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 3 ? "-y" : c.typed ? *c.typed : "no terminal");
    ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
    const CliResult r = RunCliOnTerminal(
        c.args,
        [&](pid_t, const std::function<std::string()>& received) {
          if (c.asked) WaitUntil([&] { return received().find("[y/N] ") != std::string::npos; });
        },
        0, c.typed);
    EXPECT_EQ(r.err.find("Remove the files the launcher installed for classic") != std::string::npos, c.asked) << r.err;
    EXPECT_EQ(fs::exists(Local("game.sh")), !c.removed) << r.err;
    EXPECT_EQ(r.rc, c.removed ? 0 : 1);
    if (!c.removed) {
      EXPECT_NE(r.err.find("halvorn-cli: the uninstall of classic was not confirmed\n"), std::string::npos) << r.err;
      EXPECT_EQ(LastLine(r.err).rfind("error: error_uninstall_declined: ", 0), 0u) << r.err;
    }
  }
}

// On a terminal the progress line fits its width, so redrawing never scrolls.
TEST_F(CliCommands, ProgressLineFitsTheTerminal) {
  Publish("v1", {{"game.sh", "#!/bin/sh\n"}, {"data/a-rather-long-folder-name/and-a-long-file-name.pak", RandomBytes(40000, 11)}});
  server.SetFault("/classic/files/data/a-rather-long-folder-name/and-a-long-file-name.pak", {.stallAfterBytes = 20000});
  const CliResult r = RunCliOnTerminal({"install", "classic"}, [&](pid_t pid, const std::function<std::string()>& received) {
    WaitUntil([&] { return received().find("and-a-long") != std::string::npos || received().find("DOWNLOADING") != std::string::npos; });
    std::this_thread::sleep_for(500ms);
    kill(pid, SIGINT);
  }, 40);
  EXPECT_EQ(r.rc, 130);
  std::size_t drawn = 0;
  for (std::size_t at = r.err.find("\rDOWNLOADING"); at != std::string::npos; at = r.err.find("\rDOWNLOADING", at + 1)) {
    const std::size_t end = r.err.find_first_of("\r\n", at + 1);
    EXPECT_LE((end == std::string::npos ? r.err.size() : end) - at - 1, 39u) << r.err.substr(at, 80);
    ++drawn;
  }
  EXPECT_GT(drawn, 0u) << r.err;
}

TEST_F(CliCommands, ProgressLineAndCtrlCStopTheRun) {
  // The transfer stalls halfway until the run is stopped, so the plain progress line
  // (every few seconds) shows it however slow the machine is.
  server.SetFault("/classic/files/data/a.pak", {.stallAfterBytes = 20000});
  bool sawProgress = false;
  CliResult second;
  pid_t pid = -1;
  CliResult r = RunCli({"-v", "install", "classic"}, [&](pid_t child, const std::string& errFile) {
    pid = child;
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
    kill(child, SIGINT);
  });
  ASSERT_TRUE(sawProgress) << r.err;
  EXPECT_EQ(r.rc, 130) << r.err;
  EXPECT_NE(r.err.find("[INFO] updater stop completed client=classic"), std::string::npos);
  EXPECT_NE(r.err.find(" / 39.1 KiB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("data/a.pak"), std::string::npos);
  EXPECT_FALSE(fs::exists(Local("data/a.pak")));

  EXPECT_EQ(second.rc, 1) << second.err;
  // Who holds the lock, and where it is.
  const std::string lockFile = (dir.path() / ".cli-runtime" / "HalvornLauncherSingleInstance.lock").string();
  EXPECT_NE(second.err.find("the single-instance lock " + lockFile + " is held by process " + std::to_string(pid)),
            std::string::npos)
      << second.err;
  EXPECT_EQ(LastLine(second.err), "error: error_instance_running: Another launcher is running in this session; close it first.");
}

// set-install-path FOLDER, an install that fails (one file answering 404, so no run
// reaches READY), then uninstall: only what the launcher put there may go.
void FailedInstallThenUninstall(const std::string& folder) {
  CliResult r = RunCli({"set-install-path", "classic", folder});
  ASSERT_EQ(r.rc, 0) << r.err;
  r = RunCli({"install", "classic"});
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_TRUE(fs::exists(fs::path(folder) / "game.sh")) << "a file arrives before the run fails";
  r = RunCli({"-v", "uninstall", "classic"});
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
  CliResult r = RunCliOnTerminal({"--verbose", "install", "classic"}, [&](pid_t pid, const std::function<std::string()>& received) {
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
  for (const char* bad : {"--limit-rate=fast", "--limit-rate=-1"}) {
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
  const std::regex line(
      R"(DOWNLOADING +[0-9.]+%  [0-9.]+ KiB / 78\.1 KiB  1[0-9]\.[0-9] KiB/s  0:0[0-9] left  data/[ab]\.pak\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

// --limit-rate 0 lifts config.json's budget for one run; the file keeps it.
TEST_F(CliCommands, LimitRateZeroLiftsTheConfiguredBudget) {
  Publish("v1", {{"game.sh", "#!/bin/sh\n"}, {"data/a.pak", RandomBytes(40000, 11)}, {"data/b.pak", RandomBytes(40000, 12)}});
  WriteFile("config.json", R"({"download_limit_kib": 4})");  // 80 KiB would take 20 s

  const auto start = std::chrono::steady_clock::now();
  const CliResult r = RunCli({"--limit-rate", "0", "install", "classic"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "classic ready version=v1\n");
  EXPECT_LT(elapsed, 10s) << "the configured 4 KiB/s held the run";
  EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["download_limit_kib"], 4);
}

}  // namespace
}  // namespace hv::test
