#pragma once
// The row of flag buttons that switches the launcher's language, and the switch itself:
// the catalog's texts, the stored language, and the carry-over of the new language into
// every client setting that follows the launcher's language.

#include <map>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "update/manifest/manifest.h"

namespace hv::ui {

class LauncherUi;

// Whether the UI can show the scripts that need a font of their own.
struct ScriptFonts {
  bool chinese = false;
  bool korean = false;
};

// The language switch without a window: Chinese or Korean without their font become
// English (with a warning line); the texts are loaded (a missing file is fetched from the
// configuration's mirrors), the language is stored, and every client in `settingsByClient`
// (client id -> the settings of its last manifest) takes the new language into each
// setting that follows the launcher and is stored. Returns the language stored.
std::string SwitchLauncherLanguage(LauncherConfig& config, LanguageCatalog& catalog, const std::string& code,
                                   ScriptFonts fonts,
                                   const std::map<std::string, std::vector<ClientSettingDef>>& settingsByClient);

// The click on a flag: the switch above with the window's fonts and the clients' settings
// as the window last saw them; a script the font atlas lacks is merged in before the next
// frame. Returns the language stored.
std::string SwitchLanguage(LauncherUi& ui, const std::string& code);

// One frame of the flag row (cn, en, es, ko, pt, ru), right of the title badge.
void DrawLanguageSelector(LauncherUi& ui);

}  // namespace hv::ui
