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
#include "update/self_update/package_signature.h"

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

// The footer names the window looks up; other names are never shown.
const std::set<std::string>& KnownSocialNames() {
  static const std::set<std::string> names = {"website", "discord",   "twitch",   "facebook",
                                              "tiktok",  "youtube",   "instagram"};
  return names;
}

// Why `url` is not an absolute "http://" or "https://" URL (any case) with a host before
// the first '/', '?' or '#', a port of 1 to 65535 when one is given, and nothing a URL
// cannot hold raw; "" when it is one.
std::string UrlProblem(const std::string& url) {
  std::string lower;
  for (char c : url) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return "not an http(s) URL with a host";
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7F) return "not an http(s) URL with a host";
  }
  std::string authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::string host = authority;
  std::string port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return "not an http(s) URL with a host";
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return "not an http(s) URL with a host";
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return "not an http(s) URL with a host";
  if (!port.empty()) {
    const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
      return "an http(s) URL whose port " + port + " is not a number from 1 to 65535";
    }
  }
  return "";
}

// The links a launcher opens or posts to: each may be left empty (the feature is off), but
// a value that is set must be a URL it can use.
std::string OptionalUrlProblem(const nlohmann::json& doc, const std::string& name) {
  auto it = doc.find(name);
  if (it == doc.end()) return "";
  if (!it->is_string()) return "\"" + name + "\" is not a string";
  const std::string url = it->get<std::string>();
  if (url.empty()) return "";
  if (const std::string why = UrlProblem(url); !why.empty()) return "\"" + name + "\" is " + why + ": " + url;
  return "";
}

std::string SocialUrlsProblem(const nlohmann::json& doc, bool allowUnknown) {
  auto it = doc.find("social_urls");
  if (it == doc.end()) return "";
  if (!it->is_object()) return "\"social_urls\" is not an object of link names and URLs";
  std::string names;
  for (const std::string& n : KnownSocialNames()) names += (names.empty() ? "" : ", ") + n;
  for (const auto& [name, value] : it->items()) {
    if (!allowUnknown && !KnownSocialNames().count(name)) {
      return "unknown link \"" + name + "\" in \"social_urls\" (the window shows " + names +
             "; --allow-unknown keeps it on purpose)";
    }
    if (!value.is_string()) return "\"social_urls\" member \"" + name + "\" is not a string";
    const std::string url = value.get<std::string>();
    if (url.empty()) continue;
    if (const std::string why = UrlProblem(url); !why.empty()) {
      return "\"social_urls\" member \"" + name + "\" is " + why + ": " + url;
    }
  }
  return "";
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
  // Mirrors alone are not enough: the launcher needs its primary patch server.
  auto patch = doc.find("patch_url");
  if (patch == doc.end() || patch->get<std::string>().empty()) {
    return "\"patch_url\" is missing or empty; every launcher needs the patch server's base URL";
  }
  if (const std::string why = UrlProblem(patch->get<std::string>()); !why.empty()) {
    return "\"patch_url\" is " + why + ": " + patch->get<std::string>();
  }
  if (auto it = doc.find("patch_mirror_urls"); it != doc.end()) {
    if (!it->is_array()) return "\"patch_mirror_urls\" is not an array of URLs";
    for (const nlohmann::json& m : *it) {
      const std::string why = m.is_string() ? UrlProblem(m.get<std::string>()) : "not an http(s) URL with a host";
      if (!why.empty()) return "\"patch_mirror_urls\" holds " + m.dump() + ", which is " + why;
    }
  }
  for (const char* name : {"account_url", "account_url_es", "remote_debug_log_url", "telemetry_base_url"}) {
    if (const std::string why = OptionalUrlProblem(doc, name); !why.empty()) return why;
  }
  if (const std::string why = SocialUrlsProblem(doc, allowUnknown); !why.empty()) return why;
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
