#pragma once
// The client settings that the published manifests offer, with the catalog keys of their
// labels and choices. The publishing tool writes manifests from this table and every
// language file carries each key in it, so the two cannot drift apart.

#include <array>
#include <span>
#include <string_view>

namespace hv {

struct SettingChoiceLabel {
  std::string_view value;     // stored in the client's custom_settings
  std::string_view labelKey;  // catalog key shown in the settings dialog
};

struct SettingLabel {
  std::string_view id;        // the setting's id (member of custom_settings)
  std::string_view type;      // "select" or "toggle"
  std::string_view labelKey;  // catalog key of the setting's label
  std::span<const SettingChoiceLabel> choices;  // empty for toggles
};

// Values are the language names the game clients understand.
inline constexpr std::array<SettingChoiceLabel, 6> kClientLanguageChoices = {{
    {"english", "language_english"},
    {"spanish", "language_spanish"},
    {"portuguese", "language_portuguese"},
    {"russian", "language_russian"},
    {"chinese", "language_chinese"},
    {"korean", "language_korean"},
}};

// Interface layouts of the classic client; "classic_default" is what a fresh entry holds.
inline constexpr std::array<SettingChoiceLabel, 3> kUiVariantChoices = {{
    {"classic_default", "ui_variant_classic_default"},
    {"classic_compact", "ui_variant_classic_compact"},
    {"classic_widescreen", "ui_variant_classic_widescreen"},
}};

inline constexpr std::array<SettingLabel, 5> kSettingLabels = {{
    {"language", "select", "setting_language", kClientLanguageChoices},
    {"borderless", "toggle", "setting_borderless", {}},
    {"ui_variant", "select", "setting_ui_variant", kUiVariantChoices},
    {"colorful_system_messages", "toggle", "setting_colorful_system_messages", {}},
    {"right_click_camera_no_rotate", "toggle", "setting_right_click_camera_no_rotate", {}},
}};

}  // namespace hv
