// `halvorn-cli language CODE`: the window's language switch. Every client's manifest is
// fetched first, since it names the settings that follow the launcher's language.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "i18n/language_catalog.h"
#include "ui/fonts.h"
#include "ui/language_selector.h"
#include "ui/updater_view.h"

namespace {

using namespace hv;

// True as soon as one face loads, and false for an empty list. RunLanguage calls it once per
// script, so one usable font among the candidates is enough for that script.
bool AnyFontLoads(const std::vector<ui::FontFace>& faces) {
  return std::any_of(faces.begin(), faces.end(), [](const ui::FontFace& f) { return ui::FontFileLoads(f); });
}

// Checks the code first, then collects each client's settings, and switches the language last. A
// wrong code or a failed manifest therefore returns before SwitchLauncherLanguage is reached.
int RunLanguage(const tool::Args& args) {
  if (args.size() != 1) return tool::UsageError(cli::kProgram, "expected: language CODE");
  LanguageCatalog catalog;
  const std::vector<std::string> codes = catalog.AvailableCodes();
  if (std::find(codes.begin(), codes.end(), args[0]) == codes.end()) {
    std::string list;
    for (const std::string& c : codes) list += (list.empty() ? "" : ", ") + c;
    return tool::UsageError(cli::kProgram, "unknown language '" + args[0] + "' (available: " + list + ")");
  }
  cli::ClientSession session;
  if (int rc = session.Open("")) return rc;
  LauncherConfig& config = session.config();
  catalog.SetLanguage(config.Language());

  // Keyed by client id and filled completely before the switch, because SwitchLauncherLanguage
  // takes the settings of all clients in one call.
  std::map<std::string, std::vector<ClientSettingDef>> settings;
  for (const auto& [id, entry] : config.Clients()) {
    ClientUpdater updater(id, config, &catalog);
    updater.UpdateCheck();
    // The result of UpdateCheck is not used here; a failed fetch shows in the updater's status.
    // One client in error ends the whole command.
    if (ui::TakeSnapshot(updater).status == UpdaterStatus::STATUS_ERROR) {
      const std::string key = updater.ErrorKey();
      return session.Fail(key.empty() ? "error" : key, "the manifest of " + id + " could not be fetched");
    }
    // A client without a settings copy still gets an entry, with an empty list.
    settings[id] = ui::ClientSettingsCopy(updater).value_or(std::vector<ClientSettingDef>{});
  }
  const ui::FontCandidates fonts = ui::PlatformFontCandidates();
  // The two flags go in the order Chinese, Korean. The returned code is what gets printed, not the
  // argument the user typed.
  const std::string stored = ui::SwitchLauncherLanguage(
      config, catalog, args[0], {AnyFontLoads(fonts.chinese), AnyFontLoads(fonts.korean)}, settings);
  cli::Result("language " + stored, {{"language", stored}});
  return tool::kExitOk;
}

tool::CommandRegistration registration{
    {"language", "CODE",
     "switch the launcher language (cn, en, es, ko, pt, ru) and carry it into the client settings that follow it",
     RunLanguage, "", {"cn", "en", "es", "ko", "pt", "ru"}}};

}  // namespace
