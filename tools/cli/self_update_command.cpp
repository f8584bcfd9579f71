// `halvorn-cli self-update`: the launcher's own update check and hand-over, run headless in
// the working directory (config.json, settings.bin, launcher.log there), holding the
// single-instance lock like every client command. When a newer package was downloaded and
// verified, helper/swapkin is started to install it and restart the `halvorn` executable
// beside this program, and this process ends with exit code 0 (which frees the lock).
// Otherwise it prints the updater status and exits 0, or 1 when the update failed.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "../common/command_table.h"
#include "client_session.h"
#include "log/log.h"
#include "config/launcher_config.h"
#include "net/downloader.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "update/launcher_update.h"

namespace {

constexpr const char* kProgram = "halvorn-cli";
constexpr int kExitUpdateFailed = 1;

int RunSelfUpdate(const hv::tool::Args& args) {
  if (!args.empty()) return hv::tool::UsageError(kProgram, "self-update takes no arguments");
  const std::string folder = hv::ExecutableDir();
  if (folder.empty()) {
    std::fprintf(stderr, "%s: cannot determine the folder of this program\n", kProgram);
    return kExitUpdateFailed;
  }
  if (int rc = hv::cli::RequireSettingsFile()) return rc;
  std::unique_ptr<hv::SingleInstance> instance;
  if (int rc = hv::cli::TakeSessionLock(instance)) return rc;
  hv::CurlGlobalScope curl;
  hv::StartLog();
  hv::LauncherConfig& config = hv::LauncherConfig::Instance();
  config.Load();

  // The check belongs to an updater run; any client's name is given for its log line.
  const auto clients = config.Clients();
  const std::string clientId = clients.empty() ? std::string("classic") : clients.begin()->first;

  hv::SelfUpdateOptions options;
  options.launcherExecutable = hv::os::FromFsPath(hv::os::ToFsPath(folder) / (hv::os::IsWindows() ? "halvorn.exe" : "halvorn"));
  options.endProcess = [](int code) {
    std::printf("status=HANDED_OVER\n");
    std::fflush(stdout);
    std::fflush(stderr);
    hv::os::ExitProcessNow(code);
  };
  hv::LauncherCheck check(options);
  hv::Downloader downloader;
  std::atomic<hv::UpdaterStatus> reported{hv::UpdaterStatus::IDLE};
  check.CheckOnce({clientId, config, downloader, static_cast<std::int64_t>(std::time(nullptr)),
                   [&](hv::UpdaterStatus s) { reported.store(s); }});

  const hv::UpdaterStatus status = reported.load();
  std::printf("status=%s\n", hv::StatusName(status).c_str());
  std::fflush(stdout);
  return status == hv::UpdaterStatus::STATUS_ERROR ? kExitUpdateFailed : hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"self-update", "",
     "check the patch server for a newer launcher; when there is one, download and verify it and hand over to "
     "helper/swapkin, which installs it and restarts halvorn",
     RunSelfUpdate}};

}  // namespace
