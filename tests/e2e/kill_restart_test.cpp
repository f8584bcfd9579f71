// halvorn-cli install and update killed with SIGKILL at many moments against a real nginx,
// restarted after each kill: no target is ever half-written, config.json and the hash cache
// always parse, and the restarts resume instead of fetching everything again.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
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
using json = nlohmann::json;

// A few large files, some with compressed transfer forms, and many small ones; `round`
// changes every file's content.
std::vector<ClientFile> ClientFiles(std::uint32_t round) {
  std::vector<ClientFile> files;
  for (std::uint32_t i = 0; i < 4; ++i) {
    files.push_back({.path = "data/large" + std::to_string(i) + ".pak", .content = RandomBytes(1200000, round * 100 + i)});
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::string text;
    while (text.size() < 1500000) text += "round " + std::to_string(round) + " line " + std::to_string(text.size()) + "\n";
    files.push_back({.path = "text/script" + std::to_string(i) + ".txt", .content = text, .compressed = true});
  }
  for (std::uint32_t i = 0; i < 10; ++i) {
    files.push_back({.path = "small/file" + std::to_string(i) + ".ini", .content = RandomBytes(3000 + i, round * 100 + 50 + i)});
  }
  files.push_back({.path = "bin/game.sh", .content = "#!/bin/sh\necho round " + std::to_string(round) + "\n"});
  return files;
}

class KillRestart : public ::testing::Test {
 protected:
  // Each answer trickles, so that a run lasts long enough to be cut at many moments.
  KillRestart() : nginx(dir.path() / "nginx", "    limit_rate 1m;\n") {}

  std::int64_t Publish(const std::string& version, const std::vector<ClientFile>& files) {
    return PublishClassic(nginx, version, files);
  }

  std::string Local(const std::string& p) const { return (dir.path() / "Classic" / p).string(); }

  // Every target present holds one whole version of its file; the stored state parses.
  void ExpectConsistent(const std::map<std::string, std::set<std::string>>& allowed, const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [path, contents] : allowed) {
      if (!fs::exists(Local(path))) continue;
      EXPECT_EQ(contents.count(ReadFile(Local(path))), 1u) << path << " is half-written or foreign";
    }
    for (const fs::path& p : {fs::path("config.json"), fs::path("file_hash_cache/classic.json")}) {
      if (!fs::exists(p)) continue;
      EXPECT_FALSE(json::parse(ReadFile(p), nullptr, false).is_discarded()) << p << " does not parse";
    }
  }

  ScopedWorkDir dir;
  Nginx nginx;
};

TEST_F(KillRestart, KilledInstallsAndUpdatesResumeAndNeverLeaveAHalfWrittenTarget) {
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx" / "error.log");
  WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));

  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delayMs(40, 1200);
  std::uint32_t round = 1;
  std::vector<ClientFile> current = ClientFiles(round);
  std::int64_t published = Publish("r1", current);
  std::map<std::string, std::set<std::string>> allowed;
  for (const auto& f : current) allowed[f.path] = {f.content};

  int kills = 0;
  int completed = 0;
  for (int step = 0; step < 60 && kills < 20; ++step) {
    const int wait = delayMs(random);
    bool killed = false;
    const CliResult r = RunCli({round == 1 ? "install" : "update", "classic"}, [&](pid_t pid, const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      killed = ::kill(pid, SIGKILL) == 0;
    });
    if (r.rc == 128 + SIGKILL) {
      ++kills;
      ExpectConsistent(allowed, "after a kill at " + std::to_string(wait) + " ms in round " + std::to_string(round));
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.err;
    ++completed;
    ExpectConsistent(allowed, "after round " + std::to_string(round) + " completed");
    for (const auto& f : current) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
    // The next round changes every file, so that the next runs have work to be cut in.
    ++round;
    std::vector<ClientFile> next = ClientFiles(round);
    allowed.clear();
    for (std::size_t i = 0; i < next.size(); ++i) allowed[next[i].path] = {current[i].content, next[i].content};
    current = next;
    published += Publish("r" + std::to_string(round), current);
  }
  EXPECT_GE(kills, 20) << "the runs ended before they could be cut often enough";

  // The last round to its end.
  const CliResult r = RunCli({"update", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const auto& f : current) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
  EXPECT_EQ(json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "r" + std::to_string(round));

  // Resuming keeps what arrived: far less than one whole transfer per kill went over the wire
  // again (what was in flight when a process died is lost, and nothing more).
  const std::int64_t sent = nginx.BodyBytesSent();
  std::printf("kills=%d completed rounds=%d sent=%lld published=%lld\n", kills, completed,
              static_cast<long long>(sent), static_cast<long long>(published));
  EXPECT_LT(sent, published * 2) << "sent=" << sent << " published=" << published << " kills=" << kills
                                 << " completed=" << completed;
}

}  // namespace
}  // namespace hv::test
