/*
 * Checks how the launcher's settings are loaded, corrected, changed and saved. Most tests write a
 * config.json into a temporary working folder, let LauncherConfig load it, and compare both the
 * object in memory and the file on disk, because loading may itself write corrections back.
 * Further tests cover the helpers for JSON nesting, client settings and install paths. The save
 * tests provoke full disks, locked folders and links, some of them in a helper that runs the code
 * unprivileged or on a tiny volume and passes the outcome back as a number. The last group runs
 * changes, reads and saves on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/json_nesting.h"
#include "config/launcher_config.h"
#include "support/test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::LogMessages;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// Parses strictly and throws on a damaged file, so a half-written save fails the calling test. The
// path is relative: a ScopedWorkDir must be in place first.
json ReadConfig() { return json::parse(ReadFile("config.json")); }

// A complete, already-normalised config.json: loading it needs no correction, so Load
// must not rewrite it.
std::string CompleteConfig(const fs::path& cwd, const std::string& selected) {
  json doc = {{"language", "es"}, {"selected_modern_client", selected}, {"clients", json::object()}};
  for (const char* id : {"classic", "interlude", "salvation"}) {
    // The paths have to be absolute already. Load turns a relative one into an absolute one and
    // saves it, which would spoil the "not rewritten" checks.
    doc["clients"][id] = {{"install_path", (cwd / id).string()}, {"version", "1.2.3"}};
  }
  return doc.dump();  // compact on purpose: a rewrite would change the bytes
}

TEST(LauncherConfigLoad, FirstRunCreatesDefaults) {
  ScopedWorkDir dir;
  LauncherConfig config;
  config.Load();

  // "en" is only the fallback here. HasStoredLanguage tells a language read from the file apart
  // from one assumed for lack of it.
  EXPECT_FALSE(config.HasStoredLanguage());
  EXPECT_EQ(config.Language(), "en");
  EXPECT_EQ(config.SelectedModernClient(), "salvation");
  json doc = ReadConfig();
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["selected_modern_client"], "salvation");
  ASSERT_EQ(doc["clients"].size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"classic", "Classic"}, {"interlude", "Interlude"}, {"salvation", "Salvation"}};
  for (const auto& [id, folder] : expected) {
    SCOPED_TRACE(id);
    const json& c = doc["clients"][id];
    // A client is saved with its full set of members, even those at their defaults. A new saved
    // member changes this count, and the same one in UnknownMembersKeptAtTopLevelDroppedInClients.
    EXPECT_EQ(c.size(), 21u);
    EXPECT_EQ(c["version"], "0.0.0");
    EXPECT_EQ(c["install_path"], (dir.path() / folder).string());
    EXPECT_EQ(config.FindClient(id)->install_state, 0);
  }
  // Written with four-space indentation and no trailing line break.
  EXPECT_EQ(ReadFile("config.json"), doc.dump(4));
  EXPECT_FALSE(fs::exists("config.json.tmp"));
  // The whole log is compared, so a message added to or moved within a first Load has to be
  // changed here too.
  EXPECT_EQ(LogMessages(),
            "[INFO] loading config.json\n"
            "[INFO] config.json not found, using defaults\n"
            "[INFO] loading settings.bin\n"
            "[WARN] settings.bin not found, using default patch URL\n"
            "[INFO] ensured default client entries classic/salvation/interlude\n");
}

TEST(LauncherConfigLoad, CompleteFileIsReadAndNotRewritten) {
  ScopedWorkDir dir;
  const std::string original = CompleteConfig(dir.path(), "classic");
  WriteFile("config.json", original);
  LauncherConfig config;
  config.Load();
  EXPECT_TRUE(config.HasStoredLanguage());
  EXPECT_EQ(config.Language(), "es");
  EXPECT_EQ(config.SelectedModernClient(), "classic");
  EXPECT_EQ(config.FindClient("interlude")->version, "1.2.3");
  // The stored text is compact while a save indents by four spaces, so even a save with equal
  // values would show up here.
  EXPECT_EQ(ReadFile("config.json"), original);
  EXPECT_NE(LogMessages().find("[INFO] config.json loaded successfully\n"
                               "[INFO] loading settings.bin\n"),
            std::string::npos);
  EXPECT_NE(LogMessages().find("[INFO] configured client: classic installPath=" + (dir.path() / "classic").string()),
            std::string::npos);
}

// The comparison is exact, so "Classic" with a capital falls back to "salvation" like any unknown
// value. A corrected value is written back during Load, whereas a valid one leaves the file's
// bytes alone.
TEST(LauncherConfigLoad, SelectedModernClientIsNormalised) {
  struct Case {
    const char* stored;
    const char* expected;
    bool rewritten;
  };
  const Case cases[] = {
      {"classic", "classic", false}, {"salvation", "salvation", false},
      {"modern2", "salvation", true}, {"foo", "salvation", true}, {"Classic", "salvation", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ScopedWorkDir dir;
    const std::string original = CompleteConfig(dir.path(), c.stored);
    WriteFile("config.json", original);
    LauncherConfig config;
    config.Load();
    EXPECT_EQ(config.SelectedModernClient(), c.expected);
    EXPECT_EQ(ReadFile("config.json") != original, c.rewritten);
    EXPECT_EQ(ReadConfig()["selected_modern_client"], c.expected);
  }
}

TEST(LauncherConfigLoad, Modern2IsMigratedToSalvation) {
  ScopedWorkDir dir;
  // No install path is stored, so Load has to derive one. It does that under the id "modern2",
  // which means paths are filled in before the entry moves to its new id.
  WriteFile("config.json", R"({"clients": {"modern2": {"name": "Old", "version": "2.0.1", "run_path": "bin/game"}}})");
  LauncherConfig config;
  config.Load();
  auto salvation = config.FindClient("salvation");
  ASSERT_TRUE(salvation);
  EXPECT_EQ(salvation->id, "salvation");
  EXPECT_EQ(salvation->display_name, "Old");
  EXPECT_EQ(salvation->version, "2.0.1");
  EXPECT_EQ(salvation->run_path, "bin/game");
  // The install folder is the one derived for the old id, kept by the copy.
  EXPECT_EQ(salvation->install_path, (dir.path() / "modern2").string());
  // The old id must go from memory and from the file. Were it left in the file, the next Load
  // would find both ids.
  EXPECT_FALSE(config.FindClient("modern2"));
  json clients = ReadConfig()["clients"];
  EXPECT_FALSE(clients.contains("modern2"));
  EXPECT_EQ(clients["salvation"]["version"], "2.0.1");
  EXPECT_EQ(clients["classic"]["version"], "0.0.0");
  EXPECT_EQ(clients["interlude"]["version"], "0.0.0");
}

// An existing salvation entry is never replaced by the migration. Both entries then stay side by
// side, each with its own version.
TEST(LauncherConfigLoad, Modern2StaysWhenSalvationExists) {
  ScopedWorkDir dir;
  WriteFile("config.json", R"({"clients": {"modern2": {"version": "1"}, "salvation": {"version": "2"}}})");
  LauncherConfig config;
  config.Load();
  EXPECT_EQ(config.FindClient("modern2")->version, "1");
  EXPECT_EQ(config.FindClient("salvation")->version, "2");
  EXPECT_TRUE(ReadConfig()["clients"].contains("modern2"));
}

// Relative paths are resolved against the working directory, and dot segments, doubled separators
// and a trailing slash disappear: "./a/../b/./c/" becomes <cwd>/b/c. An empty path that is present
// in the file means the working directory itself, not the client's default folder.
TEST(LauncherConfigLoad, InstallPathsBecomeAbsoluteAndNormal) {
  ScopedWorkDir dir;
  const std::string cwd = dir.str();
  struct Case {
    std::string stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Games/Classic", cwd + "/Games/Classic"},
      {"./a/../b/./c/", cwd + "/b/c"},
      {"", cwd},
      {"/opt/games//x/../y", "/opt/games/y"},
  };
  json doc = {{"clients", json::object()}};
  // The ids c0 to c3 are not known clients, so the rule is shown to hold for whatever id the file
  // contains.
  for (size_t i = 0; i < cases.size(); ++i) doc["clients"]["c" + std::to_string(i)] = {{"install_path", cases[i].stored}};
  WriteFile("config.json", doc.dump());
  LauncherConfig config;
  config.Load();
  json saved = ReadConfig()["clients"];
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stored);
    std::string id = "c" + std::to_string(i);
    EXPECT_EQ(config.FindClient(id)->install_path, cases[i].expected);
    EXPECT_EQ(saved[id]["install_path"], cases[i].expected);
  }
}

// Top-level members the launcher doesn't know survive a save. Client entries are written from
// their known fields alone, so "junk" is lost and the count is again 21.
TEST(LauncherConfigLoad, UnknownMembersKeptAtTopLevelDroppedInClients) {
  ScopedWorkDir dir;
  WriteFile("config.json", R"({"future_key": {"a": [1, 2]}, "launcher_update_retry_version": "1.0.190.0",
                               "wine_command": "/opt/wine staging/bin/wine",
                               "clients": {"classic": {"version": "1.0", "junk": true}}})");
  LauncherConfig config;
  config.Load();
  EXPECT_EQ(config.WineCommand(), "/opt/wine staging/bin/wine");
  // Any setter would do: it forces a save after Load, and the document that save writes is the one
  // checked.
  config.SetLanguage("ru");
  json doc = ReadConfig();
  EXPECT_EQ(doc["future_key"], json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(doc["launcher_update_retry_version"], "1.0.190.0");
  EXPECT_EQ(doc["wine_command"], "/opt/wine staging/bin/wine");
  EXPECT_FALSE(doc["clients"]["classic"].contains("junk"));
  EXPECT_EQ(doc["clients"]["classic"].size(), 21u);
  EXPECT_EQ(doc["language"], "ru");
}

// One member of the wrong type must not cost the user the rest of the file. Each is treated as if
// it weren't there and gets its default. Whole numbers are needed for the times: 1.5 is refused,
// and so is 18446744073709551615, which doesn't fit a signed 64-bit integer.
TEST(LauncherConfigLoad, MembersOfWrongTypeCountAsAbsent) {
  ScopedWorkDir dir;
  WriteFile("config.json", R"({
    "language": 5, "selected_modern_client": ["classic"], "launcher_update_retry_count": "3",
    "launcher_preferred_base_url": 1, "launcher_preferred_base_url_set_at": 1.5, "wine_command": ["wine"],
    "clients": {
      "classic": {"name": 3, "install_path": false, "version": 7, "run_path": {}, "custom_settings": [1],
                  "custom_settings_follow_launcher": "x", "classic_borderless": "yes", "last_run_check": "12",
                  "classic_language": 4, "preferred_patch_base_url_set_at": 18446744073709551615},
      "interlude": "not an object",
      "other": 12
    }})");
  LauncherConfig config;
  config.Load();
  EXPECT_EQ(config.Language(), "en");
  EXPECT_FALSE(config.HasStoredLanguage());
  EXPECT_EQ(config.SelectedModernClient(), "salvation");
  EXPECT_EQ(config.LauncherUpdateRetryCount(), 0);
  EXPECT_EQ(config.LauncherPreferredBaseUrl(), "");
  EXPECT_EQ(config.LauncherPreferredBaseUrlSetAt(), 0);
  EXPECT_EQ(config.WineCommand(), "");

  ClientEntry classic = *config.FindClient("classic");
  // An entry that exists but has no usable name is shown under its id. Only an entry that had to
  // be created gets the long default name, as interlude does below.
  EXPECT_EQ(classic.display_name, "classic");
  EXPECT_EQ(classic.install_path, dir.str() + "/Classic");
  EXPECT_EQ(classic.version, "0.0.0");
  EXPECT_EQ(classic.run_path, "");
  EXPECT_FALSE(classic.classic_borderless);
  EXPECT_EQ(classic.last_run_check, 0);
  EXPECT_EQ(classic.preferred_patch_base_url_set_at, 0);
  EXPECT_FALSE(classic.has_language_preference);
  EXPECT_EQ(classic.custom_settings["language"], "english");
  // With no usable language preference in the file, the client follows the launcher's language.
  EXPECT_EQ(classic.custom_settings_follow_launcher, json({{"language", true}}));

  // A client that is not an object is like a missing one: the known id gets its default,
  // an unknown one is gone.
  auto interlude = config.FindClient("interlude");
  ASSERT_TRUE(interlude);
  EXPECT_EQ(interlude->display_name, "Interlude (Original Client) - Low Spec Computers");
  EXPECT_FALSE(config.FindClient("other"));
  EXPECT_FALSE(ReadConfig()["clients"].contains("other"));
  // The text is valid JSON, so this must not be handled as a broken document, which would throw
  // everything away.
  EXPECT_EQ(LogMessages().find("failed to parse config.json"), std::string::npos);
}

TEST(LauncherConfigLoad, UnusableDocumentFallsBackToDefaults) {
  // Nesting that deep would overflow the stack when the document is copied or saved.
  const std::string tooDeep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Valid JSON is not enough: the top level has to be an object, so arrays, strings, numbers, null
  // and true end in the same fallback as broken text.
  const std::string texts[] = {"", "{broken", "[1, 2]", "\"text\"", "42", "null", "true", tooDeep};
  for (const std::string& text : texts) {
    // Cut short because the last text is over 200,000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    ScopedWorkDir dir;
    WriteFile("config.json", text);
    LauncherConfig config;
    config.Load();
    EXPECT_FALSE(config.HasStoredLanguage());
    EXPECT_EQ(config.Language(), "en");
    EXPECT_EQ(config.Clients().size(), 3u);
    EXPECT_NE(LogMessages().find("[WARN] failed to parse config.json, using defaults\n"), std::string::npos);
    EXPECT_EQ(LogMessages().find("config.json loaded successfully"), std::string::npos);
    json doc = ReadConfig();  // the broken file was replaced
    EXPECT_EQ(doc["language"], "en");
    EXPECT_EQ(doc["clients"].size(), 3u);
  }
}

// Load stops after the first complete value. The parser's usual check for the end of the text
// would reject this file and lose the stored language.
TEST(LauncherConfigLoad, TextAfterTheFirstValueIsIgnored) {
  ScopedWorkDir dir;
  WriteFile("config.json", R"({"language": "pt"} trailing garbage)");
  LauncherConfig config;
  config.Load();
  EXPECT_TRUE(config.HasStoredLanguage());
  EXPECT_EQ(config.Language(), "pt");
}

// Depth is the largest number of brackets open at once, curly and square alike. In
// {"a":[1,{"b":[]}]} that is object, array, object, array, so 4. Malformed text still gets a
// number, since the count is made on the raw text and not on a parsed document.
TEST(JsonNesting, CountsBracketsOfTheFirstValueOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {"\"[[[\"", 0},
      {"{}", 1},
      {" \n{\"a\":[1,{\"b\":[]}]}", 4},
      {"{\"a\":\"[[[\"}", 1},
      {"{\"a\\\"[[\":1}", 1},           // an escaped quote does not end the string
      {"{\"a\":\"x\\\\\"}", 1},        // an escaped backslash does
      {"{\"a\":\"x\\\\\",\"b\":[[]]}", 3},
      {"{} [[[[[[", 1},                 // text after the first value does not count
      {"7 [[[[", 0},
      {"\xEF\xBB\xBF[[[]]]", 3},         // a byte order mark is skipped as the parser skips it
      {"[[[[", 4},                      // unterminated: still counted
      {std::string(200, '[') + std::string(200, ']'), 200},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonNestingDepth(c.text), c.depth) << c.text;
}

// Language settings exist twice, as fields of the entry and inside custom_settings. Where both are
// given, custom_settings wins: "russian" replaces "english" in classic_language. Members missing
// from custom_settings are filled from the fields, and extra ones are kept.
TEST(ClientSettingsSync, CustomSettingsWinAndOnlyClassicAndInterludeAreFilled) {
  ScopedWorkDir dir;
  WriteFile("config.json", R"({"clients": {
      "classic": {"classic_language": "english", "custom_settings": {"language": "russian", "extra": 1}},
      "interlude": {"interlude_borderless": true},
      "salvation": {"classic_language": "korean"}}})");
  LauncherConfig config;
  config.Load();

  ClientEntry classic = *config.FindClient("classic");
  EXPECT_EQ(classic.classic_language, "russian");
  EXPECT_TRUE(classic.has_language_preference);
  EXPECT_EQ(classic.custom_settings,
            json::parse(R"({"language": "russian", "extra": 1, "ui_variant": "classic_default",
                            "borderless": false, "colorful_system_messages": false})"));

  ClientEntry interlude = *config.FindClient("interlude");
  // The file names no language for interlude, so it has no preference of its own and gets the flag
  // to follow the launcher. Its borderless field is still carried over into custom_settings.
  EXPECT_FALSE(interlude.has_language_preference);
  EXPECT_EQ(interlude.custom_settings,
            json::parse(R"({"language": "english", "borderless": true, "right_click_camera_no_rotate": false,
                            "colorful_system_messages": false})"));
  EXPECT_EQ(interlude.custom_settings_follow_launcher, json({{"language", true}}));

  ClientEntry salvation = *config.FindClient("salvation");
  EXPECT_TRUE(salvation.has_language_preference);
  // Salvation's custom_settings are left empty, yet its classic_language is still read and saved.
  EXPECT_EQ(salvation.custom_settings, json::object());
  EXPECT_EQ(ReadConfig()["clients"]["salvation"]["custom_settings"], json::object());
  EXPECT_EQ(ReadConfig()["clients"]["salvation"]["classic_language"], "korean");
}

TEST(ClientSettingsSync, ReadBackIgnoresMembersOfAnotherType) {
  ClientEntry e;
  // The id decides which members are filled in, so it has to be set before SyncClientSettings is
  // called.
  e.id = "classic";
  e.custom_settings = {{"language", 5}, {"borderless", "on"}};
  SyncClientSettings(e);
  // A number can't be read back as a language, so the field keeps its default, while the odd value
  // stays in custom_settings.
  EXPECT_EQ(e.classic_language, "english");
  EXPECT_FALSE(e.classic_borderless);
  EXPECT_EQ(e.custom_settings["language"], 5);  // present members are never overwritten
}

// The order of the members matters: dir is built first, so config already works in the temporary
// folder, and it is torn down last. After SetUp a config.json with the defaults is on disk,
// because Load saves what it adds.
class LauncherConfigOps : public testing::Test {
 protected:
  void SetUp() override { config.Load(); }
  ScopedWorkDir dir;
  LauncherConfig config;
};

TEST_F(LauncherConfigOps, SettersPersistAcrossReload) {
  config.SetLanguage("ko");
  config.SetLauncherPreferredBaseUrl("https://m2.example", 1767225600);
  config.SetLauncherUpdateRetry("1.0.190.0", 2);
  config.SetWineCommand("/usr/local/bin/wine64");
  config.SelectModernClient("classic");
  // The setter normalises like Load does: "elsewhere/.." cancels out, although no such folder
  // exists, and <cwd>/Lowspec is stored.
  config.SetInstallPath("interlude", "elsewhere/../Lowspec");
  config.ModifyClient("classic", [](ClientEntry& e) {
    e.version = "3.1";
    e.last_run_check = -5;
    e.preferred_patch_base_url = "https://m1.example";
    e.preferred_patch_base_url_set_at = 1767225601;
  });

  // A second object knows only what reached the disk, so values that were merely changed in memory
  // would be missing here.
  LauncherConfig reloaded;
  reloaded.Load();
  EXPECT_TRUE(reloaded.HasStoredLanguage());
  EXPECT_EQ(reloaded.Language(), "ko");
  EXPECT_EQ(reloaded.LauncherPreferredBaseUrl(), "https://m2.example");
  EXPECT_EQ(reloaded.LauncherPreferredBaseUrlSetAt(), 1767225600);
  EXPECT_EQ(reloaded.LauncherUpdateRetryVersion(), "1.0.190.0");
  EXPECT_EQ(reloaded.LauncherUpdateRetryCount(), 2);
  EXPECT_EQ(reloaded.WineCommand(), "/usr/local/bin/wine64");
  EXPECT_EQ(reloaded.SelectedModernClient(), "classic");
  EXPECT_EQ(reloaded.FindClient("interlude")->install_path, dir.str() + "/Lowspec");
  ClientEntry classic = *reloaded.FindClient("classic");
  EXPECT_EQ(classic.version, "3.1");
  EXPECT_EQ(classic.last_run_check, -5);
  EXPECT_EQ(classic.preferred_patch_base_url, "https://m1.example");
  EXPECT_EQ(classic.preferred_patch_base_url_set_at, 1767225601);

  // Clearing removes the members from the file instead of storing an empty string or zero.
  reloaded.ClearLauncherUpdateRetry();
  reloaded.SetWineCommand("");
  json doc = ReadConfig();
  EXPECT_FALSE(doc.contains("launcher_update_retry_version"));
  EXPECT_FALSE(doc.contains("launcher_update_retry_count"));
  EXPECT_FALSE(doc.contains("wine_command"));
}

TEST_F(LauncherConfigOps, OperationsThatChangeNothingDoNotWrite) {
  // With the file gone, its mere existence afterwards shows that something was saved.
  fs::remove("config.json");
  config.SelectModernClient("salvation");
  config.SelectModernClient("modern2");  // normalises to the current value
  config.SetInstallPath("nope", "/x");
  // An unknown id must be reported as false without the callback ever running. ADD_FAILURE inside
  // it catches a call on a newly made entry.
  EXPECT_FALSE(config.ModifyClient("nope", [](ClientEntry&) { ADD_FAILURE(); }));
  EXPECT_FALSE(fs::exists("config.json"));

  config.ClearLauncherUpdateRetry();  // nothing to clear, still saves
  EXPECT_TRUE(fs::exists("config.json"));
}

// The id passed as argument wins over the one inside the entry, which is corrected on storing, so
// no entry called "wrong" appears. The language field is then copied into the still empty
// custom_settings.
TEST_F(LauncherConfigOps, UpdateClientStoresUnderTheGivenIdAndSyncs) {
  ClientEntry e;
  e.id = "wrong";
  e.display_name = "New";
  e.interlude_language = "spanish";
  config.UpdateClient("interlude", e);
  ClientEntry stored = *config.FindClient("interlude");
  EXPECT_EQ(stored.id, "interlude");
  EXPECT_EQ(stored.custom_settings["language"], "spanish");
  EXPECT_EQ(ReadConfig()["clients"]["interlude"]["name"], "New");
  EXPECT_FALSE(config.FindClient("wrong"));
}

TEST_F(LauncherConfigOps, InvalidUtf8IsSavedAsReplacementCharacter) {
  // A path from a non-UTF-8 file system must not abort the save (it would end the thread).
  config.SetInstallPath("classic", "/games/caf\xe9");
  // The lone byte E9 begins a UTF-8 sequence that is never completed. It is saved as U+FFFD, the
  // bytes EF BF BD, and the rest of the path is unchanged.
  EXPECT_EQ(ReadConfig()["clients"]["classic"]["install_path"], "/games/caf\xef\xbf\xbd");
}

TEST_F(LauncherConfigOps, FailedWriteLeavesOldFileAndLogsNothing) {
  const std::string before = ReadFile("config.json");
  const std::string log_before = ReadFile("launcher.log");
  // The temporary file opens, but every write fails (ENOSPC): a half-written file must not
  // be renamed over the old one.
  fs::create_symlink("/dev/full", "config.json.tmp");
  EXPECT_FALSE(config.SetLanguage("es"));
  EXPECT_EQ(config.Language(), "es");  // kept in memory
  // This has to stop the test: if the link had been renamed over config.json, ReadFile would then
  // read from /dev/full, which supplies zero bytes without end.
  ASSERT_FALSE(fs::is_symlink("config.json"));
  EXPECT_EQ(ReadFile("config.json"), before);
  EXPECT_EQ(ReadFile("launcher.log"), log_before);
  // symlink_status looks at the link itself, which the failed save must have removed, and not at
  // the device it leads to.
  EXPECT_FALSE(fs::exists(fs::symlink_status("config.json.tmp")));

  // Nothing blocks the temporary name any more, so a plain Save now writes the language that had
  // been kept in memory.
  EXPECT_TRUE(config.Save());
  EXPECT_EQ(ReadConfig()["language"], "es");
  EXPECT_FALSE(fs::exists(fs::symlink_status("config.json.tmp")));
}

// Where no temporary file can be made beside config.json, the file is written in place;
// a file that refuses writes stays as it is, and the caller learns that the save failed.
TEST(LauncherConfigSave, FolderWithoutRoomForATemporaryFileIsWrittenInPlace) {
  // Readable and searchable for everyone, writable for no one (the child runs as nobody
  // when the tests run as root, else as the owner, who is locked out by the mode too).
  const auto read_only_dir = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const auto read_only_file = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can't capture anything. They may still use
    // read_only_dir and read_only_file, because these are constants, and they reach the files
    // through relative paths.
    void (*lock)();
    bool saved;
  };
  const Case cases[] = {
      // A shared install: the folder belongs to someone else, the file is writable.
      {"read-only folder, writable file",
       [] {
         test::GrantToUnprivileged("locked/config.json");
         fs::permissions("locked", read_only_dir);
       },
       true},
      // The temporary file's name is taken by a folder.
      {"temporary name taken",
       [] {
         test::GrantToUnprivileged("locked");
         fs::create_directory("locked/config.json.tmp");
         fs::permissions("locked/config.json.tmp", read_only_dir);
       },
       true},
      // The folder would take a temporary file and a rename, but the file itself refuses
      // writes: it stays as it is.
      {"read-only file in a writable folder",
       [] {
         test::GrantToUnprivileged("locked");
         fs::permissions("locked/config.json", read_only_file);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    fs::create_directory("locked");
    const std::string original = R"({"language": "pt", "clients": {}})";
    WriteFile("locked/config.json", original);
    // Lets other users pass through the work folder, which is needed to reach "locked" at all as
    // another user.
    fs::permissions(dir.path(), read_only_dir | fs::perms::owner_write);
    c.lock();
    // Taken after lock() has changed the mode, so the check at the end compares with what the save
    // actually met.
    const auto mode_before = fs::status("locked/config.json").permissions();
    const std::string config_path = (dir.path() / "locked" / "config.json").string();
    // The object is created inside the callback, so that its reads and writes run without root's
    // rights. 1 means SetLanguage reported the wrong outcome, 2 that the new language was not kept
    // in memory.
    int rc = test::RunAsUnprivileged([&] {
      LauncherConfig config(config_path, "missing-settings.bin", "0123456789abcdef");
      config.Load();  // wants to save: defaults were added
      if (config.SetLanguage("es") != c.saved) return 1;
      if (config.Language() != "es") return 2;
      return 0;
    });
    EXPECT_EQ(rc, 0);
    if (c.saved) {
      const json saved = json::parse(ReadFile(config_path));
      EXPECT_EQ(saved["language"], "es");
      EXPECT_EQ(saved["clients"].size(), 3u);
    } else {
      EXPECT_EQ(ReadFile(config_path), original);
    }
    // Not a plain exists(): in one case a folder holds that name on purpose and is still there.
    EXPECT_FALSE(fs::is_regular_file(config_path + ".tmp"));
    EXPECT_EQ(fs::status(config_path).permissions(), mode_before);
  }
}

// A save keeps the file's permission bits, through the temporary file and in place.
TEST(LauncherConfigSave, PermissionBitsAreKept) {
  const fs::perms modes[] = {
      fs::perms::owner_read | fs::perms::owner_write,  // private
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
          fs::perms::others_read,  // shared with the group
  };
  for (const bool in_place : {false, true}) {
    for (const fs::perms mode : modes) {
      // The mode is printed in decimal: 384 is 0600 and 436 is 0664.
      SCOPED_TRACE(std::string(in_place ? "in place, mode " : "through the temporary file, mode ") +
                   std::to_string(static_cast<int>(mode)));
      ScopedWorkDir dir;
      WriteFile("config.json", R"({"language": "pt"})");
      // Sets the mode outright, since a newly written file's mode depends on the process's umask.
      fs::permissions("config.json", mode, fs::perm_options::replace);
      // A folder under the temporary name keeps the save from making its file there and forces the
      // way in place.
      if (in_place) fs::create_directory("config.json.tmp");
      LauncherConfig config;
      config.Load();
      EXPECT_TRUE(config.SetLanguage("ko"));
      EXPECT_EQ(ReadConfig()["language"], "ko");
      EXPECT_EQ(fs::status("config.json").permissions(), mode);
    }
  }
}

// A config.json that is a link is saved through it: the link stays, the file it leads to
// gets the content, and the temporary file is made beside that file.
TEST(LauncherConfigSave, LinkedConfigIsSavedThroughTheLink) {
  ScopedWorkDir dir;
  WriteFile("shared/real.json", R"({"language": "pt"})");
  fs::create_symlink("shared/real.json", "config.json");
  LauncherConfig config;
  config.Load();
  EXPECT_TRUE(config.SetLanguage("ko"));
  ASSERT_TRUE(fs::is_symlink("config.json"));
  // The link's own text must be unchanged, still relative. A link made anew with an absolute
  // target would fail here.
  EXPECT_EQ(fs::read_symlink("config.json"), "shared/real.json");
  EXPECT_EQ(json::parse(ReadFile("shared/real.json"))["language"], "ko");
  EXPECT_FALSE(fs::exists("config.json.tmp"));
  EXPECT_FALSE(fs::exists("shared/real.json.tmp"));
}

// A full disk: the save fails, the old file stays whole, no temporary file is left.
TEST(LauncherConfigSave, FullDiskReportsTheFailureAndKeepsTheOldFile) {
  ScopedWorkDir dir;
  fs::create_directory("small");
  const std::string original = R"({"language": "pt"})";
  const int rc = test::RunOnTinyVolume(dir.path() / "small", 16 * 1024, [&] {
    // Written inside the callback so that the file lies on the tiny volume mounted at "small".
    WriteFile("small/config.json", original);
    LauncherConfig config("small/config.json", "missing-settings.bin", "0123456789abcdef");
    config.Load();  // saves the defaults it added: that still fits
    const std::string loaded = ReadFile("small/config.json");
    // WithLock changes the entry without saving it. The 64 KiB note can't fit on a volume of 16
    // KiB, so the Save that follows has to run out of room.
    config.WithLock([](LauncherConfig::ClientMap& clients) {
      clients["classic"].custom_settings["notes"] = std::string(64 * 1024, 'n');
    });
    if (config.Save()) return 1;
    // If the file were still equal to `original`, Load would not have saved its defaults and there
    // would be no earlier save to protect. That counts as a failure too.
    if (ReadFile("small/config.json") != loaded || loaded == original) return 2;
    if (fs::exists("small/config.json.tmp")) return 3;
    return 0;
  });
  if (rc == test::kNoTinyVolume) GTEST_SKIP() << "this system does not allow a private tmpfs mount";
  EXPECT_EQ(rc, 0) << "1 reported as saved, 2 old file changed, 3 temporary file left";
}

// Each of the 4 threads adds 1 to both counters 40 times, so both must end at 160. A lost update
// would make a counter too low, and an older document written last would leave too low a number in
// the file.
TEST(LauncherConfigThreads, ConcurrentChangesAndSavesAreSerialised) {
  ScopedWorkDir dir;
  LauncherConfig config;
  config.Load();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        config.ModifyClient("classic", [](ClientEntry& e) { ++e.last_run_check; });
        // Save is called while the callback still holds the lock, so taking the lock again on the
        // same thread must not block.
        config.WithLock([&](LauncherConfig::ClientMap& clients) {
          clients["interlude"].last_run_check += 1;
          config.Save();
        });
        // Threads 0 to 2 add other work, a setter and two readers, to disturb the counting. Thread
        // 3 only counts.
        if (t == 0) config.SetLanguage(i % 2 ? "es" : "en");
        if (t == 1) (void)config.Clients();
        if (t == 2) (void)config.FindClient("salvation");
      }
    });
  }
  for (auto& th : threads) th.join();
  json clients = ReadConfig()["clients"];
  EXPECT_EQ(clients["classic"]["last_run_check"], kThreads * kRounds);
  EXPECT_EQ(clients["interlude"]["last_run_check"], kThreads * kRounds);
}

// A save writes the file after letting go of the store's lock: readers go on while the
// disk is slow, and a save that overtakes a slower one is never overwritten by it.
TEST(LauncherConfigThreads, ReadersDoNotWaitForABlockedWriteAndLaterSavesWin) {
  using namespace std::chrono_literals;
  ScopedWorkDir dir;
  LauncherConfig config;
  config.Load();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  config.SetBeforeWriteForTest([&] {
    // fetch_add returns the value before the addition, so only the first write is held. Later ones
    // pass straight through, and `entered` is set just once, as a promise requires.
    if (writes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::future<bool> first = std::async(std::launch::async, [&] { return config.SetLanguage("es"); });
  entered.get_future().wait();  // the first save's document is made; its write is held

  std::future<bool> reader = std::async(std::launch::async, [&] { return config.FindClient("classic").has_value(); });
  // On failure the held write must be released before leaving: the futures from std::async wait
  // for their threads when destroyed, and the test would hang instead of failing.
  if (reader.wait_for(30s) != std::future_status::ready) {
    release.set_value();
    FAIL() << "FindClient waited for a save's write";
  }
  EXPECT_TRUE(reader.get());
  std::future<bool> second = std::async(std::launch::async, [&] { return config.SetLanguage("ko"); });
  if (second.wait_for(30s) != std::future_status::ready) {
    release.set_value();
    FAIL() << "a later save waited for the held one";
  }
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ReadConfig()["language"], "ko");

  release.set_value();
  // The overtaken save still reports success, although its own document with "es" must not reach
  // the file any more.
  EXPECT_TRUE(first.get());
  EXPECT_EQ(ReadConfig()["language"], "ko") << "the older document overwrote the newer one";
  EXPECT_EQ(config.Language(), "ko");
}

// An id without a folder name of its own is used as the folder name, so "beta" gives "./beta".
// Only "classic" passes NormalizeModernClient unchanged; even interlude, a known client, becomes
// "salvation".
TEST(InstallPathRules, DefaultsAndModernClient) {
  EXPECT_EQ(DefaultInstallDir("classic"), "./Classic");
  EXPECT_EQ(DefaultInstallDir("interlude"), "./Interlude");
  EXPECT_EQ(DefaultInstallDir("salvation"), "./Salvation");
  EXPECT_EQ(DefaultInstallDir("beta"), "./beta");
  for (const char* id : {"modern2", "salvation", "", "interlude"}) EXPECT_EQ(NormalizeModernClient(id), "salvation");
  EXPECT_EQ(NormalizeModernClient("classic"), "classic");
}

// "download_limit_kib" is optional: absent, zero, negative or not an integer all mean no
// limit, and the member survives a save untouched.
TEST(LauncherConfigLoad, DownloadLimitKibIsOptional) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {R"({})", 0},
      {R"({"download_limit_kib": 512})", 512},
      {R"({"download_limit_kib": 0})", 0},
      {R"({"download_limit_kib": -3})", 0},
      {R"({"download_limit_kib": "512"})", 0},
      {R"({"download_limit_kib": 1.5})", 0},
  };
  for (const auto& [text, expected] : cases) {
    ScopedWorkDir dir;
    WriteFile("config.json", text);
    LauncherConfig config;
    config.Load();
    EXPECT_EQ(config.DownloadLimitKib(), expected) << text;
    config.SetLanguage("ru");
    // SetLanguage has forced a save by now. Only the first text lacks the member, so it must be
    // absent there and present in all the others, even where its value was unusable.
    EXPECT_EQ(ReadConfig().contains("download_limit_kib"), text != "{}") << text;
  }
}

}  // namespace
}  // namespace hv
