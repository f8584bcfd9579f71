/*
 * Draws the flag row and carries a click through to the configuration, the loaded texts and the
 * clients' settings. A click gathers the settings of clients that have an updater, settles on a
 * language the loaded fonts can show, then applies and stores it before updating those clients.
 * The font atlas is only asked to change here, since the click arrives in the middle of an ImGui
 * frame; the window rebuilds it before the next one.
 */
#include "ui/language_selector.h"

#include <algorithm>

#include <imgui.h>

#include "log/log.h"
#include "ui/client_actions.h"
#include "ui/fonts.h"
#include "ui/launcher_ui.h"
#include "ui/main_screen.h"

namespace hv::ui {
namespace {

const ButtonColours kCurrentLanguage{{0.75f, 0.18f, 0.12f, 0.95f}, {0.82f, 0.24f, 0.16f, 1.0f},
                                     {0.64f, 0.12f, 0.08f, 1.0f}};

struct Flag {
  const char* code;
  const char* label;
};
constexpr Flag kFlags[] = {{"cn", "CN"}, {"en", "EN"}, {"es", "ES"}, {"ko", "KO"}, {"pt", "PT"}, {"ru", "RU"}};

// Whether the client's setting takes the launcher's language now: its own choice in
// custom_settings_follow_launcher when that is a boolean, else what the manifest says (a
// member of another type is not a choice the dialog ever stores).
bool FollowsLauncher(const ClientEntry& entry, const ClientSettingDef& def) {
  const nlohmann::json& follow = entry.custom_settings_follow_launcher;
  if (follow.is_object()) {
    const auto it = follow.find(def.id);
    if (it != follow.end() && it->is_boolean()) return it->get<bool>();
  }
  return def.follow_launcher;
}

void CarryLanguageInto(ClientEntry& entry, const std::string& client, const std::string& language,
                       const std::vector<ClientSettingDef>& settings) {
  for (const ClientSettingDef& def : settings) {
    // The manifest has to allow following as well: a stored true cannot switch it on, while a
    // stored false opts out.
    if (!def.follow_launcher || !FollowsLauncher(entry, def)) continue;
    const auto mapped = def.launcher_language_map.find(language);
    // A language absent from the map leaves the setting at its present value, apart from the one
    // Korean case below.
    if (mapped != def.launcher_language_map.end()) {
      entry.custom_settings[def.id] = mapped->second;
    } else if (client == "salvation" && def.id == "language" && language == "ko") {
      entry.custom_settings["language"] = "korean";
    }
  }
}

}  // namespace

std::string SwitchLauncherLanguage(LauncherConfig& config, LanguageCatalog& catalog, const std::string& code,
                                   ScriptFonts fonts,
                                   const std::map<std::string, std::vector<ClientSettingDef>>& settingsByClient) {
  std::string target = code;
  // From here on the fallback replaces the request everywhere: "ko" without a Korean font stores
  // "en" and gives the clients their mapping for "en".
  if ((code == "cn" && !fonts.chinese) || (code == "ko" && !fonts.korean)) target = "en";
  if (target != code) {
    LogLine("[WARN] requested launcher UI language has no compatible font, keeping launcher UI in english");
  }
  catalog.ApplyLanguage(target, true, config.MirrorUrls());
  config.SetLanguage(target);
  for (const auto& [client, settings] : settingsByClient) {
    auto entry = config.FindClient(client);
    if (!entry) continue;
    CarryLanguageInto(*entry, client, target, settings);
    config.UpdateClient(client, *entry);
  }
  return target;
}

std::string SwitchLanguage(LauncherUi& ui, const std::string& code) {
  std::map<std::string, std::vector<ClientSettingDef>> settings;
  for (const auto& [client, updater] : ui.updaters) {
    if (updater) settings[client] = ShownClientSettings(ui, client);
  }
  const std::string target =
      SwitchLauncherLanguage(ui.config(), ui.catalog(), code, {ChineseFontLoaded, KoreanFontLoaded}, settings);
  // Passes the language settled on, not the one clicked, so a fallback to English requests no CJK
  // glyphs.
  ui.RequestFontLanguage(target);
  return target;
}

void DrawLanguageSelector(LauncherUi& ui) {
  const std::string current = ui.config().Language();
  const std::vector<std::string> available = ui.catalog().AvailableCodes();
  // Room for six buttons, each a 20-pixel icon plus padding on both sides, and five 3-pixel gaps
  // (15), ending 10 pixels from the edge. With a padding of 10 the row starts 265 pixels from the
  // right.
  const float x = ImGui::GetWindowWidth() - ((2 * ImGui::GetStyle().FramePadding.x + 20) * 6 + 15) - 10;
  // At 0, SameLine places the row straight after the previous item, so a narrow window never gives
  // a negative offset.
  ImGui::SameLine(std::max(x, 0.0f));
  bool first = true;
  for (const Flag& flag : kFlags) {
    if (!first) ImGui::SameLine(0, 3);
    first = false;
    const bool enabled = std::find(available.begin(), available.end(), flag.code) != available.end();
    const bool isCurrent = current == flag.code;
    if (isCurrent) PushButtonColours(kCurrentLanguage);
    auto texture = ui.flagIcons.find(flag.code);
    const std::string id = std::string("lang##") + flag.code;
    const bool clicked =
        IconButton(id, texture != ui.flagIcons.end() ? texture->second : nullptr, flag.label, ImVec2(20, 14), enabled);
    RecordControl(ui, id, texture != ui.flagIcons.end() ? "" : flag.label, enabled);
    if (isCurrent) {
      ui.lastFrame.controls[id].colour = kCurrentLanguage.normal;
      ImGui::PopStyleColor(3);
    }
    HandCursorWhenHovered();
    if (clicked) SwitchLanguage(ui, flag.code);
  }
}

}  // namespace hv::ui
