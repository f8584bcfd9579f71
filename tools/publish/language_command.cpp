// `halvorn-publish language [--from DIR] OUTPUT_DIR`: puts the launcher's language files
// into OUTPUT_DIR/languages/, where a launcher downloads a language it does not have. By
// default they come from the languages/ folder beside this executable, the one a launcher
// folder ships; each is checked to be what a launcher can load (one JSON object of texts)
// before any is written.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "platform/os.h"
#include "publish_common.h"
#include "system/file_helpers.h"

namespace {

namespace fs = std::filesystem;
using hv::publish::BadInput;

bool IsLanguageCode(const std::string& code) {
  return !code.empty() && code.size() <= 16 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A launcher stores string members only and stops at the first other value.
bool IsLanguageFile(const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  return doc.is_object() && std::all_of(doc.begin(), doc.end(), [](const nlohmann::json& v) { return v.is_string(); });
}

fs::path DefaultLanguagesFolder() {
  return hv::os::ToFsPath(hv::os::ExecutableModulePath()).parent_path() / "languages";
}

int RunLanguage(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args, {{"--from", true, false}}, {"OUTPUT_DIR"}, "language", rc);
  if (!parsed) return rc;
  const fs::path from = parsed->Has("--from") ? hv::os::ToFsPath(parsed->Value("--from")) : DefaultLanguagesFolder();
  const std::string fromText = hv::os::FromFsPath(from);
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return BadInput("language: " + fromText + " is not a folder");

  std::map<std::string, std::string> files;  // code -> content
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = hv::os::FromFsPath(it->path().filename());
    if (it->path().extension() != ".json") continue;
    const std::string code = name.substr(0, name.size() - 5);
    if (!IsLanguageCode(code)) return BadInput("language: refusing " + name + ": the code must be letters, digits, '_' or '-'");
    const std::optional<std::string> text = hv::publish::ReadWholeFile(hv::os::FromFsPath(it->path()));
    if (!text) return BadInput("language: cannot read " + hv::os::FromFsPath(it->path()));
    if (!IsLanguageFile(*text)) {
      return BadInput("language: refusing " + name + ": a launcher loads only one JSON object of text members");
    }
    files[code] = *text;
  }
  if (ec) return BadInput("language: cannot list " + fromText + ": " + ec.message());
  if (files.empty()) return BadInput("language: " + fromText + " holds no <code>.json files");

  const fs::path folder = hv::os::ToFsPath(parsed->positionals[0]) / "languages";
  fs::create_directories(folder, ec);
  if (ec) return BadInput("language: cannot create " + hv::os::FromFsPath(folder) + ": " + ec.message());
  std::string codes;
  for (const auto& [code, text] : files) {
    // Written whole or not at all: a launcher may be downloading the file right now.
    if (!hv::WriteFileAtomically(folder / (code + ".json"), text)) {
      return BadInput("language: cannot write " + hv::os::FromFsPath(folder / (code + ".json")));
    }
    codes += (codes.empty() ? "" : " ") + code;
  }
  hv::publish::WriteStdout("languages " + codes + " -> " + hv::os::FromFsPath(folder) + "\n");
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration registration{
    {"language", "[--from DIR] OUTPUT_DIR",
     "copy the language files (default: languages/ beside this program) into OUTPUT_DIR/languages", RunLanguage}};

}  // namespace
