// halvorn-cli install and update killed with SIGKILL at many moments against a real nginx,
// restarted after each kill: no target is ever half-written, config.json and the hash cache
// always parse, and the restarts resume instead of fetching everything again. Delta updates
// (a tree published by halvorn-publish with chunks) are cut the same way.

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
#include "integration/self_update_support.h"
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
  // Each answer trickles, so that a run lasts long enough to be cut at many moments; the
  // chunk store's pieces, a few dozen KiB each, more slowly.
  KillRestart()
      : nginx(dir.path() / "nginx", "    limit_rate 1m;\n    location /classic/chunks/ { limit_rate 64k; }\n") {}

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

// The large files of a client published with chunks: random bytes, and text whose pieces
// are stored compressed.
std::map<std::string, std::string> LargeFiles() {
  std::map<std::string, std::string> files;
  for (std::uint32_t i = 0; i < 3; ++i) {
    files["data/large" + std::to_string(i) + ".pak"] = RandomBytes(1536 << 10, 700 + i);
  }
  std::string text;
  for (int i = 0; text.size() < (1536u << 10); ++i) {
    text += "entry " + std::to_string(i * 7919 % 100003) + " of the table\n";
  }
  files["text/table.txt"] = text;
  return files;
}

// A small edit: four bytes flipped in one place, 700 bytes inserted in another.
std::string Edited(std::string data, std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> at(0, data.size() - 5);
  const std::size_t flip = at(random);
  for (std::size_t i = 0; i < 4; ++i) data[flip + i] = static_cast<char>(data[flip + i] ^ 0x20);
  data.insert(at(random), RandomBytes(700, static_cast<std::uint32_t>(random())));
  return data;
}

TEST_F(KillRestart, KilledDeltaUpdatesLeaveOldOrNewWholeFilesAndFetchLittle) {
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx" / "error.log");
  WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  const fs::path src = dir.path() / "src";
  std::map<std::string, std::string> current = LargeFiles();
  current["bin/game.sh"] = "#!/bin/sh\necho round 1\n";
  current["small/settings.ini"] = RandomBytes(3000, 1);
  // Publishes `current` as version `round` with halvorn-publish; returns what the changed
  // files' whole transfers (their compressed forms where published) come to.
  auto publish = [&](int round, const std::map<std::string, std::string>& before) {
    for (const auto& [path, content] : current) WriteFile(src / path, content);
    const ProcessResult r = RunProgram(dir.path(), dir.path(), std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-publish",
                                       {"client", "--id", "classic", "--version", "r" + std::to_string(round),
                                        "--run-path", "bin/game.sh", "--chunk-min", "1000000", src.string(),
                                        nginx.Root().string()});
    EXPECT_EQ(r.rc, 0) << r.err;
    std::int64_t whole = 0;
    const json manifest = json::parse(ReadFile(nginx.Root() / "classic/manifest.json"));
    for (const json& e : manifest["files"]) {
      const std::string path = e["path"];
      if (before.count(path) && before.at(path) == current.at(path)) continue;
      whole += e.contains("compressed_size") ? e["compressed_size"].get<std::int64_t>() : e["size"].get<std::int64_t>();
    }
    return whole;
  };
  publish(1, {});
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const std::int64_t afterInstall = nginx.BodyBytesSent();

  std::mt19937 random(20270105);
  std::uniform_int_distribution<int> delayMs(30, 2500);
  int round = 1;
  std::int64_t whole = 0;  // what the same updates would have cost as whole transfers
  std::map<std::string, std::set<std::string>> allowed;
  auto nextRound = [&] {
    const std::map<std::string, std::string> before = current;
    ++round;
    for (auto& [path, content] : current) {
      if (path.rfind("bin/", 0) == 0) content = "#!/bin/sh\necho round " + std::to_string(round) + "\n";
      else if (path.rfind("small/", 0) == 0) content = RandomBytes(3000, round);
      else content = Edited(content, random);
    }
    whole += publish(round, before);
    allowed.clear();
    for (const auto& [path, content] : current) allowed[path] = {before.at(path), content};
  };
  nextRound();
  // Each run starts a new log: what every run logged, killed or not, is counted as it ends.
  std::size_t built = 0;
  std::size_t fellBack = 0;
  std::size_t refused = 0;
  auto countLog = [&] {
    const std::string log = ReadFile("launcher.log");
    auto count = [&](const std::string& line, std::size_t& n) {
      for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
    };
    count("[INFO] chunked transfer built client=classic ", built);
    count("[WARN] chunked transfer unavailable", fellBack);
    count("[ERROR] downloaded file verification failed", refused);
  };
  int kills = 0;
  int midBuild = 0;  // kills that cut a build in progress
  int completed = 0;
  std::vector<std::string> large;
  for (const auto& [path, content] : LargeFiles()) large.push_back(path);
  // The sizes of the large files' partly built new versions.
  auto builds = [&] {
    std::map<std::string, std::uintmax_t> sizes;
    for (const std::string& path : large) {
      const std::string temp = Local(path) + ".r" + std::to_string(round) + ".tmp";
      if (fs::exists(temp)) sizes[path] = fs::file_size(temp);
    }
    return sizes;
  };
  for (int step = 0; step < 40 && (kills < 12 || completed < 3); ++step) {
    const int wait = delayMs(random);
    const std::map<std::string, std::uintmax_t> buildsBefore = builds();
    const CliResult r = RunCli({"update", "classic"}, [&](pid_t pid, const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      ::kill(pid, SIGKILL);
    });
    countLog();
    if (r.rc == 128 + SIGKILL) {
      ++kills;
      const std::map<std::string, std::uintmax_t> buildsAfter = builds();
      midBuild += buildsAfter.empty() || buildsAfter == buildsBefore ? 0 : 1;
      ExpectConsistent(allowed, "after a kill at " + std::to_string(wait) + " ms in round " + std::to_string(round));
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.err;
    ++completed;
    ExpectConsistent(allowed, "after round " + std::to_string(round) + " completed");
    for (const auto& [path, content] : current) EXPECT_TRUE(ReadFile(Local(path)) == content) << path;
    nextRound();
  }
  EXPECT_GE(kills, 12) << "the runs ended before they could be cut often enough";
  EXPECT_GE(midBuild, 4) << "too few kills came while files were being built";

  // The last round to its end.
  const CliResult r = RunCli({"update", "classic"});
  ASSERT_EQ(r.rc, 0) << r.err;
  countLog();
  ++completed;
  for (const auto& [path, content] : current) EXPECT_TRUE(ReadFile(Local(path)) == content) << path;
  EXPECT_EQ(json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "r" + std::to_string(round));

  // Every large file of every round was built from its older copy and the pieces it lacked
  // (a build cut short goes on from the whole pieces it had written), never fetched whole,
  // and verified the first time; and that, with what every kill lost in flight, cost a
  // small part of whole transfers.
  EXPECT_GE(built, large.size() * static_cast<std::size_t>(completed));
  EXPECT_EQ(fellBack, 0u);
  EXPECT_EQ(refused, 0u) << "a build resumed from a cut one must verify";
  const std::int64_t sent = nginx.BodyBytesSent() - afterInstall;
  std::printf("kills=%d (%d mid-build) completed rounds=%d builds=%zu sent=%lld whole=%lld\n", kills, midBuild,
              completed, built, static_cast<long long>(sent), static_cast<long long>(whole));
  EXPECT_LT(sent, whole / 3) << "sent=" << sent << " whole=" << whole << " kills=" << kills;
}

}  // namespace
}  // namespace hv::test
