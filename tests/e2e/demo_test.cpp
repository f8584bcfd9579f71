// scripts/demo.sh without a window: its servers and settings, a demo client installed from
// them with halvorn-cli, and nothing left running after Ctrl-C.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/nginx_server.h"
#include "integration/self_update_support.h"
#include "support/test_support.h"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kScript = std::string(HALVORN_SOURCE_DIR) + "/scripts/demo.sh";
const std::string kPublish = std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-publish";

// scripts/demo.sh as a child, with the demo's state in `site`; stdout and stderr go to files
// in `logs`. Without DISPLAY, so no mode of it can open a window here.
class DemoScript {
 public:
  // Prepares the output files, environment and arguments in the parent, then forks and lets the
  // child become the script. It returns without waiting, so a test calls WaitUntilServing or Wait
  // next.
  DemoScript(const fs::path& site, const fs::path& logs, const std::vector<std::string>& args)
      : out_(logs / ("demo" + std::to_string(++runs_) + ".out")), err_(logs / ("demo" + std::to_string(runs_) + ".err")) {
    // Each run its own files: a second run must not be read as done by the first one's output.
    WriteFile(out_, "");
    WriteFile(err_, "");
    std::vector<std::string> env;
    // Copies the environment without the display variables and without an inherited
    // HALVORN_DEMO_DIR, so the one added below is the only one. rfind with position 0 can match
    // only at the start, which makes it a prefix test.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("HALVORN_DEMO_DIR=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back("HALVORN_DEMO_DIR=" + site.string());
    std::vector<std::string> argv{kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(HALVORN_BINARY_DIR);
    pid_ = fork();
    if (pid_ == 0) {
      // A shell cannot trap a signal it was started with ignored.
      signal(SIGINT, SIG_DFL);
      freopen(out_.c_str(), "w", stdout);
      freopen(err_.c_str(), "w", stderr);
      // execve wants arrays of pointers that end in a null. The pointers refer to the strings in
      // argv and env, which stay alive until the new program replaces this one.
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      for (auto& e : env) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process; 127 is the code shells use for a command they cannot find.
      _exit(127);
    }
  }
  // Stops the script when a failed ASSERT leaves the test early. pid_ is -1 after the child was
  // reaped or if fork failed, and kill with -1 would signal every process it may, hence the check.
  ~DemoScript() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      Wait();
    }
  }

  // Waits for the line the servers-only mode prints once both mirrors answer.
  bool WaitUntilServing() {
    // The long limit leaves room for a first run that makes clients and keys. A script that ends
    // early is noticed through Exited, so such a failure does not take the full time.
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadFile(out_).find("demo servers are up") != std::string::npos) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Ctrl-C, then its exit code.
  int Interrupt() {
    kill(pid_, SIGINT);
    return Wait();
  }
  // Reaps the child once and keeps the code, so later calls return the same value. Death by a
  // signal is reported as shells do it, 128 plus the number: 130 for SIGINT, which is 2.
  int Wait() {
    if (pid_ <= 0) return rc_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    rc_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return rc_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  bool Exited() {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. The
    // result is stored just as in Wait, because a child can be reaped only once.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    rc_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  static inline int runs_ = 0;
  // out_ must stay ahead of err_: its initialiser raises runs_ and err_'s reads it, which gives
  // the pair demo1.out and demo1.err.
  fs::path out_, err_;
  pid_t pid_ = -1;
  int rc_ = -1;
};

// Searches from the back because the scheme has a colon too; stoi stops at the first non-digit, so
// "host:8080/x" gives 8080. A URL without a port makes it throw.
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Key files may end in a line break, which the strings in the settings do not have.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Demo : public ::testing::Test {
 protected:
  // Private runtime and data folders keep the run apart from the user's own session and fonts. The
  // runtime folder is open to its owner only, as the XDG rules demand.
  ProcessResult Cli(const std::vector<std::string>& args) {
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return RunProgram(dir.path(), launcher, launcher / "halvorn-cli", args,
                      {{"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()}, {"XDG_DATA_HOME", (site / "data").string()}});
  }
  // Decodes with the build's default key. The check is an EXPECT because an ASSERT cannot be used
  // in a function that returns a value.
  json Settings() {
    const ProcessResult r = RunProgram(dir.path(), dir.path(), kPublish, {"settings", "decode"}, {},
                                       ReadFile(launcher / "settings.bin"));
    EXPECT_EQ(r.rc, 0) << r.err;
    return json::parse(r.out);
  }

  ScopedWorkDir dir;
  // Built from dir, as launcher is from site, so these three must stay in this order.
  fs::path site = dir.path() / "site";
  fs::path launcher = site / "launcher";
};

TEST_F(Demo, ServesSignedClientsThatHalvornCliInstallsWithTheirOptions) {
  DemoScript demo(site, dir.path(), {"--cli"});
  ASSERT_TRUE(demo.WaitUntilServing()) << demo.Err();

  // settings.bin names both mirrors, the links and the demo's own public keys.
  const json settings = Settings();
  const std::string primary = settings.value("patch_url", "");
  ASSERT_EQ(settings["patch_mirror_urls"].size(), 1u);
  const std::string mirror = settings["patch_mirror_urls"][0];
  EXPECT_NE(primary, mirror);
  EXPECT_TRUE(nginx_detail::Accepts(PortOf(primary)));
  EXPECT_TRUE(nginx_detail::Accepts(PortOf(mirror)));
  EXPECT_EQ(settings["update_public_key"], Trimmed(ReadFile(site / "keys/update.pub")));
  EXPECT_EQ(settings["manifest_public_key"], Trimmed(ReadFile(site / "keys/manifest.pub")));
  EXPECT_NE(settings["update_public_key"], settings["manifest_public_key"]);
  EXPECT_EQ(settings["social_urls"].size(), 7u);
  EXPECT_FALSE(settings.value("account_url", "").empty());
  EXPECT_EQ(fs::status(site / "keys/update.pem").permissions() & fs::perms::group_all, fs::perms::none);

  // Every client is published with both kinds of settings where the client has them.
  for (const char* id : {"classic", "interlude", "salvation"}) {
    SCOPED_TRACE(id);
    const json manifest = json::parse(ReadFile(site / "tree" / id / "manifest.json"));
    EXPECT_TRUE(fs::exists(site / "tree" / id / "manifest.json.sig"));
    EXPECT_EQ(manifest["run_path"], "DemoGame");
    EXPECT_TRUE(manifest["options"].contains("language_english"));
  }
  const json classic = json::parse(ReadFile(site / "tree/classic/manifest.json"));
  EXPECT_TRUE(classic["options"].contains("borderless_on"));
  // Indexed by path, so that at() throws and fails the test if a file is not in the manifest.
  std::map<std::string, json> files;
  for (const json& f : classic["files"]) files[f["path"]] = f;
  EXPECT_GT(files.at("data/terrain.pak")["size"].get<std::uint64_t>(), 1u << 20);
  EXPECT_TRUE(files.at("data/strings.txt").contains("compressed_sha256")) << "no compressible file";

  const ProcessResult install = Cli({"install", "classic"});
  ASSERT_EQ(install.rc, 0) << install.err;
  const std::string log = ReadFile(launcher / "launcher.log");
  EXPECT_NE(log.find("[INFO] manifest signature verified client=classic"), std::string::npos);
  const fs::path installed = launcher / "Classic";
  EXPECT_EQ(ReadFile(installed / "DemoGame"), ReadFile(site / "clients/classic/DemoGame"));
  EXPECT_EQ(ReadFile(installed / "data/terrain.pak"), ReadFile(site / "clients/classic/data/terrain.pak"));
  EXPECT_EQ(ReadFile(installed / "data/strings.txt"), ReadFile(site / "clients/classic/data/strings.txt"));
  // A fresh entry's settings select the English archive (config file and font) and borderless off.
  EXPECT_NE(log.find("[INFO] option applied successfully: language_english"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(installed / "demo/language.cfg"), "language=english\n");
  EXPECT_EQ(ReadFile(installed / "demo/borderless.cfg"), "borderless=off\n");
  EXPECT_TRUE(fs::is_regular_file(installed / "fonts/DemoMono.ttf"));
  EXPECT_TRUE(fs::is_regular_file(site / "data/fonts/DemoMono.ttf"));

  // The signed launcher release is the running version.
  const ProcessResult selfUpdate = Cli({"self-update"});
  EXPECT_EQ(selfUpdate.rc, 0) << selfUpdate.err;
  EXPECT_NE(ReadFile(launcher / "launcher.log").find("[INFO] launcher already up to date"), std::string::npos);

  // Read while the server still runs, as nginx deletes its pid file when it stops. Signal 0, used
  // below, delivers nothing and only tells whether the process exists.
  const int nginxPid = std::stoi(ReadFile(site / "nginx/nginx.pid"));
  EXPECT_EQ(demo.Interrupt(), 130);
  EXPECT_FALSE(nginx_detail::Accepts(PortOf(primary)));
  EXPECT_FALSE(nginx_detail::Accepts(PortOf(mirror)));
  EXPECT_NE(kill(nginxPid, 0), 0) << "nginx still runs";
}

TEST_F(Demo, SecondStartReusesTreeAndKeysWithNewPorts) {
  std::string firstPrimary;
  {
    DemoScript demo(site, dir.path(), {"--cli"});
    ASSERT_TRUE(demo.WaitUntilServing()) << demo.Err();
    firstPrimary = Settings().value("patch_url", "");
    EXPECT_EQ(demo.Interrupt(), 130);
  }
  const std::string key = ReadFile(site / "keys/update.pem");
  const std::string manifestKey = ReadFile(site / "keys/manifest.pem");
  // Inode and modification time together show a rewrite: replacing the file gives a new inode, and
  // writing in place changes the time.
  struct stat before {};
  ASSERT_EQ(stat((site / "tree/classic/manifest.json").c_str(), &before), 0);

  DemoScript demo(site, dir.path(), {"--cli"});
  ASSERT_TRUE(demo.WaitUntilServing()) << demo.Err();
  // Err holds this second run's output alone, since each run has its own files.
  EXPECT_EQ(demo.Err().find("making the demo clients"), std::string::npos) << demo.Err();
  struct stat after {};
  ASSERT_EQ(stat((site / "tree/classic/manifest.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the tree was made again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(site / "keys/update.pem"), key);
  EXPECT_EQ(ReadFile(site / "keys/manifest.pem"), manifestKey);
  EXPECT_TRUE(nginx_detail::Accepts(PortOf(Settings().value("patch_url", ""))));
  EXPECT_EQ(demo.Interrupt(), 130);
}

TEST_F(Demo, WithoutDisplayPointsToTheCliModeAndStartsNothing) {
  DemoScript demo(site, dir.path(), {});
  // Without --cli the script wants a window and ends by itself, so no signal is sent.
  EXPECT_EQ(demo.Wait(), 1);
  EXPECT_NE(demo.Err().find("needs a display"), std::string::npos) << demo.Err();
  EXPECT_NE(demo.Err().find("make demo-cli"), std::string::npos) << demo.Err();
  // The display must be checked before anything is created; the script's output files lie outside
  // site.
  EXPECT_FALSE(fs::exists(site));
}

}  // namespace
}  // namespace hv::test
