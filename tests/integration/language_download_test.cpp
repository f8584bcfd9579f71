// Fetching a missing language file from the patch mirrors, over real loopback HTTP.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "integration/patch_server.h"
#include "net/downloader.h"
#include "support/test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// libcurl's global state, set up before any test thread exists.
const CurlGlobalScope kCurl;

// The English text has both keys and the German one lacks "apply", so a lookup of "apply" under
// German shows whether the catalog falls back to English key by key.
const char* kEnglish = R"({"apply": "Apply", "play": "Play"})";
const char* kGerman = R"({"play": "Spielen"})";

class LanguageDownload : public ::testing::Test {
 protected:
  // The two mirrors serve different texts under one path, so the value of "play" after a fetch
  // tells which of them supplied the file. Tests then lay faults over a mirror's answer.
  void SetUp() override {
    test::WriteFile("languages/en.json", kEnglish);
    first.PutFile("/languages/de.json", R"({"play": "from the first mirror"})");
    second.PutFile("/languages/de.json", kGerman);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
  }

  // Members are destroyed in reverse order, so both servers are gone before the directory is.
  test::ScopedWorkDir dir;
  test::PatchServer first;
  test::PatchServer second;
};

TEST_F(LanguageDownload, MissingFileComesFromTheSecondMirrorWhenTheFirstFails) {
  first.SetFault("/languages/de.json", {.status = 503});
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl()});

  EXPECT_EQ(catalog.CurrentCode(), "de");
  EXPECT_EQ(catalog.Text("play"), "Spielen");
  EXPECT_EQ(catalog.Text("apply"), "Apply");
  EXPECT_EQ(test::ReadFile("languages/de.json"), kGerman);
  EXPECT_FALSE(fs::exists("languages/de.json.tmp"));
  // One request per mirror: the 503 is not retried on the first, and the walk ends at the second.
  ASSERT_EQ(first.RequestsFor("/languages/de.json").size(), 1u);
  ASSERT_EQ(second.RequestsFor("/languages/de.json").size(), 1u);
  // Appended after the sorted scan result, not sorted in.
  const std::vector<std::string> codes = catalog.AvailableCodes();
  EXPECT_EQ(codes.back(), "de");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "de"), 1);
}

// A language file is small text: a mirror that sends more than a mebibyte is skipped and
// leaves nothing of it behind.
TEST_F(LanguageDownload, OversizedFileFailsThatMirror) {
  // One byte above the cap of 1048576 that the log line below reports, so this is the smallest
  // body that has to be refused.
  first.SetFault("/languages/de.json", {.generatedBytes = 1024 * 1024 + 1});
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl()});
  EXPECT_EQ(catalog.Text("play"), "Spielen");
  EXPECT_EQ(test::ReadFile("languages/de.json"), kGerman);
  EXPECT_FALSE(fs::exists("languages/de.json.tmp"));
  // The German text alone would also appear if the first mirror had failed for another reason; the
  // log line ties the failure to the cap and to that mirror's address.
  EXPECT_NE(test::LogMessages().find("[ERROR] download exceeded size cap url=" + first.BaseUrl() +
                                     "/languages/de.json maxBytes=1048576\n"),
            std::string::npos);
}

TEST_F(LanguageDownload, ABuiltInCodeFetchedLaterStaysListedOnce) {
  // The folder holds no ko.json, yet the catalog lists "ko" from the start. A fetch of it must
  // therefore not append a second entry, as it does append one for "de".
  second.PutFile("/languages/ko.json", R"({"play": "게임 시작"})");
  LanguageCatalog catalog;
  catalog.ApplyLanguage("ko", true, {second.BaseUrl()});
  EXPECT_EQ(catalog.Text("play"), "게임 시작");
  EXPECT_EQ(catalog.AvailableCodes(), (std::vector<std::string>{"cn", "en", "es", "ko", "pt", "ru"}));
}

TEST_F(LanguageDownload, FirstMirrorThatAnswersEndsTheWalk) {
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl()});
  EXPECT_EQ(catalog.Text("play"), "from the first mirror");
  EXPECT_TRUE(second.Requests().empty());
}

TEST_F(LanguageDownload, UnreachableMirrorIsSkipped) {
  first.Stop();  // nothing listens on its port any more
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl()});
  EXPECT_EQ(catalog.Text("play"), "Spielen");
}

TEST_F(LanguageDownload, MirrorsComeFromTheConfiguration) {
  first.SetFault("/languages/de.json", {.status = 404});
  DeploymentSettings settings = FallbackDeploymentSettings();
  settings.patch_url = first.BaseUrl();
  // The first mirror's address stands in both settings. The single request counted at the end
  // shows that it is not asked twice for that.
  settings.mirror_urls = {first.BaseUrl(), second.BaseUrl()};
  LauncherConfig::Instance().ApplyDeploymentSettings(settings);

  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true);
  EXPECT_EQ(catalog.Text("play"), "Spielen");
  EXPECT_EQ(first.RequestsFor("/languages/de.json").size(), 1u);
}

TEST_F(LanguageDownload, EveryMirrorFailingStillSetsTheLanguageInEnglish) {
  first.SetFault("/languages/de.json", {.status = 500});
  // The second failure is a body cut off after three bytes: the part that arrived must not be kept
  // as de.json, or the next start would find a broken local file.
  second.SetFault("/languages/de.json", {.dropAfterBytes = 3});
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl()});

  EXPECT_EQ(catalog.CurrentCode(), "de");
  EXPECT_EQ(catalog.Text("play"), "Play");
  EXPECT_FALSE(fs::exists("languages/de.json"));
  const std::vector<std::string> codes = catalog.AvailableCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "de"), 0);
}

// The three situations share the servers and are judged together at the end. Requests() is not
// filtered by path, so a request for another file would count as well.
TEST_F(LanguageDownload, NoRequestWhenTheFileIsLocalOrDownloadingIsNotAllowed) {
  {
    LanguageCatalog catalog;
    catalog.ApplyLanguage("de", false, {first.BaseUrl()});
    EXPECT_EQ(catalog.Text("play"), "Play");
  }
  test::WriteFile("languages/de.json", R"({"play": "Lokal"})");
  {
    LanguageCatalog catalog;
    catalog.ApplyLanguage("de", true, {first.BaseUrl()});
    EXPECT_EQ(catalog.Text("play"), "Lokal");
  }
  {
    // The current language is never fetched again, even after its file disappeared.
    LanguageCatalog catalog;
    // This loads the local German file and makes "de" current; the ApplyLanguage call after the
    // removal then has nothing to change and asks no mirror.
    catalog.SetLanguage("de");
    fs::remove("languages/de.json");
    catalog.ApplyLanguage("de", true, {first.BaseUrl()});
  }
  EXPECT_TRUE(first.Requests().empty());
  EXPECT_TRUE(second.Requests().empty());
}

TEST_F(LanguageDownload, MissingLanguagesFolderIsCreated) {
  fs::remove_all("languages");
  LanguageCatalog catalog;
  catalog.ApplyLanguage("de", true, {second.BaseUrl()});
  EXPECT_TRUE(fs::is_directory("languages"));
  EXPECT_EQ(catalog.Text("play"), "Spielen");
  EXPECT_EQ(catalog.Text("apply"), "apply");  // no English file any more
}


// The fetch blocks the window's frame loop: a mirror that never answers costs a few
// seconds, the next mirror is still tried, and with every mirror stalled the texts stay
// English after a few seconds in all.
TEST_F(LanguageDownload, StalledMirrorsCostOnlyAFewSeconds) {
  struct Case {
    bool secondStalls;
    std::string play;
    int maxSeconds;
  };
  for (const Case c : {Case{false, "Spielen", 5}, Case{true, "Play", 8}}) {
    SCOPED_TRACE(c.secondStalls ? "both mirrors stall" : "the first mirror stalls");
    // The first case stores the fetched file, and a local file suppresses the fetch, so the second
    // case would otherwise measure nothing.
    fs::remove("languages/de.json");
    first.SetFault("/languages/de.json", {.headerDelayMs = test::Fault::kForever});
    if (c.secondStalls) second.SetFault("/languages/de.json", {.stallAfterBytes = 2});
    LanguageCatalog catalog;
    const auto start = std::chrono::steady_clock::now();
    // The second mirror is listed twice, so in the second case three stalled attempts in a row
    // have to fit into the eight seconds.
    catalog.ApplyLanguage("de", true, {first.BaseUrl(), second.BaseUrl(), second.BaseUrl()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(c.maxSeconds));
    EXPECT_EQ(catalog.CurrentCode(), "de");
    EXPECT_EQ(catalog.Text("play"), c.play);
  }
}

}  // namespace
}  // namespace hv
