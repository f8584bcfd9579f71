#include "i18n/language_catalog.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/os.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

// The languages the launcher ships, in the order they are added after the folder scan.
constexpr std::array<const char*, 6> kBuiltInCodes = {"en", "cn", "es", "pt", "ru", "ko"};

// Codes from the "languages" folder: the names of its "*.json" entries (extension matched
// case-sensitively, entries not tested for being files). Anything that is not a listable
// folder yields nothing, never an error.
std::vector<std::string> ScanLanguageFolder(const char* folderName) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::path folder = os::ToFsPath(folderName);
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() == ".json") found.push_back(os::FromFsPath(name.stem()));
  }
  if (ec) return {};
  return found;
}

}  // namespace

std::string LanguageCatalog::FilePath(const std::string& code) {
  return std::string(kFolder) + "/" + code + ".json";
}

LanguageCatalog& LanguageCatalog::Instance() {
  static LanguageCatalog catalog;
  return catalog;
}

LanguageCatalog::LanguageCatalog() {
  codes = ScanLanguageFolder(kFolder);
  for (const char* code : kBuiltInCodes) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
  }
  std::sort(codes.begin(), codes.end());
}

std::vector<std::string> LanguageCatalog::AvailableCodes() const {
  std::shared_lock lock(mutex_);
  return codes;
}

std::string LanguageCatalog::CurrentCode() const {
  std::shared_lock lock(mutex_);
  return current_code;
}

std::string LanguageCatalog::Text(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const auto it = texts.find(key);
  return it != texts.end() ? it->second : std::string(key);
}

void LanguageCatalog::LoadFile(const std::string& code, TextMap& into) {
  const std::string path = FilePath(code);
  // A folder cannot be opened as a file on Windows, but opens (and then fails to read) on
  // Linux: both count as a file that cannot be opened, which is not a parse failure.
  std::error_code ec;
  if (fs::is_directory(os::ToFsPath(path), ec)) return;
  std::ifstream in(os::ToFsPath(path), std::ios::binary);
  if (!in.is_open()) return;

  // Standard error only, not launcher.log; a tool that keeps its log lines quiet keeps this
  // one quiet too.
  auto fail = [&path] { EchoToStderr("Failed to parse language file: " + path); };

  nlohmann::json document;
  try {
    // Reads exactly one JSON value; anything after it is ignored.
    in >> document;
  } catch (const nlohmann::json::exception&) {
    fail();
    return;
  }
  if (!document.is_object()) {
    fail();
    return;
  }
  // Members come in key order; a non-string value ends the file, keeping what came before.
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) {
      fail();
      return;
    }
    into.insert_or_assign(key, value.get<std::string>());
  }
}

void LanguageCatalog::SetLanguage(const std::string& code) {
  {
    std::shared_lock lock(mutex_);
    if (code == current_code) return;
  }
  // Built outside the lock so that readers on other threads never wait for file reads.
  TextMap loaded;
  LoadFile("en", loaded);
  if (code != "en") LoadFile(code, loaded);

  std::unique_lock lock(mutex_);
  texts = std::move(loaded);
  current_code = code;
}

std::string LanguageCatalog::ResolveLocaleLanguage(const std::string& localeName,
                                                   const std::vector<std::string>& availableCodes) {
  std::string lower = localeName;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPrefixes = {{
      {"ru", "ru"}, {"ko", "ko"}, {"zh", "cn"}, {"es", "es"}, {"pt", "pt"}, {"en", "en"},
  }};
  std::string mapped = "en";
  if (lower.size() >= 2) {
    const std::string_view prefix = std::string_view(lower).substr(0, 2);
    for (const auto& [from, to] : kPrefixes) {
      if (prefix == from) {
        mapped = std::string(to);
        break;
      }
    }
  }
  if (std::find(availableCodes.begin(), availableCodes.end(), mapped) == availableCodes.end()) return "en";
  return mapped;
}

std::string LanguageCatalog::ClientLanguageFor(const std::string& clientId, const std::string& code) {
  if (clientId == "classic") {
    if (code == "es") return "spanish";
    if (code == "pt") return "portuguese";
    if (code == "ru") return "russian";
    if (code == "cn") return "chinese";
    return "english";
  }
  if (clientId == "interlude") {
    if (code == "es") return "spanish";
    if (code == "ru") return "russian";
    if (code == "cn") return "chinese";
    return "english";
  }
  if (clientId == "salvation") {
    if (code == "ko") return "korean";
    return "english";
  }
  return "english";
}

std::string LocaleNameFromEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getEnv) {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = getEnv(variable);
    if (!value || value->empty()) continue;
    // "C.UTF-8" and the like name the C locale too; they say nothing about a language.
    const std::string name = value->substr(0, value->find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::string result = name;
    std::replace(result.begin(), result.end(), '_', '-');
    return result;
  }
  return "";
}

std::string UserLocaleName() {
  if (std::optional<std::string> system = os::SystemLocaleName()) return *system;
  return LocaleNameFromEnvironment([](const std::string& name) { return os::GetEnv(name); });
}

}  // namespace hv
