// `halvorn-cli status`: the state the launcher would start from in the working directory
// (config.json and settings.bin as they are stored, each client's install state read off
// its folder), as one JSON object on stdout. It only reads: no lock, no launcher.log, no
// write to config.json, so it also works while a launcher runs there.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "config/launcher_config.h"
#include "halvorn/build_config.h"
#include "log/log.h"
#include "client_session.h"
#include "output.h"
#include "platform/os.h"
#include "platform/private_file.h"
#include "update/client_presence.h"

namespace {

namespace fs = std::filesystem;

std::string InstallStateName(int state) {
  switch (state) {
    case hv::kInstallStateNotInstalled: return "not_installed";
    case hv::kInstallStateInstalled: return "installed";
    case hv::kInstallStateUpdateAvailable: return "update_available";
    case hv::kInstallStateReady: return "ready";
    default: return "unknown";
  }
}

// Loading corrects and saves what it defaulted: it works on a copy of config.json so that
// the stored file stays as it is. The copy lives in a folder made for it alone (a fixed
// name in the shared temporary folder could be another user's link, and the copy would
// then be written wherever it points).
class PrivateCopy {
 public:
  PrivateCopy() {
    folder_ = hv::os::CreatePrivateTempFolder("halvorn-cli-status-", error_);
    if (folder_.empty()) return;
    std::error_code ec;
    fs::copy_file("config.json", hv::os::ToFsPath(folder_) / "config.json", ec);
  }
  ~PrivateCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(hv::os::ToFsPath(folder_), ec);
  }
  bool ok() const { return !folder_.empty(); }
  int error() const { return error_; }
  std::string ConfigPath() const { return hv::os::FromFsPath(hv::os::ToFsPath(folder_) / "config.json"); }

 private:
  std::string folder_;
  int error_ = 0;
};

int RunStatus(const hv::tool::Args& args) {
  if (!args.empty()) return hv::tool::UsageError("halvorn-cli", "status takes no arguments");
  hv::SetLogFileWrites(false);
  PrivateCopy copy;
  if (!copy.ok()) {
    return hv::cli::Fail("error_internal", "no private temporary folder could be made for the copy of config.json "
                                           "(error " + std::to_string(copy.error()) + ")");
  }
  hv::LauncherConfig config(copy.ConfigPath(), "settings.bin", hv::kBuildSettingsKey);
  config.Load();

  nlohmann::json clients = nlohmann::json::object();
  for (const auto& [id, entry] : config.Clients()) {
    // The state the window's start-up check gives: installed when the client looks installed.
    const int state = hv::ClientLooksInstalled(entry) ? hv::kInstallStateInstalled : hv::kInstallStateNotInstalled;
    clients[id] = {
        {"name", entry.display_name},
        {"install_path", entry.install_path},
        {"version", entry.version},
        {"run_path", entry.run_path},
        {"install_state", state},
        {"install_state_name", InstallStateName(state)},
    };
  }
  nlohmann::json social = nlohmann::json::object();
  for (const auto& [name, url] : config.SocialUrls()) social[name] = url;

  nlohmann::json status = {
      {"launcher_version", hv::LAUNCHER_VERSION},
      {"language", config.Language()},
      {"selected_modern_client", config.SelectedModernClient()},
      {"patch_url", config.PatchUrl()},
      {"mirror_urls", config.MirrorUrls()},
      {"remote_debug_active", config.RemoteDebugActive()},
      {"social_urls", social},
      {"clients", clients},
  };
  if (hv::cli::Output().json) {
    hv::cli::Result("", std::move(status));
    return hv::tool::kExitOk;
  }
  std::string text = status.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"status", "",
     "print the state in the working directory as JSON (read-only: no lock, no log, config.json untouched)",
     RunStatus}};

}  // namespace
