// The launcher check runs once per LauncherCheck (the front end holds one for the process),
// whichever updater run gets there first.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "log/log.h"
#include "config/launcher_config.h"
#include "halvorn/build_config.h"
#include "integration/patch_server.h"
#include "net/downloader.h"
#include "support/test_support.h"
#include "update/self_update/launcher_update.h"

namespace {

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LauncherCheckOnce, ConcurrentRunsCheckExactlyOnce) {
  hv::test::ScopedWorkDir dir;
  hv::CurlGlobalScope curl;
  hv::StartLog();
  hv::test::PatchServer server;
  server.PutFile("/launcher/version.json", std::string("{\"version\": \"") + hv::LAUNCHER_VERSION + "\"}");
  ASSERT_TRUE(server.Start());
  hv::LauncherConfig config("config.json", "settings.bin", hv::kBuildSettingsKey);
  config.Load();
  hv::DeploymentSettings settings;
  settings.patch_url = server.BaseUrl();
  settings.mirror_urls = {server.BaseUrl()};
  config.ApplyDeploymentSettings(settings);

  // One updater run each: its client id, its own downloader and the status it shows.
  struct Run {
    std::string clientId;
    hv::Downloader downloader;
    std::atomic<hv::UpdaterStatus> status{hv::UpdaterStatus::IDLE};
    hv::LauncherCheckRun Lend(hv::LauncherConfig& config) {
      return {clientId, config, downloader, static_cast<std::int64_t>(std::time(nullptr)), [this](hv::UpdaterStatus s) { status.store(s); }};
    }
  };
  hv::LauncherCheck check;
  Run classic{"classic"}, interlude{"interlude"};
  std::atomic<bool> go{false};
  auto run = [&](Run& r) {
    while (!go.load()) std::this_thread::yield();
    check.CheckOnce(r.Lend(config));
  };
  std::thread a(run, std::ref(classic)), b(run, std::ref(interlude));
  go.store(true);
  a.join();
  b.join();

  const std::string log = hv::test::LogMessages();
  EXPECT_EQ(Count(log, "[INFO] launcher already up to date\n"), 1u) << log;
  EXPECT_EQ(server.RequestsFor("/launcher/version.json").size(), 1u);
  // The one that skipped names itself and leaves its status alone.
  const bool classicChecked = classic.status.load() == hv::UpdaterStatus::CHECKING_LAUNCHER;
  Run& skipped = classicChecked ? interlude : classic;
  EXPECT_EQ(skipped.status.load(), hv::UpdaterStatus::IDLE);
  EXPECT_EQ(Count(log, "[INFO] launcher check already performed in this process, skipping for client=" +
                           skipped.clientId + "\n"),
            1u)
      << log;

  // Later runs skip too: the flag is never reset.
  Run salvation{"salvation"};
  check.CheckOnce(salvation.Lend(config));
  EXPECT_NE(hv::test::LogMessages().find("skipping for client=salvation\n"), std::string::npos);
  EXPECT_EQ(server.RequestsFor("/launcher/version.json").size(), 1u);
}

}  // namespace
