// The launcher check runs once per process, whichever updater gets there first. This file
// holds the only in-process check, so the once-per-process flag is fresh here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log.h"
#include "config/launcher_config.h"
#include "halvorn/build_config.h"
#include "integration/patch_server.h"
#include "net/downloader.h"
#include "support/test_support.h"
#include "update/client_updater.h"
#include "update/launcher_update.h"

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

  hv::ClientUpdater classic("classic", config), interlude("interlude", config);
  std::atomic<bool> go{false};
  auto run = [&](hv::ClientUpdater& u) {
    while (!go.load()) std::this_thread::yield();
    hv::CheckLauncherUpdate(u);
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
  hv::ClientUpdater& skipped = classicChecked ? interlude : classic;
  EXPECT_EQ(skipped.status.load(), hv::UpdaterStatus::IDLE);
  EXPECT_EQ(Count(log, "[INFO] launcher check already performed in this process, skipping for client=" +
                           skipped.clientId + "\n"),
            1u)
      << log;

  // Later runs skip too: the flag is never reset.
  hv::ClientUpdater salvation("salvation", config);
  hv::CheckLauncherUpdate(salvation);
  EXPECT_NE(hv::test::LogMessages().find("skipping for client=salvation\n"), std::string::npos);
  EXPECT_EQ(server.RequestsFor("/launcher/version.json").size(), 1u);
}

}  // namespace
