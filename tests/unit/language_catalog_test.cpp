/*
 * Checks how display texts follow the chosen language: which codes are on offer, how a key falls
 * back to English and then to itself, and how a locale name or client id maps to a language.
 * Catalog tests work in a temporary folder and write their files under the relative path
 * languages/ before calling SetLanguage, because the texts come from whatever is on disk at that
 * call. Later tests read the shipped JSON files from the source tree and compare them with the key
 * lists compiled into the program. They then load the same files through the catalog, so both the
 * data and the loading path are covered.
 */
#include "i18n/language_catalog.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/setting_labels.h"
#include "i18n/text_keys.h"
#include "log/log.h"
#include "support/test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// AvailableCodes() is compared with this list by ==, so the order counts as well as the content.
// It is alphabetical because the catalog returns its codes sorted.
const std::vector<std::string> kBuiltIns = {"cn", "en", "es", "ko", "pt", "ru"};

// ---- folder scan -----------------------------------------------------------------------

TEST(LanguageCatalogScan, NoLanguagesFolderGivesTheSixBuiltInCodesAndKeys) {
  // Declared ahead of the catalog so that languages/ is looked up in an empty folder. Locals are
  // destroyed in reverse order, so the catalog is gone before the folder object.
  test::ScopedWorkDir dir;
  LanguageCatalog catalog;
  EXPECT_EQ(catalog.AvailableCodes(), kBuiltIns);
  catalog.SetLanguage("es");
  // With neither es.json nor en.json present the lookup ends at the key itself. The chosen code is
  // still recorded as current.
  EXPECT_EQ(catalog.Text("play"), "play");
  EXPECT_EQ(catalog.CurrentCode(), "es");
}

TEST(LanguageCatalogScan, JsonEntriesAreAddedSortedWithTheBuiltIns) {
  test::ScopedWorkDir dir;
  test::WriteFile("languages/de.json", "{}");
  test::WriteFile("languages/english.json", "{}");
  test::WriteFile("languages/es.json", "{}");     // already built in: listed once
  test::WriteFile("languages/notes.txt", "x");    // other extensions are ignored
  test::WriteFile("languages/fr.JSON", "{}");     // the extension is matched case-sensitively
  test::WriteFile("languages/it.json.bak", "{}");
  test::WriteFile("languages/.json", "{}");       // a bare extension is no name
  fs::create_directories("languages/xx.json");    // entries are not tested for being files
  test::WriteFile("languages/nested/pl.json", "{}");  // not recursive

  LanguageCatalog catalog;
  // Six built-in codes plus de, english and xx make nine. The order is plain text order, so en
  // comes before english, being its prefix.
  EXPECT_THAT(catalog.AvailableCodes(),
              ElementsAre("cn", "de", "en", "english", "es", "ko", "pt", "ru", "xx"));
  // A scanned name of another length never matches a locale.
  EXPECT_EQ(LanguageCatalog::ResolveLocaleLanguage("english", catalog.AvailableCodes()), "en");

  // A listed folder is a language file that cannot be opened: keys, and nothing reported.
  ::testing::internal::CaptureStderr();
  catalog.SetLanguage("xx");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  EXPECT_EQ(catalog.Text("play"), "play");
}

// Here the path exists but cannot be iterated as a folder. The scan has to absorb that error,
// since an exception leaving the catalog would fail the test.
TEST(LanguageCatalogScan, LanguagesThatIsAFileGivesTheBuiltInsOnly) {
  test::ScopedWorkDir dir;
  test::WriteFile("languages", "not a folder");
  LanguageCatalog catalog;
  EXPECT_EQ(catalog.AvailableCodes(), kBuiltIns);
}

TEST(LanguageCatalogScan, UnlistableFolderGivesTheBuiltInsOnly) {
  test::ScopedWorkDir dir;
  test::WriteFile("languages/de.json", "{}");
  test::GrantToUnprivileged(dir.path());
  // Permissions are removed after de.json is written, because the folder would then refuse the
  // write to an ordinary user. Root ignores these bits, which is why the check runs through
  // RunAsUnprivileged and hands its verdict back as a number, 0 for a matching list.
  fs::permissions("languages", fs::perms::none);
  const int rc = test::RunAsUnprivileged([] {
    LanguageCatalog catalog;
    return catalog.AvailableCodes() == kBuiltIns ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// ---- lookup and fallback ---------------------------------------------------------------

class LanguageCatalogTexts : public ::testing::Test {
 protected:
  // A fixture member, so it is built before a test body starts and destroyed after the body's own
  // catalog has gone.
  test::ScopedWorkDir dir;
};

TEST_F(LanguageCatalogTexts, MissingKeysFallBackToEnglishThenToTheKey) {
  test::WriteFile("languages/en.json", R"({"play": "Play", "stop": "Stop", "close": "Close"})");
  test::WriteFile("languages/es.json", R"({"play": "Jugar", "extra": "Solo en es"})");
  LanguageCatalog catalog;
  catalog.SetLanguage("es");
  // The lookups walk the fallback steps in turn: play is in both files and es wins, stop is just
  // in en.json, extra is just in es.json, and nowhere is in neither and comes back as given. The
  // empty key follows that last rule and yields empty text.
  EXPECT_EQ(catalog.Text("play"), "Jugar");
  EXPECT_EQ(catalog.Text("stop"), "Stop");
  EXPECT_EQ(catalog.Text("extra"), "Solo en es");
  EXPECT_EQ(catalog.Text("nowhere"), "nowhere");
  EXPECT_EQ(catalog.Text(""), "");

  // Switching away drops the other language's own keys.
  catalog.SetLanguage("en");
  EXPECT_EQ(catalog.Text("play"), "Play");
  EXPECT_EQ(catalog.Text("extra"), "extra");
}

TEST_F(LanguageCatalogTexts, MissingLanguageFileShowsEnglish) {
  test::WriteFile("languages/en.json", R"({"play": "Play"})");
  LanguageCatalog catalog;
  catalog.SetLanguage("ru");
  // The current code states the user's choice and not which file was loaded, so it stays ru
  // although there is no ru.json.
  EXPECT_EQ(catalog.CurrentCode(), "ru");
  EXPECT_EQ(catalog.Text("play"), "Play");
}

TEST_F(LanguageCatalogTexts, MissingEnglishFileLeavesOnlyTheChosenLanguage) {
  test::WriteFile("languages/pt.json", R"({"play": "Jogar"})");
  LanguageCatalog catalog;
  // An absent en.json is no obstacle to loading pt.json. Keys missing from pt then skip the
  // English step and show as themselves.
  catalog.SetLanguage("pt");
  EXPECT_EQ(catalog.Text("play"), "Jogar");
  EXPECT_EQ(catalog.Text("stop"), "stop");
}

TEST_F(LanguageCatalogTexts, TheCurrentCodeIsNotReloadedButAnotherCodeIs) {
  test::WriteFile("languages/en.json", R"({"play": "Play"})");
  test::WriteFile("languages/es.json", R"({"play": "Jugar"})");
  LanguageCatalog catalog;
  catalog.SetLanguage("es");
  // The file changes on disk while es is the current language. SetLanguage and ApplyLanguage with
  // the same code both leave the loaded texts alone, so the old text stays until the language goes
  // to en and back, which reads the file again.
  test::WriteFile("languages/es.json", R"({"play": "Jugar ahora"})");
  catalog.SetLanguage("es");
  EXPECT_EQ(catalog.Text("play"), "Jugar");
  catalog.ApplyLanguage("es", false);
  EXPECT_EQ(catalog.Text("play"), "Jugar");

  catalog.SetLanguage("en");
  catalog.SetLanguage("es");
  EXPECT_EQ(catalog.Text("play"), "Jugar ahora");
}

TEST_F(LanguageCatalogTexts, ApplyWithoutDownloadLoadsLocalFilesOnly) {
  test::WriteFile("languages/en.json", R"({"play": "Play"})");
  LanguageCatalog catalog;
  // A base URL nobody listens on: no attempt may be made when downloading is not allowed.
  catalog.ApplyLanguage("de", false, {"http://127.0.0.1:9"});
  // The code de is accepted although it is neither built in nor on disk, and English fills in. The
  // checks that follow look for traces of a download: a saved file, a log entry, or a new code in
  // the list.
  EXPECT_EQ(catalog.CurrentCode(), "de");
  EXPECT_EQ(catalog.Text("play"), "Play");
  EXPECT_FALSE(fs::exists("languages/de.json"));
  EXPECT_FALSE(fs::exists("launcher.log"));
  EXPECT_EQ(catalog.AvailableCodes(), kBuiltIns);
}

// One faulty es.json with the texts expected after loading it. When reported is set, the exact
// message must appear on standard error; otherwise standard error must stay empty.
struct BrokenFileCase {
  const char* name;
  const char* content;
  std::map<std::string, std::string> expected;  // key -> text after loading "es" over English
  bool reported;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter. Without it a failure would show the struct as raw bytes.
void PrintTo(const BrokenFileCase& c, std::ostream* os) { *os << c.name; }

class LanguageCatalogBrokenFile : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(LanguageCatalogBrokenFile, KeepsWhatCameBeforeTheFaultAndReportsOnStandardError) {
  const BrokenFileCase& c = GetParam();
  test::ScopedWorkDir dir;
  // The English texts differ from the Spanish ones for each key, so an expected value tells which
  // file supplied it.
  test::WriteFile("languages/en.json", R"({"apply": "Apply", "close": "Close", "play": "Play"})");
  test::WriteFile("languages/es.json", c.content);
  LanguageCatalog catalog;
  ::testing::internal::CaptureStderr();
  catalog.SetLanguage("es");
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& [key, text] : c.expected) EXPECT_EQ(catalog.Text(key), text) << key;
  if (c.reported) {
    // The whole output is compared, so a second message, a different path form or a missing line
    // break fails as well.
    EXPECT_EQ(err, "Failed to parse language file: languages/es.json\n");
  } else {
    EXPECT_THAT(err, IsEmpty());
  }
  EXPECT_FALSE(fs::exists("launcher.log"));  // standard error only, never the log
}

// The report is a log echo: a tool that keeps its log lines off the terminal keeps this one
// off too.
TEST(LanguageCatalogBrokenFileReport, FollowsTheLogEchoSwitch) {
  test::ScopedWorkDir dir;
  test::WriteFile("languages/es.json", "{");
  // The switch is set by a free function and outlives this test. Ending on true leaves the echo on
  // for other tests in the same process that expect the message.
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    SetStderrEcho(echo);
    // A new catalog in each round is needed: asking one catalog for es twice would not read the
    // file again, and the second round would see no message.
    LanguageCatalog catalog;
    ::testing::internal::CaptureStderr();
    catalog.SetLanguage("es");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, echo ? "Failed to parse language file: languages/es.json\n" : "");
  }
  EXPECT_FALSE(fs::exists("launcher.log"));
}

// A text that does not parse contributes nothing, so NotJson shows the English apply even though
// that pair stood before the cut. A value of the wrong type stops the load partway: in
// NonStringValue apply is stored, the number under close ends the load, and play stays English.
// Text after one complete object is no fault. The case names become part of the test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageCatalogBrokenFile,
    ::testing::Values(
        BrokenFileCase{"NotJson", "{\"apply\": \"Aplicar\",", {{"apply", "Apply"}, {"play", "Play"}}, true},
        BrokenFileCase{"NotAnObject", R"(["Aplicar"])", {{"apply", "Apply"}}, true},
        BrokenFileCase{"Empty", "", {{"apply", "Apply"}}, true},
        // Members are taken in key order: "apply" comes before the number, "play" after it.
        BrokenFileCase{"NonStringValue",
                       R"({"play": "Jugar", "close": 3, "apply": "Aplicar"})",
                       {{"apply", "Aplicar"}, {"close", "Close"}, {"play", "Play"}},
                       true},
        BrokenFileCase{"NestedObject", R"({"apply": {"text": "Aplicar"}})", {{"apply", "Apply"}}, true},
        BrokenFileCase{"TrailingTextIgnored",
                       R"({"play": "Jugar"} this is not json)",
                       {{"play", "Jugar"}, {"apply", "Apply"}},
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageCatalogConcurrency, TextWhileTheLanguageChangesOnAnotherThread) {
  test::ScopedWorkDir dir;
  test::WriteFile("languages/en.json", R"({"error": "Error", "ready": "Ready"})");
  test::WriteFile("languages/ru.json", R"({"error": "Ошибка", "ready": "Готово"})");
  LanguageCatalog catalog;
  // Loaded before the reader starts, otherwise its first lookups could return the bare key error
  // and be counted as unexpected.
  catalog.SetLanguage("en");

  std::atomic<bool> done{false};
  // The reader counts mismatches instead of asserting, and the main thread checks the total after
  // the join.
  std::atomic<int> unexpected{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Two answers are valid, the English and the Russian text. Anything else, the bare key
      // included, means the lookup saw the texts in the middle of a change.
      const std::string text = catalog.Text("error");
      if (text != "Error" && text != "Ошибка") ++unexpected;
    }
  });
  // Alternating codes make each call a real reload, since the current code is not loaded again.
  // The first call switches from en to ru, and the last, with i at 199, is odd and selects en,
  // which is why ready must read Ready below.
  for (int i = 0; i < 200; ++i) catalog.SetLanguage(i % 2 == 0 ? "ru" : "en");
  // Must come before the join, because the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(catalog.Text("ready"), "Ready");
}

// ---- first-run rules ---------------------------------------------------------------------

TEST(ResolveLocaleLanguage, MapsTheFirstTwoLettersToAnAvailableCode) {
  struct Case {
    const char* locale;
    std::vector<std::string> available;
    const char* expected;
  };
  // The first two letters are taken regardless of case, zh becomes cn, and the result must equal
  // an entry of the list as a whole. So ZH-TW gives zh and then cn, while es-ES against a list
  // holding es-ES but not es gives en. English is the answer whenever nothing matches, even when
  // the list is empty and does not contain it.
  const std::vector<Case> cases = {
      {"es-ES", kBuiltIns, "es"},
      {"es-MX", kBuiltIns, "es"},
      {"pt-BR", kBuiltIns, "pt"},
      {"ru-RU", kBuiltIns, "ru"},
      {"ko-KR", kBuiltIns, "ko"},
      {"zh-CN", kBuiltIns, "cn"},
      {"ZH-TW", kBuiltIns, "cn"},
      {"EN-us", kBuiltIns, "en"},
      {"en", kBuiltIns, "en"},
      {"fr-FR", kBuiltIns, "en"},
      {"cn", kBuiltIns, "en"},  // a launcher code is not a locale
      {"e", kBuiltIns, "en"},
      {"", kBuiltIns, "en"},
      {"es-ES", {}, "en"},
      {"es-ES", {"en", "ru"}, "en"},
      {"es-ES", {"english", "es-ES", "spanish"}, "en"},
      {"ru-RU", {"ru"}, "ru"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageCatalog::ResolveLocaleLanguage(c.locale, c.available), c.expected) << c.locale;
  }
}

TEST(ClientLanguageFor, FollowsTheClientLanguageTable) {
  // Rows: client id; columns: es, pt, ru, cn, ko, en, an unknown code.
  const std::vector<std::string> codes = {"es", "pt", "ru", "cn", "ko", "en", "de"};
  // Each row is matched to the codes by position, so the fourth entry of interlude belongs to cn.
  // The row Classic differs from classic in case alone and gets English throughout, which fixes
  // the id comparison as case-sensitive.
  const std::map<std::string, std::vector<std::string>> table = {
      {"classic", {"spanish", "portuguese", "russian", "chinese", "english", "english", "english"}},
      {"interlude", {"spanish", "english", "russian", "chinese", "english", "english", "english"}},
      {"salvation", {"english", "english", "english", "english", "korean", "english", "english"}},
      {"other", {"english", "english", "english", "english", "english", "english", "english"}},
      {"Classic", {"english", "english", "english", "english", "english", "english", "english"}},
  };
  for (const auto& [client, row] : table) {
    // The index runs over codes and is used on the row too, so a new code needs an entry in each
    // row or the read goes past its end.
    for (std::size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(LanguageCatalog::ClientLanguageFor(client, codes[i]), row[i]) << client << " " << codes[i];
    }
  }
}

TEST(ClientLanguageFor, EveryResultIsAChoiceOfTheLanguageSetting) {
  // Holds views into the choice table, which outlives this set. The test ties the mapping to the
  // setting: a mapped value missing from the choices could not be shown as a selected option.
  std::set<std::string_view> choices;
  for (const auto& choice : kClientLanguageChoices) choices.insert(choice.value);
  for (const char* client : {"classic", "interlude", "salvation", "other"}) {
    for (const std::string& code : kBuiltIns) {
      EXPECT_TRUE(choices.count(LanguageCatalog::ClientLanguageFor(client, code))) << client << " " << code;
    }
  }
}

TEST(LocaleNameFromEnvironment, TakesTheFirstMeaningfulVariable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* expected;
  };
  // LC_ALL is asked before LC_MESSAGES and LANG, and a value that is empty, C, C.UTF-8 or POSIX is
  // passed over for the next. The text is cut at a dot or an at sign and the underscore becomes a
  // hyphen, so sr_RS@latin gives sr-RS. With nothing usable the result is empty.
  const std::vector<Case> cases = {
      {{{"LANG", "es_ES.UTF-8"}}, "es-ES"},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, "pt-BR"},
      {{{"LC_MESSAGES", "ru_RU.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, "ru-RU"},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANG", "en_US"}}, "en-US"},
      {{{"LC_ALL", ""}, {"LANG", "ko_KR.eucKR"}}, "ko-KR"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "de"}}, "de"},
      {{{"LC_ALL", "C"}, {"LANG", "POSIX"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Variables are read through this callback, so a case needs no change to the real process
    // environment. It keeps unset, which is nullopt, apart from set but empty.
    const std::string got = LocaleNameFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // The message shows the value of the alphabetically first variable. The empty check is needed
    // because begin() of an empty map must not be dereferenced.
    EXPECT_EQ(got, c.expected) << (c.env.empty() ? "(none)" : c.env.begin()->second);
  }
}

TEST(LocaleNameFromEnvironment, ASpanishSystemResolvesToSpanish) {
  const std::string locale = LocaleNameFromEnvironment([](const std::string& name) -> std::optional<std::string> {
    if (name == "LANG") return "es_ES.UTF-8";
    return std::nullopt;
  });
  // Chains the two steps: es_ES.UTF-8 becomes es-ES, which then resolves to es. It guards the
  // format that one function hands to the other.
  EXPECT_EQ(LanguageCatalog::ResolveLocaleLanguage(locale, kBuiltIns), "es");
}

// ---- the shipped language files -------------------------------------------------------------

const fs::path kLanguageDir = fs::path(HALVORN_SOURCE_DIR) / "data" / "languages";

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> DecodeUtf8(const std::string& bytes) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. A lower result means an overlong form:
    // C0 AF decodes to 0x2F, below the 0x80 required of two bytes.
    char32_t min = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      // Reached by a continuation byte standing where a character should start, such as 0x80, and
      // by lead bytes from 0xF8 up.
      return std::nullopt;
    }
    // Tests the length before the continuation bytes are read. For a followed by E4 B8 the size is
    // 3, i is 1 and extra is 2, so the sum reaches the size and the cut character is refused.
    if (i + extra >= bytes.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits below those gathered so far. C3 A1 starts with 3 and
      // ends as 0xE1.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Checked on the finished value: ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives
    // 0x110000, just past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

TEST(DecodeUtf8, RejectsMalformedInput) {
  // The last character starts with ED, like the surrogate case below, but decodes to U+D55C and
  // must pass.
  EXPECT_TRUE(DecodeUtf8("Jugar \xC3\xA1 \xED\x95\x9C").has_value());
  for (const std::string& bad : {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                std::string("\xF4\x90\x80\x80"), std::string("\x80"), std::string("a\xE4\xB8")}) {
    EXPECT_FALSE(DecodeUtf8(bad).has_value());
  }
}

// The raw bytes are kept beside the parsed value because parsing hides what two checks need: the
// original encoding and keys that occur twice.
struct LanguageFile {
  std::string code;
  std::string raw;
  nlohmann::json json;
};

LanguageFile ReadLanguageFile(const std::string& code) {
  LanguageFile file{code, test::ReadFile(kLanguageDir / (code + ".json")), {}};
  // With exceptions turned off, malformed text gives a discarded value. Its is_object() is false,
  // so the callers' assertions report it instead of an exception ending the test.
  file.json = nlohmann::json::parse(file.raw, nullptr, false);
  return file;
}

// Gathers the text keys from the lists the program is compiled with; the set merges a key that
// stands in several. A new list must be added here too, or its keys count as unused in en.json.
std::set<std::string> ReferenceKeys() {
  std::set<std::string> keys;
  auto add = [&keys](const auto& list) {
    for (std::string_view key : list) keys.emplace(key);
  };
  add(kStatusTextKeys);
  add(kErrorTextKeys);
  add(kLaunchErrorTextKeys);
  add(kClientTitleKeys);
  add(kMainScreenTextKeys);
  add(kSettingsDialogTextKeys);
  for (const SettingLabel& setting : kSettingLabels) {
    keys.emplace(setting.labelKey);
    for (const SettingChoiceLabel& choice : setting.choices) keys.emplace(choice.labelKey);
  }
  return keys;
}

// Meant for an object: on an array, items() would deliver the indexes as keys.
std::set<std::string> KeysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// A multiset keeps repeats and ignores order, so a translation may move its placeholders but not
// drop or double one. Both printf forms such as %5.2f and braced names such as {count} are picked
// up.
std::multiset<std::string> Placeholders(const std::string& text) {
  static const std::regex kPattern(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?[a-zA-Z%]|\{[^{}]*\})");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPattern); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// The glyphs the window's font atlas holds for a language: Latin-1 everywhere, plus the
// ranges merged in for that language's script.
bool Drawable(const std::string& code, char32_t cp) {
  if (cp >= 0x20 && cp <= 0xFF && cp != 0x7F) return true;
  auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  if (code == "ru") return in(0x0400, 0x045F);
  if (code == "ko") return in(0x3131, 0x3163) || in(0xAC00, 0xD7A3);
  if (code == "cn") return in(0x3000, 0x303F) || in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) || in(0xFF00, 0xFFEF);
  // Reached for Latin languages and for characters outside a script's ranges. Typographic
  // characters such as the ellipsis U+2026 end here for each language, so translations have to use
  // three dots.
  return false;
}

TEST(LanguageFiles, EnglishHoldsExactlyTheKeysTheLauncherShows) {
  const LanguageFile en = ReadLanguageFile("en");
  ASSERT_TRUE(en.json.is_object());
  const std::set<std::string> reference = ReferenceKeys();
  const std::set<std::string> actual = KeysOf(en.json);
  std::vector<std::string> missing, unused;
  // set_difference needs both ranges sorted, which std::set provides. Taking the difference both
  // ways makes a failure name the keys instead of just saying that the sets differ.
  std::set_difference(reference.begin(), reference.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), reference.begin(), reference.end(), std::back_inserter(unused));
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_THAT(unused, IsEmpty());
}

class LanguageFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(LanguageFiles, IsWellFormedAndMatchesTheEnglishReference) {
  const LanguageFile file = ReadLanguageFile(GetParam());
  const LanguageFile en = ReadLanguageFile("en");
  ASSERT_TRUE(DecodeUtf8(file.raw).has_value()) << "not valid UTF-8";
  ASSERT_TRUE(file.json.is_object()) << "not one JSON object";

  // A key given twice would silently lose one of its texts.
  std::size_t keyEvents = 0;
  // Depth 1 limits the count to keys of the outer object, and returning true keeps each value. A
  // text with the same key twice raises two events but leaves one member, so count and size
  // differ. This parse can throw, but the same bytes have already parsed above.
  const nlohmann::json reparsed = nlohmann::json::parse(file.raw, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) ++keyEvents;
    return true;
  });
  EXPECT_EQ(reparsed, file.json);
  EXPECT_EQ(keyEvents, file.json.size()) << "duplicate keys";

  // English itself is held to the program's key lists in the test above, so equality with it ties
  // the other languages to those lists as well.
  EXPECT_EQ(KeysOf(file.json), KeysOf(en.json));
  for (const auto& [key, value] : file.json.items()) {
    ASSERT_TRUE(value.is_string()) << key;
    const std::string text = value.get<std::string>();
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos) << key;
    // The key comparison above does not stop the test, and operator[] on a const JSON object
    // requires the key to exist.
    if (en.json.contains(key)) {
      EXPECT_EQ(Placeholders(text), Placeholders(en.json[key].get<std::string>())) << key;
    }
    // Decoded again after parsing, because JSON escapes turn into characters that the check of the
    // raw bytes could not see.
    const auto codePoints = DecodeUtf8(text);
    ASSERT_TRUE(codePoints.has_value()) << key;
    for (char32_t cp : *codePoints) {
      EXPECT_TRUE(Drawable(file.code, cp)) << key << ": U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// A suite of its own, so that it can be run for fewer languages than LanguageFiles.
class NonLatinLanguageFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(NonLatinLanguageFiles, KeepNoEnglishWordsButProperNames) {
  const std::string code = GetParam();
  const LanguageFile file = ReadLanguageFile(code);
  // Two or more Latin letters in a row count as a word, so the single letter in %s passes. Names
  // are compared exactly, which means wine in lower case would be reported.
  static const std::regex kWord("[A-Za-z]{2,}");
  const std::set<std::string> properNames = {"Interlude", "Wine", "Linux"};
  for (const auto& [key, value] : file.json.items()) {
    const std::string text = value.get<std::string>();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kWord); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(properNames.count(it->str())) << key << ": " << it->str();
    }
  }
}

TEST_P(LanguageFiles, LoadsThroughTheCatalogWithoutFallingBack) {
  const std::string code = GetParam();
  test::ScopedWorkDir dir;
  fs::create_directories("languages");
  // When the language is en, both entries name the same file and it is copied twice. Without
  // overwrite_existing the second copy would fail.
  for (const char* shipped : {"en", code.c_str()}) {
    fs::copy_file(kLanguageDir / (std::string(shipped) + ".json"), fs::path("languages") / (std::string(shipped) + ".json"),
                  fs::copy_options::overwrite_existing);
  }
  LanguageCatalog catalog;
  ::testing::internal::CaptureStderr();
  catalog.SetLanguage(code);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  const LanguageFile file = ReadLanguageFile(code);
  // The expected text comes from the language's own file. A key absent there is expected as empty
  // text, so an English fallback in the catalog shows up as a mismatch.
  for (const std::string& key : ReferenceKeys()) EXPECT_EQ(catalog.Text(key), file.json.value(key, "")) << key;
}

// A newly shipped language has to be added here to be checked. The code becomes the test name,
// which allows no hyphen.
INSTANTIATE_TEST_SUITE_P(Shipped, LanguageFiles, ::testing::Values("en", "es", "pt", "ru", "cn", "ko"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Shipped, NonLatinLanguageFiles, ::testing::Values("ru", "cn", "ko"),
                         [](const auto& info) { return info.param; });

TEST(SettingLabels, IdsAreUniqueAndSelectsHaveChoices) {
  std::set<std::string_view> ids;
  for (const SettingLabel& setting : kSettingLabels) {
    // insert reports false in second when the id is already in the set, which is how a duplicate
    // is found.
    EXPECT_TRUE(ids.insert(setting.id).second) << setting.id;
    if (setting.type == "select") {
      EXPECT_FALSE(setting.choices.empty()) << setting.id;
    } else {
      EXPECT_EQ(setting.type, "toggle");
      EXPECT_TRUE(setting.choices.empty()) << setting.id;
    }
  }
}

}  // namespace
}  // namespace hv
