#pragma once
// The client settings a published manifest offers per client, built from the one list of
// settings and label keys (i18n/setting_labels.h), and the option archives they can name.
//
// Option names follow one rule, so that a folder of archives needs no extra description:
//   select setting: "<id>_<value>" per choice   (language_spanish, ui_variant_classic_compact)
//   toggle setting: "<id>_on" and "<id>_off"    (borderless_on, borderless_off)

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv::publish {

// True when the client has a settings list (classic, interlude, salvation).
bool HasClientSettings(const std::string& clientId);

// Every option name the client's settings can refer to, sorted.
std::vector<std::string> OptionNamesFor(const std::string& clientId);

// The "client_settings" array of the client. A setting names an option only when it is in
// `availableOptions`, so the manifest never points at an archive it does not carry.
nlohmann::json ClientSettingsJson(const std::string& clientId, const std::set<std::string>& availableOptions);

}  // namespace hv::publish
