// `halvorn-cli status`: starts the way the launcher does in the working directory (fresh
// launcher.log, config.json loaded and corrected, settings.bin read) and prints the
// resulting state as one JSON object on stdout.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "app/log.h"
#include "config/launcher_config.h"

namespace {

int RunStatus(const hv::tool::Args& args) {
  if (!args.empty()) return hv::tool::UsageError("halvorn-cli", "status takes no arguments");
  hv::StartLog();
  hv::LauncherConfig& config = hv::LauncherConfig::Instance();
  config.Load();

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
