// The first run's language: from the locale into config.json and into every client that
// has no language of its own.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "app/startup.h"
#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "support/test_support.h"

namespace hv::test {
namespace {

class FirstRunLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built without loading, so that a test can write config.json first and then call Load itself.
    config = std::make_unique<LauncherConfig>("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
  }
  // Parses the file on disk, not the store in memory, so the assertions also prove that the choice
  // was saved.
  nlohmann::json Saved() const { return nlohmann::json::parse(ReadFile("config.json")); }

  // Declared before config, so the working folder exists before the store is made and outlives it.
  ScopedWorkDir dir;
  std::unique_ptr<LauncherConfig> config;
  LanguageCatalog catalog;
};

TEST_F(FirstRunLanguage, LocaleDecidesLauncherAndClientLanguages) {
  struct Case {
    std::string locale, resolved, classic, interlude, salvation, logged;
  };
  // salvation gets English even where the launcher runs in Spanish or Chinese, so a client's
  // language can differ from the launcher's. fr-FR resolves to en, and an empty locale does too
  // but is logged as "unknown".
  const Case cases[] = {
      {"es-ES", "es", "spanish", "spanish", "english", "locale=es-ES resolvedLanguage=es"},
      {"zh-CN", "cn", "chinese", "chinese", "english", "locale=zh-CN resolvedLanguage=cn"},
      {"fr-FR", "en", "english", "english", "english", "locale=fr-FR resolvedLanguage=en"},
      {"", "en", "english", "english", "english", "locale=unknown resolvedLanguage=en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Without removing the file and building a new store, the language saved by the previous case
    // would make this one no first run.
    std::filesystem::remove("config.json");
    config = std::make_unique<LauncherConfig>("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
    config->Load();
    StartLog();
    ApplyFirstRunLanguage(*config, catalog, c.locale);
    const std::string log = LogMessages();
    EXPECT_NE(log.find("[INFO] first run locale detection " + c.logged), std::string::npos) << log;
    const nlohmann::json saved = Saved();
    EXPECT_EQ(saved["language"], c.resolved);
    for (const auto& [id, language] : {std::pair{"classic", c.classic}, std::pair{"interlude", c.interlude},
                                       std::pair{"salvation", c.salvation}}) {
      EXPECT_EQ(saved["clients"][id]["custom_settings"]["language"], language) << id;
      // The client is marked as following the launcher's language, even where its own value had to
      // differ.
      EXPECT_EQ(saved["clients"][id]["custom_settings_follow_launcher"]["language"], true) << id;
      EXPECT_NE(log.find(std::string("[INFO] first run client language sync client=") + id +
                         " launcherLanguage=" + c.resolved + " clientLanguage=" + language),
                std::string::npos);
    }
  }
}

TEST_F(FirstRunLanguage, StoredClientLanguageIsKeptAndAStoredLauncherLanguageSkipsEverything) {
  // The preference is stored under the client's classic_language key, yet must be found and come
  // out as custom_settings.language.
  WriteFile("config.json", R"({"clients": {"classic": {"classic_language": "russian"}}})");
  config->Load();
  StartLog();
  ApplyFirstRunLanguage(*config, catalog, "es-ES");
  std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] skipping client locale language sync client=classic reason=stored_preference"),
            std::string::npos);
  EXPECT_EQ(Saved()["clients"]["classic"]["custom_settings"]["language"], "russian");
  // Keeping one client's preference does not stop the others from being synchronised.
  EXPECT_EQ(Saved()["clients"]["interlude"]["custom_settings"]["language"], "spanish");

  // The next start: a language is stored, so no detection at all.
  LauncherConfig again("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
  again.Load();
  StartLog();
  // A locale other than the stored language, so a repeated detection would change the saved "es"
  // and be noticed.
  ApplyFirstRunLanguage(again, catalog, "ru-RU");
  log = LogMessages();
  EXPECT_EQ(log.find("first run"), std::string::npos);
  EXPECT_EQ(Saved()["language"], "es");
}

}  // namespace
}  // namespace hv::test
