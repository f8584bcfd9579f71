// `halvorn-cli self-update`: the launcher's own update check and hand-over, run headless in
// the working directory (config.json, settings.bin, launcher.log there), holding the
// single-instance lock like every client command. When a newer package was downloaded and
// verified, helper/swapkin is started to install it and restart the `halvorn` executable
// beside this program, and this process ends with exit code 0 (which frees the lock).
// Otherwise it says the launcher is up to date (0), or why the check or update failed (1).
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "halvorn/build_config.h"
#include "log/log.h"
#include "config/launcher_config.h"
#include "net/downloader.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "update/self_update/launcher_update.h"

namespace {

constexpr const char* kProgram = "halvorn-cli";

std::string MirrorList(const hv::LauncherConfig& config) {
  std::string list;
  for (const std::string& url : config.MirrorUrls()) list += (list.empty() ? "" : ", ") + url;
  return list;
}

int RunSelfUpdate(const hv::tool::Args& args) {
  if (!args.empty()) return hv::tool::UsageError(kProgram, "self-update takes no arguments");
  const std::string folder = hv::ExecutableDir();
  if (folder.empty()) {
    return hv::cli::Fail("error_internal", "cannot determine the folder of this program");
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
    hv::cli::Result("launcher handed over", {{"state", "handed_over"}});
    std::fflush(stdout);
    std::fflush(stderr);
    hv::os::ExitProcessNow(code);
  };
  hv::LauncherCheck check(options);
  hv::Downloader downloader;
  const hv::LauncherCheckOutcome outcome =
      check.CheckOnce({clientId, config, downloader, static_cast<std::int64_t>(std::time(nullptr)), [](hv::UpdaterStatus) {}});
  const std::string mirrors = "(" + MirrorList(config) + ")";
  switch (outcome) {
    case hv::LauncherCheckOutcome::UpToDate:
      hv::cli::Result(std::string("launcher up to date version=") + hv::LAUNCHER_VERSION,
                      {{"state", "up_to_date"}, {"version", hv::LAUNCHER_VERSION}});
      return hv::tool::kExitOk;
    case hv::LauncherCheckOutcome::HandedOver:
      // endProcess ends the process first; a helper that returns is still a hand-over.
      hv::cli::Result("launcher handed over", {{"state", "handed_over"}});
      return hv::tool::kExitOk;
    case hv::LauncherCheckOutcome::NoVersionFile:
      return hv::cli::Fail("error_launcher_check_failed", "no mirror gave the launcher version file " + mirrors);
    case hv::LauncherCheckOutcome::Unreadable:
      return hv::cli::Fail("error_launcher_check_failed", "the launcher version file is unreadable (see launcher.log)");
    case hv::LauncherCheckOutcome::RetryLimit:
      return hv::cli::Fail("error_launcher_update_failed",
                           "the newer launcher failed too often and is not tried again (see launcher.log)");
    default:
      return hv::cli::Fail("error_launcher_update_failed",
                           "the newer launcher was not downloaded, verified or started (see launcher.log)");
  }
}

hv::tool::CommandRegistration registration{
    {"self-update", "",
     "check the patch server for a newer launcher; when there is one, download and verify it and hand over to "
     "helper/swapkin, which installs it and restarts halvorn",
     RunSelfUpdate}};

}  // namespace
