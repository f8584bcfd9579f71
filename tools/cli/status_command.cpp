// `halvorn-cli status`: starts the way the launcher does in the working directory (fresh
// launcher.log, config.json loaded and corrected, settings.bin read) and prints the
// resulting state as one JSON object on stdout. Like every command it takes the launcher's
// single-instance lock first: loading may rewrite config.json, which a running launcher owns.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "log/log.h"
#include "config/launcher_config.h"
#include "system/single_instance.h"
#include "update/client_presence.h"

namespace {

int RunStatus(const hv::tool::Args& args) {
  if (!args.empty()) return hv::tool::UsageError("halvorn-cli", "status takes no arguments");
  hv::SingleInstance instance;
  if (instance.Acquire() != hv::SingleInstance::Outcome::Owned) {
    std::fprintf(stderr, "halvorn-cli: another launcher is running in this session; close it first\n");
    return 1;
  }
  hv::StartLog();
  hv::LauncherConfig& config = hv::LauncherConfig::Instance();
  config.Load();
  // The state the window's start-up check gives: 1 when the client looks installed.
  for (const auto& [id, entry] : config.Clients()) {
    const bool installed = hv::ClientLooksInstalled(entry);
    config.ModifyClient(id, [&](hv::ClientEntry& e) { e.install_state = installed ? 1 : 0; }, false);
  }

  nlohmann::json clients = nlohmann::json::object();
  for (const auto& [id, entry] : config.Clients()) {
    clients[id] = {
        {"name", entry.display_name},
        {"install_path", entry.install_path},
        {"version", entry.version},
        {"run_path", entry.run_path},
        {"install_state", entry.install_state},
    };
  }
  nlohmann::json social = nlohmann::json::object();
  for (const auto& [name, url] : config.SocialUrls()) social[name] = url;

  nlohmann::json status = {
      {"language", config.Language()},
      {"selected_modern_client", config.SelectedModernClient()},
      {"patch_url", config.PatchUrl()},
      {"mirror_urls", config.MirrorUrls()},
      {"remote_debug_active", config.RemoteDebugActive()},
      {"social_urls", social},
      {"clients", clients},
  };
  std::string text = status.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"status", "", "load config.json and settings.bin in the working directory and print the state as JSON",
     RunStatus}};

}  // namespace
