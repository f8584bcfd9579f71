// `halvorn-publish settings encode|decode [--key K] [--allow-unknown]`: turns a deployment's
// settings JSON into settings.bin and back, stdin to stdout. Encoding refuses a document the
// launcher would reject or could not work with (a patch URL without scheme and host, a key
// that is no Ed25519 public key, a misspelt member the launcher would silently ignore), so
// a bad settings.bin is caught here and not on the players' machines.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "config/settings_file.h"
#include "halvorn/build_config.h"
#include "update/package_signature.h"

namespace {

constexpr const char* kProgram = "halvorn-publish";

int BadInput(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return hv::tool::kExitBadInput;
}

std::string ReadStdin() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Every member a launcher reads; anything else is read by none.
const std::set<std::string>& KnownMembers() {
  static const std::set<std::string> names = {
      "patch_url",         "patch_mirror_urls",   "remote_debug_enabled", "remote_debug_log_url",
      "social_urls",       "update_public_key",   "manifest_public_key",  "telemetry_base_url",
      "account_url",       "account_url_es"};
  return names;
}

// "http://" or "https://" (any case), then a host before the first '/', '?' or '#', and
// nothing a URL cannot hold raw.
bool IsHttpUrl(const std::string& url) {
  std::string lower;
  for (char c : url) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  std::string authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  const std::string host = authority.starts_with("[") ? authority : authority.substr(0, authority.find(':'));
  return !host.empty();
}

// Why the launcher could not work with the document, or "" when it can.
std::string SettingsProblem(const nlohmann::json& doc, bool allowUnknown) {
  if (!allowUnknown) {
    for (const auto& [name, value] : doc.items()) {
      if (!KnownMembers().count(name)) {
        return "unknown member \"" + name + "\" (no launcher reads it; --allow-unknown keeps it on purpose)";
      }
    }
  }
  if (auto it = doc.find("patch_url"); it != doc.end() && !it->get<std::string>().empty() &&
                                       !IsHttpUrl(it->get<std::string>())) {
    return "\"patch_url\" is not an http(s) URL with a host: " + it->get<std::string>();
  }
  if (auto it = doc.find("patch_mirror_urls"); it != doc.end()) {
    if (!it->is_array()) return "\"patch_mirror_urls\" is not an array of URLs";
    for (const nlohmann::json& m : *it) {
      if (!m.is_string() || !IsHttpUrl(m.get<std::string>())) {
        return "\"patch_mirror_urls\" holds " + m.dump() + ", which is not an http(s) URL with a host";
      }
    }
  }
  for (const char* name : {"update_public_key", "manifest_public_key"}) {
    auto it = doc.find(name);
    if (it == doc.end()) continue;
    const std::optional<std::string> raw =
        it->is_string() ? hv::DecodeBase64(it->get<std::string>()) : std::optional<std::string>();
    if (!raw || raw->size() != hv::kEd25519PublicKeySize) {
      return "\"" + std::string(name) + "\" is not base64 of a 32-byte Ed25519 public key (halvorn-publish keygen prints one)";
    }
  }
  return "";
}

int Encode(const std::string& key, bool allowUnknown) {
  std::string input = ReadStdin();
  std::string why;
  if (!hv::ParseDeploymentSettings(input, &why)) return BadInput("settings encode: " + why);
  if (const std::string problem = SettingsProblem(nlohmann::json::parse(input), allowUnknown); !problem.empty()) {
    return BadInput("settings encode: " + problem);
  }
  // Compact form: the launcher reads any JSON, and a smaller file is quicker to scan.
  WriteStdout(hv::EncodeSettingsPayload(nlohmann::json::parse(input).dump(), key) + "\n");
  return hv::tool::kExitOk;
}

int Decode(const std::string& key) {
  std::string input = ReadStdin();
  std::optional<std::string> plain = hv::DecodeSettingsPayload(hv::FirstToken(input), key);
  if (!plain) return BadInput("settings decode: the input is not hexadecimal text");
  std::string why;
  if (!hv::ParseDeploymentSettings(*plain, &why)) {
    return BadInput("settings decode: the decoded text is unusable (" + why + "; wrong key?)");
  }
  nlohmann::json doc = nlohmann::json::parse(*plain);
  WriteStdout(doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return hv::tool::kExitOk;
}

int RunSettings(const hv::tool::Args& args) {
  std::string action;
  std::string key = hv::kBuildSettingsKey;
  bool allowUnknown = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--allow-unknown") {
      allowUnknown = true;
    } else if (args[i] == "--key") {
      if (i + 1 >= args.size()) return hv::tool::UsageError(kProgram, "--key needs a value");
      key = args[++i];
    } else if (action.empty()) {
      action = args[i];
    } else {
      return hv::tool::UsageError(kProgram, "unexpected argument '" + args[i] + "'");
    }
  }
  if (key.size() != 16) return hv::tool::UsageError(kProgram, "the settings key must be 16 characters");
  if (action == "encode") return Encode(key, allowUnknown);
  if (action == "decode") return Decode(key);
  return hv::tool::UsageError(kProgram, action.empty() ? "settings needs encode or decode"
                                                       : "unknown settings action '" + action + "'");
}

hv::tool::CommandRegistration registration{
    {"settings", "encode|decode [--key K] [--allow-unknown]",
     "settings JSON on stdin -> settings.bin on stdout (encode, refusing what cannot work), or back (decode); "
     "default key: the build's",
     RunSettings}};

}  // namespace
