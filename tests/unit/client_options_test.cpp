/*
 * Tests how the options a client's settings select are unpacked from local zips into its install
 * folder, and how the fonts among them are installed for the user. The fixture supplies a
 * temporary working folder, a config, an updater and a hand-filled update plan in place of a real
 * update check. A test writes zips, lists them in the plan and calls the functions under test,
 * then judges the result by the files on disk and the text of launcher.log. That log is shared by
 * the calls of a test, so tables that look for a line per case empty it before each one.
 */
#include "update/archives/client_options.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/launcher_config.h"
#include "support/test_support.h"
#include "update/client_updater.h"

namespace fs = std::filesystem;
using hv::test::LogMessages;
using hv::test::ReadFile;
using hv::test::WriteFile;

namespace {

// A zip with the given files (name -> content), written with libarchive.
void MakeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // Callers may name an archive in a folder that does not exist yet; the options folder of the
  // install is first made here.
  fs::create_directories(path.parent_path());
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  // A fatal assertion returns from this helper only, which is why it returns void; the calling
  // test goes on and fails later for want of the archive.
  ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be in the entry before its header is written, because libarchive takes no
    // more data for an entry than its header announced.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(w, e);
    archive_write_data(w, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so the archive is complete only from here on.
  archive_write_close(w);
  archive_write_free(w);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The log texts counted here cannot overlap themselves.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClientOptionsTest : public ::testing::Test {
 protected:
  // Load() must yield an entry with this id although the fresh working folder holds no
  // config.json: the constructor reads the entry's install path straight from FindClient.
  static constexpr const char* kClient = "salvation";

  ClientOptionsTest() {
    config.Load();
    config.SetInstallPath(kClient, (dir.path() / "game").string());
    // The per-user data folder comes first, the system fonts folder second. Both lie in the
    // temporary folder, so no test depends on the fonts of the machine. Only the second is
    // created, which lets tests check whether an install made data/fonts.
    fonts = {(dir.path() / "data").string(), (dir.path() / "sysfonts").string()};
    fs::create_directories(fonts.systemFontsFolder);
    plan.clientId = kClient;
    // Taken from the config rather than built again, so that plan and config name the same folder.
    plan.installPath = config.FindClient(kClient)->install_path;
  }

  fs::path Install() const { return dir.path() / "game"; }

  // An option whose archive drops "applied/<name>.txt" into the install folder.
  void AddMarkerOption(const std::string& name) {
    // The source is relative to the install folder, and the empty last field makes that folder
    // itself the extraction target. The marker file thus shows up in Applied() under the option's
    // name.
    const std::string source = "options/" + name + ".zip";
    MakeZip(Install() / source, {{"applied/" + name + ".txt", name}});
    plan.options[name] = {name, source, ""};
  }

  // Names of the options whose marker was unpacked. With the error code a missing "applied" folder
  // gives an empty set instead of an exception, which is the normal state when no option was
  // applied.
  std::set<std::string> Applied() const {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Install() / "applied", ec)) names.insert(e.path().stem().string());
    return names;
  }

  // Replaces the whole settings object, so a value stored by an earlier case cannot reach the
  // next.
  void SetCustomSettings(const nlohmann::json& settings) {
    ASSERT_TRUE(config.ModifyClient(kClient, [&](hv::ClientEntry& e) { e.custom_settings = settings; }, false));
  }

  // Members are built in this order: the working folder must be current before the config gets its
  // relative file names, and the config must exist before the updater is given it. Destruction
  // runs backwards, so the folder is removed last.
  hv::test::ScopedWorkDir dir;
  hv::LauncherConfig config{"config.json", "settings.bin", "0123456789abcdef"};
  hv::ClientUpdater updater{kClient, config};
  hv::UpdatePlan plan;  // what an update check of the client would have left
  hv::FontFolders fonts;
};

// In each choice the first field is compared with the stored value and the third names the option
// to apply.
hv::ClientSettingDef Select(const std::string& id, const std::string& defaultValue,
                            std::vector<hv::SettingChoice> choices) {
  hv::ClientSettingDef def;
  def.id = id;
  def.type = "select";
  def.default_value = defaultValue;
  def.choices = std::move(choices);
  return def;
}

// Applies `on` or `off` according to the stored value, or to defaultOn when none is stored; an
// empty name applies nothing. With skipIfUnchecked the off state applies nothing even if `off`
// names an option.
hv::ClientSettingDef Toggle(const std::string& id, bool defaultOn, const std::string& on, const std::string& off,
                            bool skipIfUnchecked = false) {
  hv::ClientSettingDef def;
  def.id = id;
  def.type = "toggle";
  def.default_bool = defaultOn;
  def.enabled_option = on;
  def.disabled_option = off;
  def.skip_if_unchecked = skipIfUnchecked;
  return def;
}

TEST_F(ClientOptionsTest, StoredValuesSelectTheOptions) {
  for (const char* name : {"ui_classic", "ui_modern", "ui_bool", "bl_on", "bl_off", "chat_on", "chat_off"}) {
    AddMarkerOption(name);
  }
  // A type other than select and toggle applies nothing, even when it names an option: bl_on must
  // stay out of the cases that expect bl_off.
  hv::ClientSettingDef other;
  other.id = "ignored";
  other.type = "slider";
  other.enabled_option = "bl_on";
  plan.clientSettings[kClient] = {
      Select("ui", "classic", {{"classic", "", "ui_classic"}, {"modern", "", "ui_modern"}, {"true", "", "ui_bool"}}),
      Toggle("borderless", false, "bl_on", "bl_off"),
      Toggle("chat", false, "chat_on", "chat_off", /*skipIfUnchecked=*/true),
      other,
  };
  // Settings of another client are never applied to this one.
  plan.clientSettings["classic"] = {Toggle("x", true, "chat_off", "")};

  // Stored values are matched by type. For a select, true finds the choice "true", the number 5
  // falls back to the default "classic", but an unknown string applies no choice at all. For a
  // toggle, true and "true" mean on, while "yes", 1 and null leave these default-off toggles off.
  // So {ui: 5, borderless: "true", chat: 1} gives ui_classic and bl_on, and chat adds nothing
  // because it skips its off option.
  struct Case {
    nlohmann::json stored;
    std::set<std::string> applied;
  } cases[] = {
      {nlohmann::json::object(), {"ui_classic", "bl_off"}},
      {{{"ui", "modern"}, {"borderless", true}, {"chat", "true"}}, {"ui_modern", "bl_on", "chat_on"}},
      {{{"ui", true}, {"borderless", "yes"}, {"chat", false}}, {"ui_bool", "bl_off"}},
      {{{"ui", 5}, {"borderless", "true"}, {"chat", 1}}, {"ui_classic", "bl_on"}},
      {{{"ui", "no such choice"}, {"borderless", nullptr}}, {"bl_off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Markers stay on disk once unpacked, so without this a case would also see the options of
    // those before it.
    fs::remove_all(Install() / "applied");
    SetCustomSettings(c.stored);
    EXPECT_TRUE(hv::ApplyConfiguredOptions(plan, config, updater, fonts)) << LogMessages();
    EXPECT_EQ(Applied(), c.applied);
  }
}

// An option that is empty or not in the plan is passed over without ending the run: "c" comes
// after the unlisted "b", so the marker of "kept" shows that the loop went on.
TEST_F(ClientOptionsTest, EmptyOrUnlistedOptionsCountAsApplied) {
  AddMarkerOption("kept");
  plan.clientSettings[kClient] = {
      Toggle("a", false, "kept", ""),            // off, no disabled option
      Toggle("b", true, "not_in_manifest", ""),  // on, option the manifest lacks
      Toggle("c", true, "kept", ""),
  };
  EXPECT_TRUE(hv::ApplyConfiguredOptions(plan, config, updater, fonts));
  EXPECT_EQ(Applied(), std::set<std::string>{"kept"});
  EXPECT_NE(LogMessages().find("[INFO] configured option not present in manifest, skipping: not_in_manifest\n"),
            std::string::npos);

  // Without settings for the client there is nothing to do; an unknown client fails.
  plan.clientSettings.clear();
  EXPECT_TRUE(hv::ApplyConfiguredOptions(plan, config, updater, fonts));
  // The stranger brings settings of its own; with none there would be nothing to do, and the call
  // would not have to look the client up.
  hv::UpdatePlan stranger;
  stranger.clientId = "no-such-client";
  stranger.clientSettings["no-such-client"] = {Toggle("a", true, "kept", "")};
  EXPECT_FALSE(hv::ApplyConfiguredOptions(stranger, config, updater, fonts));
}

// Options are applied in the order of the settings, and a failure keeps what was applied before
// it.
TEST_F(ClientOptionsTest, FirstFailureStopsTheRest) {
  AddMarkerOption("first");
  AddMarkerOption("third");
  AddMarkerOption("fourth");
  // Listed in the plan, but its archive is never written. That is a failure, unlike an option the
  // plan does not list, which is skipped.
  plan.options["broken"] = {"broken", "options/missing.zip", ""};
  plan.clientSettings[kClient] = {
      Toggle("one", true, "first", ""),
      Toggle("two", true, "broken", ""),
      Toggle("three", true, "third", ""),
      Select("four", "x", {{"x", "", "fourth"}}),
  };
  EXPECT_FALSE(hv::ApplyConfiguredOptions(plan, config, updater, fonts));
  EXPECT_EQ(Applied(), std::set<std::string>{"first"});
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[ERROR] local option archive missing: broken path=" + (Install() / "options/missing.zip").string()),
            std::string::npos);
  // The line logged when an option starts carries "option=<name>", so its absence shows that the
  // later options were not even tried, whether toggle or select.
  EXPECT_EQ(log.find("option=third"), std::string::npos);
  EXPECT_EQ(log.find("option=fourth"), std::string::npos);
}

TEST_F(ClientOptionsTest, ArchiveSourcesAndFolders) {
  MakeZip(Install() / "options/ui.zip", {{"ui.txt", "ui"}});
  // A real archive outside the install folder, so a source that escaped would find something to
  // unpack. Its different content would then show in the check of ui.txt at the end.
  MakeZip(dir.path() / "outside.zip", {{"ui.txt", "outside"}});
  // Backslashes count as separators, and empty or "." parts drop out: "a/./b//c\" becomes a/b/c. A
  // leading slash on a source still means the install folder, whereas an absolute extraction
  // folder is refused. A drive prefix, a control character and ".." inside a path are refused as
  // well. The log line matters as much as the result, since it tells which check turned the case
  // down: "../escaped" fails only when its folder is prepared.
  struct Case {
    std::string source;
    std::string extract;
    bool ok;
    // Matched as a part of the log, so most entries stop before the varying tail. The one ending
    // in a line break pins the whole path: "./" must come out as the install folder with nothing
    // after it.
    std::string logLine;
  } cases[] = {
      {"options/ui.zip", "", true, "[INFO] using local option archive: " + (Install() / "options/ui.zip").string()},
      {"/options/ui.zip", "interface", true,
       "[INFO] applying local option archive option=opt source=" + (Install() / "options/ui.zip").string() +
           " extract=" + (Install() / "interface").string()},
      {"\\\\options\\ui.zip", "a/./b//c\\", true, "extract=" + (Install() / "a/b/c").string()},
      {"./options//ui.zip", "./", true, "extract=" + Install().string() + "\n"},
      {"options/ui.zip", "a/b/../c", false, "[ERROR] option path leaves the install folder: opt"},
      {"options/ui.zip", "C:x", false, "[ERROR] option path leaves the install folder: opt"},
      {"options/ui\x01.zip", "", false, "[ERROR] option path leaves the install folder: opt path="},
      {"https://cdn.example/ui.zip", "", false,
       "[ERROR] option source must be local, not remote: opt source=https://cdn.example/ui.zip"},
      {"http://cdn.example/ui.zip", "", false, "[ERROR] option source must be local, not remote: opt"},
      {"options/ui.zip.gz", "", false, "[ERROR] compressed option sources are not supported: opt source=options/ui.zip.gz"},
      {"", "", false, "[ERROR] option source missing: opt"},
      {"//\\", "", false, "[ERROR] option source missing: opt"},
      {"../outside.zip", "", false, "[ERROR] option source missing: opt"},
      {"options/../../outside.zip", "", false, "[ERROR] option path leaves the install folder: opt"},
      {"options/ui.zip", "../escaped", false,
       "[ERROR] failed to prepare option extraction path client=salvation path=" + (dir.path() / "escaped").string()},
      {"options/ui.zip", (dir.path() / "abs").string(), false, "[ERROR] option path leaves the install folder: opt"},
      {"options/none.zip", "", false, "[ERROR] local option archive missing: opt path="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.extract);
    // LogMessages() returns the whole log, so a line of an earlier case could otherwise satisfy
    // this one.
    WriteFile("launcher.log", "");
    fs::remove_all(dir.path() / "escaped");
    fs::remove_all(dir.path() / "abs");
    plan.options["opt"] = {"opt", c.source, c.extract};
    EXPECT_EQ(hv::ApplyOptionArchive(plan, updater, "opt", fonts), c.ok);
    EXPECT_NE(LogMessages().find(c.logLine), std::string::npos) << LogMessages();
    if (c.ok) {
      EXPECT_NE(LogMessages().find("[INFO] option applied successfully: opt\n"), std::string::npos);
    }
    // Checked for refused and accepted cases alike: nothing may appear beside the install folder,
    // where an escaping path would put it.
    EXPECT_FALSE(fs::exists(dir.path() / "ui.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir.path() / "abs"));
  }
  EXPECT_EQ(ReadFile(Install() / "ui.txt"), "ui");
  EXPECT_EQ(ReadFile(Install() / "a/b/c/ui.txt"), "ui");

  EXPECT_FALSE(hv::ApplyOptionArchive(plan, updater, "not-listed", fonts));
  EXPECT_NE(LogMessages().find("[ERROR] option not found in manifest: not-listed\n"), std::string::npos);
  hv::UpdatePlan stranger;  // a check that did not find the client leaves no install folder
  stranger.clientId = "no-such-client";
  stranger.options["opt"] = {"opt", "options/ui.zip", ""};
  EXPECT_FALSE(hv::ApplyOptionArchive(stranger, updater, "opt", fonts));
  EXPECT_NE(LogMessages().find("[ERROR] cannot apply option, client not found: no-such-client\n"), std::string::npos);
}

// Folders belong to root and are read-only, so the other user can neither create nor
// write them: "interface" cannot be created, "locked" exists but takes no files.
TEST_F(ClientOptionsTest, UnwritableExtractionFolderLeavesErrorKey) {
  MakeZip(Install() / "options/ui.zip", {{"ui.txt", "ui"}});
  fs::create_directories(Install() / "locked");
  // The grant comes before the folders are locked, as it would open them again. It lets the child
  // reach the archive and the log, so that the only thing left to fail is the extraction folder.
  hv::test::GrantToUnprivileged(dir.path());
  struct Case {
    const char* extract;
    std::string logLine;
  } cases[] = {
      {"interface", "[ERROR] failed to prepare option extraction path client=salvation path=" +
                        (Install() / "interface").string() + "\n"},
      {"locked", "[ERROR] failed to apply option archive: opt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extract);
    WriteFile("launcher.log", "");
    plan.options["opt"] = {"opt", "options/ui.zip", c.extract};
    // Repeated for each case, because the install folder is made writable again after the child
    // has ended. When the test does not run as root the chown has no effect, and mode 0555 alone
    // keeps the owner from writing.
    for (const fs::path& folder : {Install(), Install() / "locked"}) {
      ::chown(folder.c_str(), 0, 0);
      ::chmod(folder.c_str(), 0555);
    }
    // The error key is read inside the child, since the fork gives it its own copy of the updater
    // and the parent's stays unchanged. Exit code 1 means the option was applied, 2 that another
    // key was set; 98 and 99 come from the helper itself. The log is a file, so the parent can
    // check it afterwards.
    int rc = hv::test::RunAsUnprivileged([&] {
      if (hv::ApplyOptionArchive(plan, updater, "opt", fonts)) return 1;
      return updater.ErrorKey() == "error_folder_not_writable" ? 0 : 2;
    });
    ::chmod(Install().c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(Install() / "interface"));
    EXPECT_FALSE(fs::exists(Install() / "locked" / "ui.txt"));
    EXPECT_NE(LogMessages().find(c.logLine), std::string::npos) << LogMessages();
  }
}

TEST_F(ClientOptionsTest, FontsFromAnOptionAreInstalledOnce) {
  const std::string font = "TTF-bytes-of-a-font";
  // All three files are unpacked, but only the first is a font to install: the ending is compared
  // without regard to case, and it must be the last one, which rules out notes.ttf.txt.
  MakeZip(Install() / "options/fonts.zip", {{"fonts/Sub/MyFont.TTF", font},
                                             {"fonts/Other.otf", "otf"},
                                             {"fonts/notes.ttf.txt", "txt"}});
  plan.options["fonts"] = {"fonts", "options/fonts.zip", "system"};
  const fs::path extracted = Install() / "system" / "fonts" / "Sub" / "MyFont.TTF";
  // The per-user folder is flat: the font keeps its file name and loses the folder "Sub" it had in
  // the archive.
  const fs::path installed = dir.path() / "data" / "fonts" / "MyFont.TTF";

  ASSERT_TRUE(hv::ApplyOptionArchive(plan, updater, "fonts", fonts)) << LogMessages();
  EXPECT_EQ(ReadFile(installed), font);
  std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] installing extracted TrueType font option=fonts path=" + extracted.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] copied font to per-user fonts directory: " + installed.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] installed font resource from " + installed.string() + " addedFonts=1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Other.otf"), std::string::npos);
  EXPECT_EQ(log.find("notes.ttf.txt"), std::string::npos);
  // The registry name is the file name without its extension plus the type, whatever folder the
  // font lies in.
  EXPECT_EQ(hv::FontRegistryValueName(extracted.string()), "MyFont (TrueType)");

  // Applying again copies nothing and loads nothing.
  WriteFile("launcher.log", "");
  ASSERT_TRUE(hv::ApplyOptionArchive(plan, updater, "fonts", fonts));
  log = LogMessages();
  EXPECT_NE(log.find("[INFO] per-user font already up to date: " + installed.string() + "\n"), std::string::npos);
  EXPECT_EQ(log.find("copied font"), std::string::npos);
  EXPECT_EQ(log.find("installed font resource"), std::string::npos);

  // A changed font is copied and loaded again.
  MakeZip(Install() / "options/fonts.zip", {{"fonts/Sub/MyFont.TTF", font + " v2"}});
  WriteFile("launcher.log", "");
  ASSERT_TRUE(hv::ApplyOptionArchive(plan, updater, "fonts", fonts));
  EXPECT_EQ(ReadFile(installed), font + " v2");
  log = LogMessages();
  // The log was emptied before this run, so one match each means one copy and one load for the
  // changed content.
  EXPECT_EQ(Count(log, "copied font to per-user fonts directory"), 1u);
  EXPECT_EQ(Count(log, "installed font resource from"), 1u);

  // A font that cannot be installed does not fail the option.
  WriteFile(dir.path() / "blocker", "a file where the data folder should be");
  WriteFile("launcher.log", "");
  // A data folder that is really a file makes creating its "fonts" subfolder fail. The archive
  // itself was unpacked, so the option still counts as applied and the font problem is only a
  // warning.
  ASSERT_TRUE(hv::ApplyOptionArchive(plan, updater, "fonts", {(dir.path() / "blocker").string(), ""}));
  log = LogMessages();
  EXPECT_NE(log.find("[WARN] one or more extracted fonts failed to install for option: fonts\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] option applied successfully: fonts\n"), std::string::npos);
}

// Apply jobs and updater runs install fonts from several threads: one content is still
// loaded into the session only once.
TEST_F(ClientOptionsTest, ConcurrentInstallsLoadAFontOnce) {
  WriteFile(dir.path() / "in" / "Shared.ttf", "shared font");
  // The same content is already in the per-user folder, so no thread has to copy it. What remains
  // to race for is the load, which must happen although the file is up to date.
  WriteFile(dir.path() / "data" / "fonts" / "Shared.ttf", "shared font");
  const std::string font = (dir.path() / "in" / "Shared.ttf").string();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (hv::InstallFontForUser(font, fonts)) ++succeeded;
    });
  }
  // Joined before the log is read, so that the counts cover all four installs.
  for (std::thread& t : threads) t.join();
  // The three threads that find the font already loaded must report success too.
  EXPECT_EQ(succeeded.load(), 4);
  const std::string log = LogMessages();
  EXPECT_EQ(Count(log, "[INFO] installed font resource from "), 1u) << log;
  EXPECT_EQ(Count(log, "[INFO] per-user font already up to date: "), 4u);
}

TEST_F(ClientOptionsTest, FontInstallCases) {
  // Lies two folders down and differs in content from the font to be installed: the system folder
  // is searched in depth, and the file name alone decides that the font is already there.
  WriteFile(dir.path() / "sysfonts" / "truetype" / "vendor" / "Known.ttf", "system copy");
  WriteFile(dir.path() / "in" / "Known.ttf", "ours");
  WriteFile(dir.path() / "in" / "Face.otf", "otf");
  // A source with nothing wrong with it, so that its two cases can fail only because of the
  // folders they are given.
  WriteFile(dir.path() / "in" / "Plain.ttf", "plain");
  WriteFile(dir.path() / "blocker", "a file where the data folder should be");
  const std::string in = (dir.path() / "in").string();

  // A folder given as the source counts as missing. A font of another type, or one the system
  // already has, is a success with nothing installed.
  struct Case {
    std::string path;
    hv::FontFolders folders;
    bool ok;
    std::string logLine;
  } cases[] = {
      {in + "/Missing.ttf", fonts, false, "[ERROR] font install source missing: " + in + "/Missing.ttf"},
      {in, fonts, false, "[ERROR] font install source missing: " + in},
      {in + "/Face.otf", fonts, true, "[INFO] skipping non-ttf font install candidate: " + in + "/Face.otf"},
      {in + "/Known.ttf", fonts, true, "[INFO] font already installed in system fonts directory: Known.ttf"},
      {in + "/Plain.ttf", {"", fonts.systemFontsFolder}, false, "[ERROR] failed to resolve LOCALAPPDATA for font install"},
      {in + "/Plain.ttf", {(dir.path() / "blocker").string(), ""}, false,
       "[ERROR] failed to create per-user font directory: " + (dir.path() / "blocker" / "fonts").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WriteFile("launcher.log", "");
    EXPECT_EQ(hv::InstallFontForUser(c.path, c.folders), c.ok);
    EXPECT_NE(LogMessages().find(c.logLine + "\n"), std::string::npos) << LogMessages();
    // No case gets as far as creating the per-user folder, including the two that succeed.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "fonts"));
  }
}

// The name's ending decides, not the path's extension: std::filesystem sees no extension in
// ".ttf", yet that file must be found. A folder with a fitting name is not a font, and neither a
// linked file nor the contents of a linked folder are listed.
TEST_F(ClientOptionsTest, FindTtfFilesWalksWithoutFollowingLinks) {
  const fs::path root = dir.path() / "walk";
  WriteFile(root / "a.ttf", "a");
  WriteFile(root / "deep" / "er" / "B.TtF", "b");
  WriteFile(root / ".ttf", "named only by its extension");
  WriteFile(root / "c.ttf.bak", "c");
  WriteFile(root / "d.otf", "d");
  fs::create_directories(root / "folder.ttf");
  WriteFile(dir.path() / "elsewhere" / "linked.ttf", "e");
  fs::create_symlink(dir.path() / "elsewhere" / "linked.ttf", root / "link.ttf");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linkdir");

  // The trailing "/./" must not show in the results, which are compared with paths built from the
  // plain root.
  std::vector<std::string> found = hv::FindTtfFiles(root.string() + "/./");
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(root / ".ttf").string(), (root / "a.ttf").string(),
                                             (root / "deep/er/B.TtF").string()}));
  // A root that is a file, or does not exist, gives an empty list and no exception.
  EXPECT_TRUE(hv::FindTtfFiles((root / "a.ttf").string()).empty());
  EXPECT_TRUE(hv::FindTtfFiles((root / "missing").string()).empty());

  // Follows the same rule as the walk: a link to a regular file does not count as one. An empty
  // folder or an empty name is answered with false.
  EXPECT_TRUE(hv::IsRegularFileIn(root.string(), "a.ttf"));
  EXPECT_FALSE(hv::IsRegularFileIn(root.string(), "link.ttf"));
  EXPECT_FALSE(hv::IsRegularFileIn(root.string(), "folder.ttf"));
  EXPECT_FALSE(hv::IsRegularFileIn("", "a.ttf"));
  EXPECT_FALSE(hv::IsRegularFileIn(root.string(), ""));
}

}  // namespace
