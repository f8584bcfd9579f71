// Installs the client "classic" from a patch server with the update engine, the way a
// full run does (update check, then the download queue), and prints what it took.
//
//   halvorn-bench-install <base url> <work folder>
//
// The work folder becomes the working directory (config.json, launcher.log, the hash cache
// and the install folder "install" land there).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "config/launcher_config.h"
#include "halvorn/build_config.h"
#include "net/downloader.h"
#include "update/client_updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvorn-bench-install <base url> <work folder>\n";
    return 2;
  }
  const std::string base = argv[1];
  std::filesystem::create_directories(argv[2]);
  std::filesystem::current_path(argv[2]);

  hv::CurlGlobalScope curl;
  hv::LauncherConfig config("config.json", "settings.bin", hv::kBuildSettingsKey);
  config.Load();
  hv::DeploymentSettings settings;
  settings.patch_url = base;
  settings.mirror_urls = {base};
  config.ApplyDeploymentSettings(settings);
  config.SetInstallPath("classic", "install");

  hv::ClientUpdater updater("classic", config);
  const auto start = std::chrono::steady_clock::now();
  const bool needed = updater.UpdateCheck();
  const std::size_t files = updater.downloadList().size();
  const std::int64_t bytes = updater.totalBytes();
  if (needed) updater.RunDownloadQueue();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const bool ok = needed && updater.status() != hv::UpdaterStatus::STATUS_ERROR && updater.ErrorKey().empty() &&
                  updater.overallProgress() == 1.0;
  std::printf("files=%zu transfer_bytes=%lld seconds=%.3f mib_per_s=%.1f ok=%s\n", files,
              static_cast<long long>(bytes), seconds, static_cast<double>(bytes) / 1048576.0 / seconds,
              ok ? "true" : "false");
  if (!ok) std::fprintf(stderr, "install failed: status=%s errorKey=%s\n", hv::StatusName(updater.status()).c_str(),
                        updater.ErrorKey().c_str());
  return ok ? 0 : 1;
}
