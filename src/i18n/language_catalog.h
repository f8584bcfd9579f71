#pragma once
// Every text the window shows, looked up by key in "languages/<code>.json" (relative to
// the working directory). Lookups fall back to English key by key and finally to the key
// itself, so a partly translated or missing file never leaves a label empty. The catalog
// also knows which language codes exist, fetches a missing language file from the patch
// mirrors on request, and holds the two first-run mapping rules (system locale -> launcher
// code, launcher code -> the language name a game client understands).

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

class LanguageCatalog {
 public:
  // The launcher's one catalog, created on first use (which scans "languages") and kept
  // until exit.
  static LanguageCatalog& Instance();

  // Scans the "languages" folder of the current working directory. The launcher uses
  // Instance(); tools and tests build their own catalog for a given folder state.
  LanguageCatalog();
  LanguageCatalog(const LanguageCatalog&) = delete;
  LanguageCatalog& operator=(const LanguageCatalog&) = delete;

  // Language codes found in "languages" plus the six built-in ones. Sorted at
  // construction; a code fetched later by ApplyLanguage is appended at the end.
  std::vector<std::string> AvailableCodes() const;

  // The text stored under the key, or the key itself.
  std::string Text(std::string_view key) const;

  // Loads English, then the code on top of it, from local files only. Does nothing when
  // the code is already the current one (an edited file is not picked up).
  void SetLanguage(const std::string& code);

  // As SetLanguage, but when downloading is allowed and nothing exists at
  // "languages/<code>.json", first fetches base + "/languages/<code>.json" from each base
  // URL of the configuration's mirror list in order until one succeeds.
  void ApplyLanguage(const std::string& code, bool allowDownload);
  // The same with an explicit list of base URLs.
  void ApplyLanguage(const std::string& code, bool allowDownload, const std::vector<std::string>& baseUrls);

  // Code of the loaded language; empty until the first SetLanguage.
  std::string CurrentCode() const;

  // First-run rule: locale name (for example "es-ES") -> launcher code, always one of the
  // available codes or "en".
  static std::string ResolveLocaleLanguage(const std::string& localeName,
                                           const std::vector<std::string>& availableCodes);

  // First-run rule: the language name the given client understands for a launcher code.
  static std::string ClientLanguageFor(const std::string& clientId, const std::string& code);

 private:
  using TextMap = std::map<std::string, std::string, std::less<>>;

  // The folder of the language files and a code's file in it, relative to the working
  // directory.
  static constexpr const char* kFolder = "languages";
  static std::string FilePath(const std::string& code);

  // Loads one file on top of `into`; a broken file is reported on standard error and keeps
  // the members read before the fault.
  static void LoadFile(const std::string& code, TextMap& into);

  // Status and error texts are also read from worker threads (through the updaters), so the
  // maps are guarded; nothing else is ever locked while this is held.
  mutable std::shared_mutex mutex_;
  TextMap texts;
  std::vector<std::string> codes;
  std::string current_code;
};

// The user's locale name in the form "ll-CC" (for example "es-ES"), empty when unknown.
// On Linux: the first of LC_ALL, LC_MESSAGES, LANG that is set and not the C/POSIX locale,
// cut before "." or "@", with "_" turned into "-".
std::string UserLocaleName();

// The Linux rule of UserLocaleName over any variable lookup (nullopt = unset).
std::string LocaleNameFromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& getEnv);

}  // namespace hv
