#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "net/patch_layout.h"
#include "update/manifest.h"

namespace hv {
namespace {

using test::ScopedWorkDir;

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::istringstream in(test::LogMessages());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kErrorPrefix = "[ERROR] failed to parse manifest: ";

bool IsParseError(const std::string& line) {
  return line.rfind(kErrorPrefix, 0) == 0 && line.size() > std::string(kErrorPrefix).size();
}

std::string File(const std::string& path, const std::string& extra = "") {
  return R"({"path": ")" + path + R"(", "size": 10, "sha256": "ab")" + extra + "}";
}

TEST(ParseManifest, FullDocument) {
  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({
    "manifest_version": "2024.05.1",
    "run_path": "system/game.exe",
    "options": {
      "hd": {"source": "options/hd.zip", "extract": "system"},
      "classic_ui": {"source": "options/ui.zip"},
      "broken": 5
    },
    "client_settings": {
      "classic": [
        {"id": "texture", "type": "choice", "label_key": "setting_texture", "default_value": "hd",
         "choices": [{"value": "hd", "label_key": "hd_label", "option": "hd"}, 7, {"value": "low"}]},
        {"id": "lang", "type": "language", "follow_launcher": true,
         "launcher_language_map": {"en": "1", "es": 2, "ru": "3"}},
        {"id": "ui", "type": "checkbox", "default_bool": true, "skip_if_unchecked": true,
         "enabled_option": "classic_ui", "disabled_option": "hd"}
      ],
      "salvation": [{"id": "fps", "type": "checkbox"}]
    },
    "files": [
      {"path": "system/game.exe", "size": 5000000000, "sha256": "aa", "compressed_size": 4294967296,
       "compressed_sha256": "cc", "remote_path": "packed/game.exe.gz", "skip_if_exists": false, "mtime": 1715000000.5},
      {"path": "user.ini", "size": 3, "sha256": "bb", "skip_if_exists": true},
      {"path": "old.dll", "size": 0, "sha256": "", "action": "delete"}
    ]
  })");

  EXPECT_EQ(m.manifest_version, "2024.05.1");
  EXPECT_EQ(m.run_path, "system/game.exe");

  ASSERT_EQ(m.options.size(), 2u);
  EXPECT_EQ(m.options["hd"].name, "hd");
  EXPECT_EQ(m.options["hd"].source, "options/hd.zip");
  EXPECT_EQ(m.options["hd"].extract, "system");
  EXPECT_EQ(m.options["classic_ui"].extract, "");

  const auto& classic = m.ClientSettingsFor("classic");
  ASSERT_EQ(classic.size(), 3u);
  EXPECT_EQ(classic[0].label_key, "setting_texture");
  EXPECT_EQ(classic[0].default_value, "hd");
  ASSERT_EQ(classic[0].choices.size(), 2u);
  EXPECT_EQ(classic[0].choices[0].option, "hd");
  EXPECT_EQ(classic[0].choices[1].value, "low");
  EXPECT_EQ(classic[0].choices[1].label_key, "");
  EXPECT_TRUE(classic[1].follow_launcher);
  EXPECT_EQ(classic[1].launcher_language_map, (std::map<std::string, std::string>{{"en", "1"}, {"ru", "3"}}));
  EXPECT_TRUE(classic[2].default_bool);
  EXPECT_TRUE(classic[2].skip_if_unchecked);
  EXPECT_EQ(classic[2].enabled_option, "classic_ui");
  EXPECT_EQ(classic[2].disabled_option, "hd");
  EXPECT_EQ(m.ClientSettingsFor("salvation").size(), 1u);
  EXPECT_TRUE(m.ClientSettingsFor("interlude").empty());

  ASSERT_EQ(m.files.size(), 3u);
  const ManifestFile& exe = m.files[0];
  EXPECT_EQ(exe.size, 5000000000u);
  EXPECT_EQ(exe.compressed_size, 4294967296);  // beyond 32 bits
  EXPECT_TRUE(exe.IsCompressed());
  EXPECT_EQ(exe.TransferSize(), 4294967296u);
  EXPECT_EQ(exe.ServerPath(), "packed/game.exe.gz");
  EXPECT_DOUBLE_EQ(exe.mtime, 1715000000.5);
  EXPECT_TRUE(m.files[1].skip_if_exists);
  EXPECT_EQ(m.files[1].ServerPath(), "files/user.ini");
  EXPECT_EQ(m.files[2].action, "delete");
  EXPECT_TRUE(m.files[2].IsDelete());

  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[INFO] manifest version=2024.05.1",
                            "[INFO] manifest parsed: run_path=system/game.exe",
                            "[INFO] manifest option count: 2",
                            "[INFO] manifest client settings count: 2",
                            "[INFO] manifest file count: 3",
                        }));
}

TEST(ParseManifest, EmptyObjectAndMissingFilesArray) {
  struct Case {
    const char* text;
    std::vector<std::string> log;
  } cases[] = {
      {"{}", {"[INFO] manifest parsed: run_path=", "[WARN] manifest has no files array"}},
      {R"({"files": {"path": "a"}, "options": [], "client_settings": "x"})",
       {"[INFO] manifest parsed: run_path=", "[WARN] manifest has no files array"}},
      {R"({"manifest_version": "", "files": [], "options": {}, "client_settings": {}})",
       {"[INFO] manifest parsed: run_path=", "[INFO] manifest option count: 0",
        "[INFO] manifest client settings count: 0", "[INFO] manifest file count: 0"}},
  };
  for (const Case& c : cases) {
    ScopedWorkDir dir;
    Manifest m = ParseManifest(c.text);
    EXPECT_TRUE(m.files.empty() && m.options.empty() && m.client_settings.empty()) << c.text;
    EXPECT_EQ(m.run_path, "") << c.text;
    EXPECT_EQ(LogLines(), c.log) << c.text;
  }
}

TEST(ParseManifest, FileDefaults) {
  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({"files": [
    {"path": "a.bin", "size": 10.9, "sha256": "ab"},
    {"path": "b.bin", "size": 10, "sha256": "ab", "compressed_size": 7},
    {"path": "c.bin", "size": 10, "sha256": "ab", "compressed_size": 7, "compressed_sha256": ""},
    {"path": "d.bin", "size": 18446744073709551615, "sha256": "ab", "action": "delete"}
  ]})");
  ASSERT_EQ(m.files.size(), 4u);
  const ManifestFile& a = m.files[0];
  EXPECT_EQ(a.size, 10u);  // truncated
  EXPECT_EQ(a.compressed_size, 0);
  EXPECT_EQ(a.compressed_sha256, "");
  EXPECT_EQ(a.remote_path, "");
  EXPECT_EQ(a.action, "update");
  EXPECT_FALSE(a.skip_if_exists);
  EXPECT_EQ(a.mtime, 0.0);
  // A compressed size without a compressed digest is still a plain transfer.
  for (const ManifestFile& f : {m.files[1], m.files[2]}) {
    EXPECT_FALSE(f.IsCompressed()) << f.path;
    EXPECT_EQ(f.TransferSize(), 10u) << f.path;
  }
  EXPECT_EQ(m.files[3].size, 18446744073709551615u);
  EXPECT_EQ(m.files[3].action, "delete");
}

TEST(ParseManifest, PathsOutsideTheInstallAreLeftOut) {
  const std::vector<std::string> refused = {
      "../escape.dll", "data/../../escape.dll", "data\\\\..\\\\x", "data/..", "..",
      "/etc/passwd",   "\\\\server\\\\share",  "C:/Windows/x.dll", "c:relative", "data/file:stream",
      // Control bytes (JSON escapes here): refused with a line that shows them escaped.
      "a\\u0000b", "data/\\u001b[2Jx.bin", "line\\nbreak", "del\x7f", ".", "", "./",
  };
  const std::vector<std::string> kept = {"data/..hidden", "data/file..", "...", "data/./x", "a\\\\b.txt",
                                         "./extra.bin", "a//b"};
  std::string files;
  for (const auto& p : refused) files += (files.empty() ? "" : ",") + File(p);
  for (const auto& p : kept) files += "," + File(p);

  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({"files": [)" + files + "]}");
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"data/..hidden", "data/file..", "...", "data/./x", "a\\b.txt",
                                              "./extra.bin", "a//b"}));
  const std::string prefix = "[WARN] manifest file left out, its path has control characters: ";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"[INFO] manifest parsed: run_path=", prefix + "a\\x00b",
                                                  prefix + "data/\\x1b[2Jx.bin", prefix + "line\\x0abreak",
                                                  prefix + "del\\x7f", "[INFO] manifest file count: 7"}));
}

TEST(ParseManifest, ErrorKeepsWhatWasReadBefore) {
  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({
    "manifest_version": "7", "run_path": "game.exe",
    "options": {"hd": {"source": "hd.zip"}},
    "client_settings": {"classic": [{"id": "a", "type": "checkbox"}]},
    "files": [)" + File("one.bin") + "," + File("two.bin") +
                             R"(, {"path": "three.bin", "size": 1}, )" + File("four.bin") + "]}");
  EXPECT_EQ(m.manifest_version, "7");
  EXPECT_EQ(m.run_path, "game.exe");
  EXPECT_EQ(m.options.size(), 1u);
  EXPECT_EQ(m.ClientSettingsFor("classic").size(), 1u);
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[1].path, "two.bin");

  std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "[INFO] manifest version=7");
  EXPECT_EQ(log[1], "[INFO] manifest parsed: run_path=game.exe");
  EXPECT_EQ(log[2], "[INFO] manifest option count: 1");
  EXPECT_EQ(log[3], "[INFO] manifest client settings count: 1");
  EXPECT_TRUE(IsParseError(log[4])) << log[4];
}

// Strict typing: a value of the wrong type is an error, never a default or a conversion.
TEST(ParseManifest, TypeErrorsEndTheParse) {
  struct Case {
    std::string text;
    std::size_t filesBefore;  // files read before the error
    std::size_t linesBefore;  // log lines before the error line
  } cases[] = {
      {R"({"files": [)" + File("a", R"(, "skip_if_exists": "yes")") + "]}", 0, 1},
      {R"({"files": [)" + File("a", R"(, "skip_if_exists": 1)") + "]}", 0, 1},
      {R"({"files": [{"path": "a", "size": "10", "sha256": "ab"}]})", 0, 1},
      {R"({"files": [{"path": "a", "size": true, "sha256": "ab"}]})", 0, 1},
      {R"({"files": [{"path": "a", "size": null, "sha256": "ab"}]})", 0, 1},
      {R"({"files": [{"path": 5, "size": 10, "sha256": "ab"}]})", 0, 1},
      {R"({"files": [{"size": 10, "sha256": "ab"}]})", 0, 1},
      {R"({"files": [{"path": "old.dll", "size": 0, "action": "delete"}]})", 0, 1},  // delete still needs sha256
      {R"({"files": [)" + File("a") + "," + File("b", R"(, "compressed_size": "7")") + "]}", 1, 1},
      {R"({"files": [)" + File("a", R"(, "compressed_sha256": 7)") + "]}", 0, 1},
      {R"({"files": [)" + File("a", R"(, "mtime": false)") + "]}", 0, 1},
      {R"({"files": [)" + File("a", R"(, "action": ["delete"])") + "]}", 0, 1},
      {R"({"files": [)" + File("a", R"(, "remote_path": {})") + "]}", 0, 1},
      {R"({"files": [)" + File("a") + R"(, "b.bin"]})", 1, 1},
      {R"({"options": {"hd": {"source": 1}}, "files": []})", 0, 1},
      {R"({"client_settings": {"c": [{"id": "a", "type": "b", "default_bool": "true"}]}})", 0, 1},
      {R"({"client_settings": {"c": [{"id": 5, "type": "b"}]}})", 0, 1},
      {R"({"client_settings": {"c": [{"id": "a", "type": "b", "choices": [{"value": 1}]}]}})", 0, 1},
      {R"({"run_path": 5})", 0, 0},
      {R"({"run_path": "x", "manifest_version": 1})", 0, 0},
      {"[]", 0, 0},
      {R"("text")", 0, 0},
      {"not json", 0, 0},
      {"{\"files\": [", 0, 0},
      {"// comment\n{}", 0, 0},
      {"{\"run_path\": \"\xff\"}", 0, 0},  // not UTF-8
  };
  for (const Case& c : cases) {
    ScopedWorkDir dir;
    Manifest m = ParseManifest(c.text);
    EXPECT_EQ(m.files.size(), c.filesBefore) << c.text;
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(log.size(), c.linesBefore + 1) << c.text;
    EXPECT_TRUE(IsParseError(log.back())) << c.text << " -> " << log.back();
  }
}

TEST(ParseManifest, ClientSettingsKeepOnlyUsableDefinitions) {
  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({"client_settings": {
    "classic": [{"id": "a"}, {"type": "checkbox"}, {"id": "", "type": "checkbox"}],
    "interlude": [5, "x", {"id": "keep", "type": "checkbox", "launcher_language_map": ["en"], "choices": {"v": 1}}],
    "salvation": {"id": "a", "type": "b"},
    "empty": []
  }})");
  EXPECT_EQ(m.client_settings.size(), 1u);
  EXPECT_TRUE(m.ClientSettingsFor("classic").empty());
  ASSERT_EQ(m.ClientSettingsFor("interlude").size(), 1u);
  const ClientSettingDef& def = m.ClientSettingsFor("interlude")[0];
  EXPECT_EQ(def.id, "keep");
  EXPECT_TRUE(def.launcher_language_map.empty());
  EXPECT_TRUE(def.choices.empty());
  EXPECT_FALSE(def.default_bool);
  EXPECT_FALSE(def.skip_if_unchecked);
  EXPECT_EQ(def.enabled_option, "");
  EXPECT_EQ(LogLines()[1], "[INFO] manifest client settings count: 1");
}

TEST(ParseManifest, DuplicateOptionNamesGiveOneEntry) {
  ScopedWorkDir dir;
  Manifest m = ParseManifest(R"({"options": {"hd": {"source": "first.zip"}, "hd": {"source": "second.zip"}}})");
  ASSERT_EQ(m.options.size(), 1u);
  EXPECT_EQ(m.options.begin()->first, "hd");
  EXPECT_EQ(LogLines()[1], "[INFO] manifest option count: 1");
}

// Whether fetched text may serve as a manifest; the version ends up in file names.
TEST(CheckManifestText, OnlyJsonObjectsWithAPlainVersionToken) {
  struct Case {
    std::string text;
    ManifestText expected;
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {R"({"manifest_version": "2024.05.1-rc_2", "files": []})", ManifestText::Usable},
      {R"({"files": []})", ManifestText::Usable},                 // no version: no shortcut, nothing else
      {R"({"manifest_version": ""})", ManifestText::Usable},      // the same as none
      {"{\"manifest_version\": \"" + std::string(64, 'v') + "\"}", ManifestText::Usable},
      {"{\"manifest_version\": \"" + std::string(65, 'v') + "\"}", ManifestText::BadVersion},
      {R"({"manifest_version": "/../../x"})", ManifestText::BadVersion},
      {R"({"manifest_version": "v1\u0000.tmp"})", ManifestText::BadVersion},
      {R"({"manifest_version": "v1\\x"})", ManifestText::BadVersion},
      {R"({"manifest_version": "v 1"})", ManifestText::BadVersion},
      {R"({"manifest_version": "1+build"})", ManifestText::BadVersion},
      {R"({"manifest_version": "v\u00e9"})", ManifestText::BadVersion},
      {R"({"manifest_version": 7})", ManifestText::BadVersion},
      {"<html><body>502 Bad Gateway</body></html>", ManifestText::NotJson},
      {"", ManifestText::NotJson},
      {R"({"files": [)", ManifestText::NotJson},
      {deep, ManifestText::NotJson},
      {"[1, 2]", ManifestText::NotObject},
      {"\"text\"", ManifestText::NotObject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckManifestText(c.text), c.expected) << c.text.substr(0, 80);
  }
}

TEST(ParseManifest, AVersionThatIsNoTokenIsDropped) {
  ScopedWorkDir dir;
  const Manifest m = ParseManifest(R"({"manifest_version": "../../x", "run_path": "game.exe", "files": []})");
  EXPECT_EQ(m.manifest_version, "");
  EXPECT_EQ(m.run_path, "game.exe");
}

TEST(PatchLayout, ServerPathsArePercentEncodedPerSegment) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"files/data/a.pak", "http://m/classic/files/data/a.pak?v=v1"},
      {"files/System Files/\xC3\x9Cn #1.dat", "http://m/classic/files/System%20Files/%C3%9Cn%20%231.dat?v=v1"},
      {"files/data/100% done?.txt", "http://m/classic/files/data/100%25%20done%3F.txt?v=v1"},
      {"files\\data\\win.dll", "http://m/classic/files/data/win.dll?v=v1"},
      {"/files/a+b&c=d;e~f_g-h.txt", "http://m/classic/files/a%2Bb%26c%3Dd%3Be~f_g-h.txt?v=v1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientFileUrl("http://m", "classic", c.path, false, "v1"), c.url) << c.path;
  }
  EXPECT_EQ(ClientFileUrl("http://m", "classic", "files/x y", true, ""), "http://m/classic/files/x%20y.gz");
  EXPECT_EQ(ManifestSignatureUrl("http://m", "classic", 42), "http://m/classic/manifest.json.sig?probe=42");
}

}  // namespace
}  // namespace hv
