#include "client_settings.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "i18n/language_catalog.h"
#include "i18n/setting_labels.h"

namespace hv::publish {
namespace {

using json = nlohmann::json;

// The settings each client's game understands: the members its configuration entry keeps
// in custom_settings. The dialog shows them in the order of kSettingLabels.
const std::map<std::string, std::set<std::string_view>>& ClientSettingIds() {
  static const std::map<std::string, std::set<std::string_view>> ids = {
      {"classic", {"language", "ui_variant", "borderless", "colorful_system_messages"}},
      {"interlude", {"language", "borderless", "right_click_camera_no_rotate", "colorful_system_messages"}},
      {"salvation", {"language"}},
  };
  return ids;
}

// The launcher's interface languages; a client language follows the launcher's through
// ClientLanguageFor, the same rule the first run applies.
constexpr std::array<const char*, 6> kLauncherCodes = {"en", "es", "pt", "ru", "cn", "ko"};

bool IsLanguageSetting(const SettingLabel& s) { return s.id == "language"; }

// The choices of a select setting that this client can use: for the language, the ones
// some launcher language maps to; otherwise all of them.
std::vector<SettingChoiceLabel> ChoicesFor(const std::string& clientId, const SettingLabel& setting) {
  std::vector<SettingChoiceLabel> out;
  std::set<std::string> reachable;
  if (IsLanguageSetting(setting)) {
    for (const char* code : kLauncherCodes) reachable.insert(LanguageCatalog::ClientLanguageFor(clientId, code));
  }
  for (const SettingChoiceLabel& c : setting.choices) {
    if (!IsLanguageSetting(setting) || reachable.count(std::string(c.value))) out.push_back(c);
  }
  return out;
}

template <typename F>
void ForEachSetting(const std::string& clientId, F&& f) {
  auto it = ClientSettingIds().find(clientId);
  if (it == ClientSettingIds().end()) return;
  for (const SettingLabel& s : kSettingLabels) {
    if (it->second.count(s.id)) f(s);
  }
}

std::string Join(std::string_view a, std::string_view b) { return std::string(a) + "_" + std::string(b); }

}  // namespace

bool HasClientSettings(const std::string& clientId) { return ClientSettingIds().count(clientId) != 0; }

std::vector<std::string> OptionNamesFor(const std::string& clientId) {
  std::vector<std::string> names;
  ForEachSetting(clientId, [&](const SettingLabel& s) {
    if (s.type == "toggle") {
      names.push_back(Join(s.id, "on"));
      names.push_back(Join(s.id, "off"));
    } else {
      for (const SettingChoiceLabel& c : ChoicesFor(clientId, s)) names.push_back(Join(s.id, c.value));
    }
  });
  std::sort(names.begin(), names.end());
  return names;
}

json ClientSettingsJson(const std::string& clientId, const std::set<std::string>& availableOptions) {
  auto optionIfAvailable = [&](const std::string& name) { return availableOptions.count(name) ? name : ""; };
  json list = json::array();
  ForEachSetting(clientId, [&](const SettingLabel& s) {
    json def = {{"id", std::string(s.id)}, {"type", std::string(s.type)}, {"label_key", std::string(s.labelKey)}};
    if (s.type == "toggle") {
      // Off by default, as a fresh configuration entry holds it.
      def["default_bool"] = false;
      def["enabled_option"] = optionIfAvailable(Join(s.id, "on"));
      def["disabled_option"] = optionIfAvailable(Join(s.id, "off"));
    } else {
      const std::vector<SettingChoiceLabel> choices = ChoicesFor(clientId, s);
      json choiceList = json::array();
      for (const SettingChoiceLabel& c : choices) {
        choiceList.push_back({{"value", std::string(c.value)},
                              {"label_key", std::string(c.labelKey)},
                              {"option", optionIfAvailable(Join(s.id, c.value))}});
      }
      // The first choice is what a fresh configuration entry holds ("english", "classic_default").
      def["default_value"] = choices.empty() ? std::string() : std::string(choices.front().value);
      def["choices"] = std::move(choiceList);
      if (IsLanguageSetting(s)) {
        def["follow_launcher"] = true;
        json map = json::object();
        for (const char* code : kLauncherCodes) map[code] = LanguageCatalog::ClientLanguageFor(clientId, code);
        def["launcher_language_map"] = std::move(map);
      }
    }
    list.push_back(std::move(def));
  });
  return list;
}

}  // namespace hv::publish
