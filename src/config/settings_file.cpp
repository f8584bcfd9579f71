/*
 * Turns the hex text of settings.bin into deployment values and back. Loading takes the first
 * token, undoes the hex, then the XOR, then parses the JSON; encoding applies the XOR first and
 * the hex last. LoadSettingsFile runs the loading chain under mutex_ and assigns deployment_
 * either a complete parsed result or the fallback settings, so a rejected file never leaves a mix
 * of both.
 */
#include "config/settings_file.h"

#include <fstream>
#include <sstream>

#include "log/log.h"
#include "system/hex.h"

namespace hv {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An optional string member: another type counts as absent.
std::string OptionalString(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string XorWithKey(std::string_view data, std::string_view key) {
  // Applying the same key twice restores the input, which is why encoding and decoding share this
  // function.
  std::string out(data);
  // Besides leaving the data unchanged, this return keeps the modulo below from dividing by zero.
  if (key.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

std::string FirstToken(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  // For " 4a4b\n" begin stops at 1 and end at 5, giving "4a4b"; with only whitespace both reach
  // the size and the token is empty.
  size_t end = begin;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> DecodeSettingsPayload(std::string_view token, std::string_view key) {
  auto bytes = DecodeHex(token);
  if (!bytes) return std::nullopt;
  return XorWithKey(*bytes, key);
}

std::string EncodeSettingsPayload(std::string_view plain, std::string_view key) {
  return EncodeHex(XorWithKey(plain, key));
}

std::optional<DeploymentSettings> ParseDeploymentSettings(std::string_view plain, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DeploymentSettings> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The final false turns off parse exceptions, so malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("the top level is not a JSON object");

  DeploymentSettings s;
  if (auto it = doc.find("patch_url"); it != doc.end()) {
    if (!it->is_string()) return fail("\"patch_url\" is not a string");
    s.patch_url = it->get<std::string>();
  }
  // Order matters: patch_url is appended ahead of the listed mirrors, and the log loop in
  // LoadSettingsFile starts at index 1 on that basis.
  AppendMirror(s.mirror_urls, s.patch_url);
  if (auto it = doc.find("patch_mirror_urls"); it != doc.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) AppendMirror(s.mirror_urls, element.get<std::string>());
    }
  }
  if (auto it = doc.find("remote_debug_enabled"); it != doc.end()) {
    if (!it->is_boolean()) return fail("\"remote_debug_enabled\" is not a boolean");
    s.remote_debug_enabled = it->get<bool>();
  }
  if (auto it = doc.find("remote_debug_log_url"); it != doc.end()) {
    if (!it->is_string()) return fail("\"remote_debug_log_url\" is not a string");
    s.remote_debug_log_url = it->get<std::string>();
  }
  if (auto it = doc.find("social_urls"); it != doc.end() && it->is_object()) {
    for (const auto& [name, url] : it->items()) {
      if (url.is_string()) s.social_urls[name] = url.get<std::string>();
    }
  }
  s.update_public_key = OptionalString(doc, "update_public_key");
  s.manifest_public_key = OptionalString(doc, "manifest_public_key");
  s.telemetry_base_url = OptionalString(doc, "telemetry_base_url");
  s.account_url = OptionalString(doc, "account_url");
  s.account_url_es = OptionalString(doc, "account_url_es");
  return s;
}

void LauncherConfig::LoadSettingsFile() {
  // Held until return, so the file read and the assignment to deployment_ form one step for other
  // users of mutex_.
  std::lock_guard lock(mutex_);
  LogLine("[INFO] loading settings.bin");
  std::ifstream in(settings_path_, std::ios::binary);
  if (!in.is_open()) {
    deployment_ = FallbackDeploymentSettings();
    LogLine("[WARN] settings.bin not found, using default patch URL");
    return;
  }
  // Only the first token matters, and it sits at the start; reading the whole file keeps
  // the token rule in one place (FirstToken) for the launcher and the publishing tool.
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<DeploymentSettings> parsed;
  // A payload that is not hex leaves parsed empty, so decoding and parsing failures share the
  // fallback below. An empty file ends there too, since empty text is not JSON.
  if (auto plain = DecodeSettingsPayload(FirstToken(text.str()), settings_key_)) {
    parsed = ParseDeploymentSettings(*plain);
  }
  if (!parsed) {
    deployment_ = FallbackDeploymentSettings();
    LogLine("[WARN] failed to parse settings.bin, using default patch URL");
    return;
  }
  deployment_ = std::move(*parsed);
  LogLine("[INFO] patch URL: " + deployment_.patch_url);
  for (size_t i = 1; i < deployment_.mirror_urls.size(); ++i) {
    LogLine("[INFO] patch mirror URL: " + deployment_.mirror_urls[i]);
  }
}

}  // namespace hv
