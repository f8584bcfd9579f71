/*
 * Turns manifest JSON into a Manifest and judges beforehand whether fetched text can serve as one.
 * CheckManifestText only returns a verdict, while ParseManifest fills the structure and logs as it
 * goes. The readers below throw the JSON library's exceptions on a missing required key or a wrong
 * type, and ParseManifest catches them around ParseInto. Since ParseInto writes straight into the
 * caller's Manifest in the order version, options, client settings, files, an exception keeps the
 * earlier parts and loses the later ones.
 */
#include "update/manifest.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "config/json_nesting.h"
#include "system/paths.h"

namespace hv {
namespace {

using nlohmann::json;

// The JSON library's own conversions accept booleans as numbers; the manifest does not.
[[noreturn]] void ThrowType(const char* expected, const json& value) {
  // 302 is the library's own id for a type mismatch, so the handler for json::exception in
  // ParseManifest reports these errors like the library's.
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// The pointer leads into the parsed document and is valid only as long as that lives. A key that
// is present with the value null gives a non-null pointer, so the readers below treat it as a
// wrong type, not as absent.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fallback covers an absent key only; a present value of another type throws.
std::string OptionalString(const json& object, const char* key, const std::string& fallback = "") {
  const json* v = Member(object, key);
  if (!v) return fallback;
  if (!v->is_string()) ThrowType("string", *v);
  return v->get<std::string>();
}

bool OptionalBool(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v) return false;
  if (!v->is_boolean()) ThrowType("boolean", *v);
  return v->get<bool>();
}

// A missing key makes at() throw out_of_range, which is a json::exception too and so ends the
// parse in the same handler as a wrong type.
const json& RequiredNumber(const json& object, const char* key) {
  const json& v = object.at(key);
  if (!v.is_number()) ThrowType("number", v);
  return v;
}

std::string RequiredString(const json& object, const char* key) {
  const json& v = object.at(key);
  if (!v.is_string()) ThrowType("string", v);
  return v.get<std::string>();
}

// Floating-point sizes are truncated; values outside the target range saturate instead of
// being converted with undefined results.
std::uint64_t TruncateToU64(double d) {
  // Written as a negation so that NaN, for which every comparison is false, ends here along with
  // zero and negative values.
  if (!(d > 0)) return 0;
  // The limit is 2^64, which a double holds exactly; the largest 64-bit value, 2^64 - 1, has no
  // exact double. Anything below the limit fits the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::int64_t TruncateToI64(double d) {
  // NaN would pass both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself a valid result, hence "<" here against ">=" at the upper end.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

ClientSettingDef ReadSettingDef(const json& element) {
  ClientSettingDef def;
  def.id = OptionalString(element, "id");
  def.type = OptionalString(element, "type");
  def.label_key = OptionalString(element, "label_key");
  def.default_value = OptionalString(element, "default_value");
  def.default_bool = OptionalBool(element, "default_bool");
  def.follow_launcher = OptionalBool(element, "follow_launcher");
  def.skip_if_unchecked = OptionalBool(element, "skip_if_unchecked");
  def.enabled_option = OptionalString(element, "enabled_option");
  def.disabled_option = OptionalString(element, "disabled_option");

  // A map or choices list of the wrong type is skipped, unlike the scalar members above, where a
  // wrong type throws and ends the whole parse.
  if (const json* map = Member(element, "launcher_language_map"); map && map->is_object()) {
    for (const auto& [code, value] : map->items()) {
      if (value.is_string()) def.launcher_language_map[code] = value.get<std::string>();
    }
  }
  if (const json* choices = Member(element, "choices"); choices && choices->is_array()) {
    for (const json& c : *choices) {
      if (!c.is_object()) continue;
      def.choices.push_back(
          SettingChoice{OptionalString(c, "value"), OptionalString(c, "label_key"), OptionalString(c, "option")});
    }
  }
  return def;
}

ManifestFile ReadManifestFile(const json& element) {
  if (!element.is_object()) ThrowType("object", element);
  ManifestFile f;
  f.path = RequiredString(element, "path");
  const json& size = RequiredNumber(element, "size");
  // Integers are taken directly because a detour through double would lose exactness above 2^53. A
  // float such as 1024.9 becomes 1024.
  f.size = size.is_number_float() ? TruncateToU64(size.get<double>()) : size.get<std::uint64_t>();
  f.sha256 = RequiredString(element, "sha256");
  if (const json* v = Member(element, "compressed_size")) {
    if (!v->is_number()) ThrowType("number", *v);
    f.compressed_size = v->is_number_float() ? TruncateToI64(v->get<double>()) : v->get<std::int64_t>();
  }
  f.compressed_sha256 = OptionalString(element, "compressed_sha256");
  f.remote_path = OptionalString(element, "remote_path");
  f.action = OptionalString(element, "action", "update");
  f.skip_if_exists = OptionalBool(element, "skip_if_exists");
  if (const json* v = Member(element, "mtime")) {
    if (!v->is_number()) ThrowType("number", *v);
    f.mtime = v->get<double>();
  }
  return f;
}

void ParseInto(const std::string& text, Manifest& m) {
  // Invalid JSON throws here, before anything in `m` is set, so the caller gets an empty manifest.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  if (!root.is_object()) ThrowType("object", root);

  m.run_path = OptionalString(root, "run_path");
  m.manifest_version = OptionalString(root, "manifest_version");
  // A bad version costs only the version here and the rest is still read, whereas
  // CheckManifestText refuses the whole text for it.
  if (!m.manifest_version.empty() && !IsManifestVersionToken(m.manifest_version)) {
    LogLine("[ERROR] manifest version is not a plain token, ignoring it");
    m.manifest_version.clear();
  }
  if (!m.manifest_version.empty()) LogLine("[INFO] manifest version=" + m.manifest_version);
  LogLine("[INFO] manifest parsed: run_path=" + m.run_path);

  if (const json* options = Member(root, "options"); options && options->is_object()) {
    for (const auto& [name, value] : options->items()) {
      if (!value.is_object()) continue;
      ManifestOption option{name, OptionalString(value, "source"), OptionalString(value, "extract")};
      m.options[name] = std::move(option);
    }
    LogLine("[INFO] manifest option count: " + std::to_string(m.options.size()));
  }

  if (const json* settings = Member(root, "client_settings"); settings && settings->is_object()) {
    for (const auto& [clientKey, list] : settings->items()) {
      if (!list.is_array()) continue;
      std::vector<ClientSettingDef> defs;
      for (const json& element : list) {
        if (!element.is_object()) continue;
        ClientSettingDef def = ReadSettingDef(element);
        // Both id and type are required, yet a setting lacking one is dropped quietly and its
        // neighbours stay.
        if (!def.id.empty() && !def.type.empty()) defs.push_back(std::move(def));
      }
      // A client whose list has no usable setting gets no entry; ClientSettingsFor answers with an
      // empty list either way.
      if (!defs.empty()) m.client_settings[clientKey] = std::move(defs);
    }
    LogLine("[INFO] manifest client settings count: " + std::to_string(m.client_settings.size()));
  }

  const json* files = Member(root, "files");
  if (!files || !files->is_array()) {
    LogLine("[WARN] manifest has no files array");
    return;
  }
  for (const json& element : *files) {
    // An exception from one element ends the loop. If the third of five entries lacks "sha256",
    // accepted entries among the first two stay, and the last two are never read.
    ManifestFile f = ReadManifestFile(element);
    // An entry whose path could leave the install folder is left out without a log line;
    // one with control characters (terminal escapes, fake log lines) is named, escaped.
    RelativePathFault fault = RelativePathFault::kNone;
    // `f` is moved from only when its path is accepted, so the log line in the other branch can
    // still use the path.
    if (SafeRelativePath(f.path, &fault)) {
      m.files.push_back(std::move(f));
    } else if (fault == RelativePathFault::kControl) {
      LogLine("[WARN] manifest file left out, its path has control characters: " + f.path);
    }
  }
  LogLine("[INFO] manifest file count: " + std::to_string(m.files.size()));
}

}  // namespace

// The shared static empty list lets a miss return a reference too. On a hit the reference points
// into this manifest and lasts only as long as that entry does.
const std::vector<ClientSettingDef>& Manifest::ClientSettingsFor(const std::string& clientKey) const {
  static const std::vector<ClientSettingDef> kNone;
  auto it = client_settings.find(clientKey);
  return it == client_settings.end() ? kNone : it->second;
}

bool IsManifestVersionToken(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  // Explicit ASCII ranges keep the result independent of the locale; path separators, spaces and
  // bytes above 127 are refused.
  for (const char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ManifestText CheckManifestText(const std::string& text) {
  // Deeper documents than any real manifest are refused before the parser walks them.
  if (JsonNestingDepth(text) > kMaxJsonNesting) return ManifestText::NotJson;
  // With exceptions off, invalid JSON comes back as a discarded value, so this check needs no try
  // block.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (root.is_discarded()) return ManifestText::NotJson;
  if (!root.is_object()) return ManifestText::NotObject;
  if (const json* v = Member(root, "manifest_version")) {
    // An empty version is what a manifest without one means; anything else must be a token.
    if (!v->is_string()) return ManifestText::BadVersion;
    const auto& version = v->get_ref<const std::string&>();
    if (!version.empty() && !IsManifestVersionToken(version)) return ManifestText::BadVersion;
  }
  return ManifestText::Usable;
}

const char* ManifestTextName(ManifestText check) {
  // There is no default case, which lets a compiler warn when an enumerator is added without a
  // name; the return after the switch covers values outside the enum.
  switch (check) {
    case ManifestText::Usable: return "usable";
    case ManifestText::NotJson: return "not_json";
    case ManifestText::NotObject: return "not_object";
    case ManifestText::BadVersion: return "bad_version";
  }
  return "unknown";
}

Manifest ParseManifest(const std::string& text) {
  // Declared outside the try block so that whatever ParseInto stored before an exception is still
  // returned.
  Manifest m;
  try {
    ParseInto(text, m);
  } catch (const json::exception& e) {
    LogLine(std::string("[ERROR] failed to parse manifest: ") + e.what());
  } catch (...) {
    LogLine("[ERROR] failed to parse manifest: unknown exception");
  }
  return m;
}

}  // namespace hv
