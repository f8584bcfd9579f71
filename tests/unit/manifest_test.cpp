/*
 * Checks that ParseManifest turns a patch server's JSON text into a Manifest or refuses it as a
 * whole with a reason and a detail, and that the URL builders encode what the server is asked for.
 * Small text builders assemble the JSON, so a case spells out just the member it is about, and one
 * parse helper serves the cases that must succeed. Accepted manifests are compared field by field;
 * the refusal table also holds near misses that must still be accepted. Parsing and logging are
 * separate steps: a test that reads the log needs its own working directory first, then calls
 * LogManifestParsed itself.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "net/patch_layout.h"
#include "update/manifest/manifest.h"

namespace hv {
namespace {

using test::ScopedWorkDir;

// Splits what test::LogMessages returns, which is the log text without time stamps, so that an
// expected log can be written as a plain list. It reads launcher.log in the current directory, so
// a ScopedWorkDir has to be alive before anything is logged. An empty log gives an empty vector,
// not one empty line.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::istringstream in(test::LogMessages());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kSha(64, 'a');
// 64 characters like kSha, but the last one is an upper-case C, so a parser that kept the digest
// as written would fail the comparisons with the lower-case form.
const std::string kOtherSha = std::string(63, 'b') + "C";

// Builds one valid entry of size 10. `path` goes into the JSON unescaped, so a backslash in it has
// to be written for both C++ and JSON: "data\\\\d.bin" here is data\\d.bin in the text and
// data\d.bin once parsed. `extra` must bring its own leading comma; as it comes last and the last
// of repeated members counts, it can also override `size`.
std::string File(const std::string& path, const std::string& extra = "") {
  return R"({"path": ")" + path + R"(", "size": 10, "sha256": ")" + kSha + "\"" + extra + "}";
}
// Wraps ready-made entries in a top-level object. The entries are joined as they are, so a case
// can pass "[]" or a bare string to get an entry of the wrong shape. `rest` lands after the closed
// array and, like `extra`, starts with a comma.
std::string Files(const std::vector<std::string>& entries, const std::string& rest = "") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"files": [)" + list + "]" + rest + "}";
}

// A path of `bytes` bytes in segments of at most 200.
std::string LongPath(std::size_t bytes) {
  // The slash before each later segment is taken out of what is left, so the length comes out
  // exact: for 4096 bytes, one segment of 200 and nineteen of 201 with their slash make 4019, and
  // the last adds a slash and 76 letters. The 4096 and 4097 limit cases depend on this.
  std::string path;
  while (path.size() < bytes) path += (path.empty() ? "" : "/") + std::string(std::min<std::size_t>(200, bytes - path.size() - (path.empty() ? 0 : 1)), 'n');
  return path;
}

// For texts that must parse. EXPECT is used because ASSERT cannot return from a function with a
// result; a refusal is reported with its reason, and the caller gets an empty Manifest. Callers
// therefore assert the element count before they index into a list.
Manifest Parse(const std::string& text) {
  ManifestRefusal why;
  std::optional<Manifest> m = ParseManifest(text, &why);
  EXPECT_TRUE(m.has_value()) << text.substr(0, 200) << " -> " << why.reason << why.detail;
  return m ? std::move(*m) : Manifest{};
}

TEST(ParseManifest, FullDocument) {
  // Gives the test an empty directory, so the later check that parsing wrote no log line is not
  // upset by an earlier test's file.
  ScopedWorkDir dir;
  // Valid and unusable parts are mixed on purpose. The option "broken", the choice 7 and the
  // language value 2 are each dropped without refusing the manifest, and the unknown future
  // members, one of them with its own `files`, are skipped. Sizes above 4294967295 show that 64
  // bits are kept.
  Manifest m = Parse(R"({
    "manifest_version": "2024.05.1",
    "run_path": "./system//game.exe",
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
    "future_member": {"files": [1, 2, {"nested": [true]}]},
    "files": [
      {"path": "system/game.exe", "size": 5000000000, "sha256": ")" + kOtherSha + R"(", "compressed_size": 4294967296,
       "compressed_sha256": ")" + kOtherSha + R"(", "remote_path": "packed//game.exe.gz", "skip_if_exists": false,
       "mtime": 1715000000.5, "future": {"x": 1}},
      {"path": "user.ini", "size": 3, "sha256": ")" + kSha + R"(", "skip_if_exists": true},
      {"path": "old.dll", "size": 0, "sha256": "", "action": "delete"}
    ]
  })");

  EXPECT_EQ(m.manifest_version, "2024.05.1");
  // The run path was written as ./system//game.exe and is normalised before it is matched with a
  // listed file.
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
  // Two of three: the bare 7 is not an object and is left out, while the choice without a label or
  // option stays with empty strings.
  ASSERT_EQ(classic[0].choices.size(), 2u);
  EXPECT_EQ(classic[0].choices[0].option, "hd");
  EXPECT_EQ(classic[0].choices[1].value, "low");
  EXPECT_EQ(classic[0].choices[1].label_key, "");
  EXPECT_TRUE(classic[1].follow_launcher);
  // "es" is missing because its value is the number 2 and not a string; its neighbours are kept.
  EXPECT_EQ(classic[1].launcher_language_map, (std::map<std::string, std::string>{{"en", "1"}, {"ru", "3"}}));
  EXPECT_TRUE(classic[2].default_bool);
  EXPECT_TRUE(classic[2].skip_if_unchecked);
  EXPECT_EQ(classic[2].enabled_option, "classic_ui");
  EXPECT_EQ(classic[2].disabled_option, "hd");
  EXPECT_EQ(m.ClientSettingsFor("salvation").size(), 1u);
  // A client the manifest does not mention yields an empty list, so callers need no check
  // beforehand.
  EXPECT_TRUE(m.ClientSettingsFor("interlude").empty());

  ASSERT_EQ(m.files.size(), 3u);
  const ManifestFile& exe = m.files[0];
  EXPECT_EQ(exe.size, 5000000000u);
  EXPECT_EQ(exe.compressed_size, 4294967296);  // beyond 32 bits
  EXPECT_TRUE(exe.IsCompressed());
  // With a compressed digest present, the bytes to fetch are the compressed size, 4294967296, and
  // not the 5000000000 of the unpacked file.
  EXPECT_EQ(exe.TransferSize(), 4294967296u);
  EXPECT_EQ(exe.ServerPath(), "packed/game.exe.gz");
  EXPECT_EQ(exe.sha256.Hex(), std::string(63, 'b') + "c") << "digests are kept in lower case";
  EXPECT_EQ(exe.compressed_sha256.Hex(), std::string(63, 'b') + "c");
  EXPECT_DOUBLE_EQ(exe.mtime, 1715000000.5);
  EXPECT_TRUE(m.files[1].skip_if_exists);
  // Without a remote_path the server path is "files/" plus the entry's path; with one, as in the
  // first entry, the normalised remote path is used with no prefix.
  EXPECT_EQ(m.files[1].ServerPath(), "files/user.ini");
  EXPECT_TRUE(m.files[2].IsDelete());

  EXPECT_TRUE(LogLines().empty()) << "parsing itself writes nothing";
  LogManifestParsed(m);
  // The client settings count is the number of clients, classic and salvation, and not of their
  // four definitions. The option count is taken after the unusable one was dropped.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[INFO] manifest version=2024.05.1",
                            "[INFO] manifest parsed: run_path=system/game.exe",
                            "[INFO] manifest option count: 2",
                            "[INFO] manifest client settings count: 2",
                            "[INFO] manifest file count: 3",
                        }));
}

// A manifest without a files array is accepted and merely warned about, and the count lines are
// then left out. An empty array is different: it logs a count of 0 for all three parts. A wrong
// type for `options` or `client_settings` as a whole reads as empty here, unlike a wrong type
// inside them, which refuses the manifest. An empty version logs no version line, just like an
// absent one.
TEST(ParseManifest, EmptyObjectAndMissingFilesArray) {
  struct Case {
    const char* text;
    std::vector<std::string> log;
  } cases[] = {
      {"{}", {"[INFO] manifest parsed: run_path=", "[WARN] manifest has no files array"}},
      {R"({"files": {"path": "a"}, "options": [], "client_settings": "x"})",
       {"[INFO] manifest parsed: run_path=", "[WARN] manifest has no files array"}},
      {R"({"files": 5})", {"[INFO] manifest parsed: run_path=", "[WARN] manifest has no files array"}},
      {R"({"manifest_version": "", "files": [], "options": {}, "client_settings": {}})",
       {"[INFO] manifest parsed: run_path=", "[INFO] manifest option count: 0",
        "[INFO] manifest client settings count: 0", "[INFO] manifest file count: 0"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, or the lines of the case before would still be in the log
    // that is compared.
    ScopedWorkDir dir;
    Manifest m = Parse(c.text);
    EXPECT_TRUE(m.files.empty() && m.options.empty() && m.client_settings.empty()) << c.text;
    EXPECT_EQ(m.run_path, "") << c.text;
    LogManifestParsed(m);
    EXPECT_EQ(LogLines(), c.log) << c.text;
  }
}

// The entries differ in one respect each: nothing optional, a compressed size alone, the same with
// an empty digest, and a delete with the largest size allowed.
TEST(ParseManifest, FileDefaults) {
  Manifest m = Parse(Files({
      File("a.bin"),
      File("b.bin", R"(, "compressed_size": 7)"),
      File("c.bin", R"(, "compressed_size": 7, "compressed_sha256": "")"),
      R"({"path": "d.bin", "size": 9007199254740992, "sha256": ")" + kSha + R"(", "action": "delete"})",
  }));
  ASSERT_EQ(m.files.size(), 4u);
  const ManifestFile& a = m.files[0];
  EXPECT_EQ(a.compressed_size, 0);
  EXPECT_TRUE(a.compressed_sha256.empty());
  EXPECT_EQ(a.remote_path, "");
  EXPECT_FALSE(a.IsDelete());
  EXPECT_FALSE(a.skip_if_exists);
  EXPECT_EQ(a.mtime, 0.0);
  // A compressed size without a compressed digest is still a plain transfer.
  for (const ManifestFile& f : {m.files[1], m.files[2]}) {
    // It is the compressed digest that decides. An empty string for it counts as absent, so the 7
    // is ignored and the transfer is the full 10 bytes.
    EXPECT_FALSE(f.IsCompressed()) << f.path;
    EXPECT_EQ(f.TransferSize(), 10u) << f.path;
  }
  EXPECT_EQ(m.files[3].size, 9007199254740992u);  // 2^53 is still a size
  EXPECT_TRUE(m.files[3].IsDelete());
}

// Digests are held as bytes: every value survives the round trip (the all-zero digest is
// one, not "none"), and comparing with a text compares the lower-case form.
TEST(Sha256Digest, HoldsEveryDigestAndComparesWithItsText) {
  const std::string zeros(64, '0');
  // 22 characters and 42 more make the 64 a digest needs, with both cases of letters in it.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  struct Case {
    std::string hex;
    bool valid;
    std::string lower;
  } cases[] = {
      {zeros, true, zeros},
      {std::string(64, 'f'), true, std::string(64, 'f')},
      {mixed, true, "0123456789abcdefabcdef" + std::string(42, 'f')},
      {"", false, ""},
      {std::string(63, 'a'), false, ""},
      {std::string(65, 'a'), false, ""},
      {std::string(63, 'a') + "g", false, ""},
      {std::string(62, 'a') + " a", false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Sha256Digest> d = Sha256Digest::FromHex(c.hex);
    ASSERT_EQ(d.has_value(), c.valid) << c.hex;
    // There is no value to look into for a refused text. The texts with "g" and with a space have
    // the full 64 characters, so length alone does not decide.
    if (!d) continue;
    EXPECT_FALSE(d->empty()) << c.hex;
    EXPECT_EQ(d->Hex(), c.lower) << c.hex;
    EXPECT_TRUE(*d == c.lower) << c.hex;
    // The digest's lower-case text is compared with the other text unchanged: the mixed-case input
    // parses to this digest yet does not equal it, while the all-zero one equals its own spelling.
    EXPECT_EQ(*d == c.hex, c.hex == c.lower) << "a text compares as written: " << c.hex;
    EXPECT_NE(*d, Sha256Digest()) << c.hex;
  }
  // "No digest" is a state of its own, shown as an empty text. It must stay apart from 64 zeros,
  // which are a real value.
  const Sha256Digest none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Hex(), "");
  EXPECT_TRUE(none == std::string_view());
  EXPECT_FALSE(none == zeros);
  EXPECT_NE(*Sha256Digest::FromHex(zeros), *Sha256Digest::FromHex(std::string(63, '0') + "1"));
}

// Every spelling of one path is stored as the one SafeRelativePath gives, the run path too,
// so that the launcher and the publisher mean the same file.
TEST(ParseManifest, PathsAreStoredNormalised) {
  // A backslash becomes a slash, and empty and "." segments disappear. "..hidden" stays, since two
  // dots mean the parent folder only when they are the whole segment. The run path has to name a
  // listed file, so tools//./x passes only because both sides are compared in normalised form.
  const Manifest m = Parse(Files({File("./a.bin"), File("data//b.bin"), File("data/./c.bin"),
                                  File("data\\\\d.bin"), File("data/..hidden"), File("tools/x")},
                                 R"(, "run_path": "tools//./x")"));
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "data/b.bin", "data/c.bin", "data/d.bin", "data/..hidden",
                                              "tools/x"}));
  EXPECT_EQ(m.run_path, "tools/x");
}

// The rule for a usable manifest: any part that is wrong makes the whole text unusable, with
// the reason and the entry that showed it.
TEST(ParseManifest, RefusedAsAWhole) {
  // One text and its verdict. An empty reason means that the text must be accepted, which is how
  // the near misses stand next to the refusals they resemble.
  struct Case {
    std::string text;
    // Which reason is given depends on the order of the checks. For chunk_list_size the text "120"
    // is bad_entry for its type, -80 is bad_size for its sign, and 121 is bad_chunk_list. 67108920
    // divides by 40, as the accepted 120 and 4080 do, so it is the cap that refuses it.
    std::string reason;
    std::string detail;  // a substring of the detail
  };
  // Well-formed JSON nested 100 deep, so the refusal comes from the depth limit and not from the
  // syntax.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string del = R"(, "action": "delete")";
  // Duplicates and clashes ignore letter case, and a delete counts as a duplicate of any entry
  // with its path. A clash is reported at the nested entry wherever it stands: for x/y/z and X/Y
  // that is entry 0, with folder_entry=1. File "a" with a delete of "a/b" is allowed, but a delete
  // of "a" does not make room for a file "a/b". "a.txt" and "a-b/c" merely begin with the same
  // letter. A size written 10.0 is refused although it is whole, and 9007199254740993 is one above
  // the largest size accepted.
  const Case cases[] = {
      // Not a manifest at all.
      {"<html><body>502 Bad Gateway</body></html>", "not_json", "error="},
      {"", "not_json", ""},
      {R"({"files": [)", "not_json", ""},
      {"// comment\n{}", "not_json", ""},
      {"{\"run_path\": \"\xff\"}", "not_json", ""},  // not UTF-8
      {deep, "not_json", "nested"},
      {"[1, 2]", "not_object", ""},
      {"\"text\"", "not_object", ""},
      // Top-level members.
      {"{\"manifest_version\": \"" + std::string(65, 'v') + "\"}", "bad_version", ""},
      {R"({"manifest_version": "/../../x"})", "bad_version", ""},
      {R"({"manifest_version": "v1\u0000.tmp"})", "bad_version", ""},
      {R"({"manifest_version": "v 1"})", "bad_version", ""},
      {R"({"manifest_version": "v\u00e9"})", "bad_version", ""},
      {R"({"manifest_version": 7})", "bad_version", ""},
      {R"({"run_path": 5})", "bad_run_path", ""},
      {Files({File("game.exe")}, R"(, "run_path": "../evil.sh")"), "bad_run_path", "run_path=../evil.sh"},
      {Files({File("game.exe")}, R"(, "run_path": "/bin/sh")"), "bad_run_path", ""},
      {Files({File("game.exe")}, R"(, "run_path": "other.exe")"), "bad_run_path", ""},
      {Files({File("game.exe", del)}, R"(, "run_path": "game.exe")"), "bad_run_path", ""},
      {R"({"options": {"hd": {"source": 1}}, "files": []})", "bad_member", "member=options"},
      {R"({"client_settings": {"c": [{"id": "a", "type": "b", "default_bool": "true"}]}})", "bad_member",
       "member=client_settings"},
      {R"({"client_settings": {"c": [{"id": "a", "type": "b", "choices": [{"value": 1}]}]}})", "bad_member", ""},
      // An entry of the wrong shape, anywhere in the list: what came before it is no release.
      {Files({File("a"), File("b"), R"({"path": "c", "size": "5000", "sha256": ")" + kSha + "\"}", File("d", del)}),
       "bad_entry", "entry=2 path=c member=size"},
      {Files({R"({"path": "a", "size": true, "sha256": ")" + kSha + "\"}"}), "bad_entry", "member=size"},
      {Files({R"({"path": "a", "size": null, "sha256": ")" + kSha + "\"}"}), "bad_entry", "member=size"},
      {Files({R"({"path": 5, "size": 10, "sha256": ")" + kSha + "\"}"}), "bad_entry", "entry=0 member=path"},
      {Files({R"({"size": 10, "sha256": ")" + kSha + "\"}"}), "bad_entry", "member=path"},
      {Files({R"({"path": "old.dll", "size": 0, "action": "delete"})"}), "bad_entry", "member=sha256"},
      {Files({File("a", R"(, "skip_if_exists": "yes")")}), "bad_entry", "member=skip_if_exists"},
      {Files({File("a", R"(, "compressed_size": "7")")}), "bad_entry", "member=compressed_size"},
      {Files({File("a", R"(, "compressed_sha256": 7)")}), "bad_entry", "member=compressed_sha256"},
      {Files({File("a", R"(, "mtime": false)")}), "bad_entry", "member=mtime"},
      {Files({File("a", R"(, "action": ["delete"])")}), "bad_entry", "member=action"},
      {Files({File("a", R"(, "remote_path": {})")}), "bad_entry", "member=remote_path"},
      {Files({File("a"), "\"b.bin\""}), "bad_entry", "entry=1"},
      {Files({File("a"), "[]"}), "bad_entry", "entry=1"},
      // Paths that leave the install folder.
      {Files({File("../escape.dll")}), "unsafe_path", "entry=0 path=../escape.dll"},
      {Files({File("data/../../escape.dll")}), "unsafe_path", ""},
      {Files({File("/etc/passwd")}), "unsafe_path", ""},
      {Files({File("\\\\\\\\server\\\\share")}), "unsafe_path", ""},
      {Files({File("C:/Windows/x.dll")}), "unsafe_path", ""},
      {Files({File("data/file:stream")}), "unsafe_path", ""},
      {Files({File("a\\u001b[2Jb")}), "unsafe_path", ""},
      {Files({File("./")}), "unsafe_path", ""},
      {Files({File("")}), "unsafe_path", ""},
      {Files({File("a", R"(, "remote_path": "../../other/x")")}), "unsafe_path", "member=remote_path"},
      // Paths Windows cannot create.
      {Files({File(std::string(256, 'n'))}), "uncreatable_path", "why=segment_too_long"},
      {Files({File(std::string(255, 'n') + "/" + std::string(255, 'n'))}), "", ""},
      {Files({File(LongPath(4097))}), "uncreatable_path", "why=path_too_long"},
      {Files({File(LongPath(4096))}), "", ""},
      {Files({File("data/CON")}), "uncreatable_path", "why=reserved_name"},
      {Files({File("data/nul.txt")}), "uncreatable_path", "why=reserved_name"},
      {Files({File("Com7.log")}), "uncreatable_path", "why=reserved_name"},
      {Files({File("lpt9/x.bin")}), "uncreatable_path", "why=reserved_name"},
      {Files({File("aux .tar.gz")}), "uncreatable_path", "why=reserved_name"},
      {Files({File("com0"), File("lpt10"), File("console"), File("nul_x")}), "", ""},  // not reserved
      {Files({File("data/file.")}), "uncreatable_path", "why=trailing_dot_or_space"},
      {Files({File("data /file")}), "uncreatable_path", "why=trailing_dot_or_space"},
      {Files({File("...")}), "uncreatable_path", "why=trailing_dot_or_space"},
      // One file named twice, however it is spelled.
      {Files({File("a.bin"), File("b.bin"), File("./a.bin")}), "duplicate_path", "entry=2 path=a.bin first=0"},
      {Files({File("data//x"), File("data/./x")}), "duplicate_path", "entry=1"},
      {Files({File("Data/X.bin"), File("data/x.bin")}), "duplicate_path", "entry=1"},
      {Files({File("a.bin"), File("a.bin", del)}), "duplicate_path", "entry=1"},
      {Files({File("a.bin", del), File("a.bin", del)}), "duplicate_path", "entry=1"},
      // A file where another file needs its folder.
      {Files({File("a"), File("a/b")}), "path_clash", "entry=1 path=a/b folder_entry=0"},
      {Files({File("x/y/z"), File("X/Y")}), "path_clash", "entry=0 path=x/y/z folder_entry=1"},
      {Files({File("a", del), File("a/b")}), "path_clash", ""},
      {Files({File("a"), File("a/b", del), File("a.txt"), File("a-b/c")}), "", ""},  // an old layout's delete
      // Sizes a reader cannot hold exactly.
      {Files({File("a"), R"({"path": "b", "size": -1, "sha256": ")" + kSha + "\"}"}), "bad_size",
       "entry=1 path=b member=size value=-1"},
      {Files({R"({"path": "b", "size": 10.5, "sha256": ")" + kSha + "\"}"}), "bad_size", ""},
      {Files({R"({"path": "b", "size": 10.0, "sha256": ")" + kSha + "\"}"}), "bad_size", ""},
      {Files({R"({"path": "b", "size": 9007199254740993, "sha256": ")" + kSha + "\"}"}), "bad_size", ""},
      {Files({R"({"path": "b", "size": 18446744073709551615, "sha256": ")" + kSha + "\"}"}), "bad_size", ""},
      {Files({File("b", R"(, "compressed_size": -7)")}), "bad_size", "member=compressed_size"},
      {Files({File("b", R"(, "size": -1, "action": "delete")")}), "bad_size", ""},
      // Digests.
      {Files({R"({"path": "b", "size": 1, "sha256": "ab"})"}), "bad_sha256", "entry=0 path=b member=sha256"},
      {Files({R"({"path": "b", "size": 1, "sha256": ""})"}), "bad_sha256", ""},
      {Files({R"({"path": "b", "size": 1, "sha256": ")" + std::string(63, 'a') + "g\"}"}), "bad_sha256", ""},
      {Files({R"({"path": "b", "size": 1, "sha256": ")" + kSha + "0\"}"}), "bad_sha256", ""},
      {Files({File("b", R"(, "compressed_sha256": "xyz")")}), "bad_sha256", "member=compressed_sha256"},
      {Files({R"({"path": "b", "size": 1, "sha256": "00", "action": "delete"})"}), "bad_sha256", ""},
      {Files({R"({"path": "b", "size": 1, "sha256": ")" + std::string(64, 'F') + "\"}"}), "", ""},
      // Chunk list members: a pair of a size a chunk list can have and a digest, or neither.
      {Files({File("b", R"(, "chunk_list_size": 120, "chunk_list_sha256": ")" + kSha + "\"")}), "", ""},
      {Files({File("b", R"(, "chunk_list_size": 120)")}), "bad_chunk_list", "member=chunk_list_sha256"},
      {Files({File("b", R"(, "chunk_list_sha256": ")" + kSha + "\"")}), "bad_chunk_list", "member=chunk_list_size"},
      {Files({File("b", R"(, "chunk_list_size": 121, "chunk_list_sha256": ")" + kSha + "\"")}), "bad_chunk_list",
       "entry=0 path=b member=chunk_list_size"},
      {Files({File("b", R"(, "chunk_list_size": 40, "chunk_list_sha256": ")" + kSha + "\"")}), "bad_chunk_list", ""},
      {Files({File("b", R"(, "chunk_list_size": 67108920, "chunk_list_sha256": ")" + kSha + "\"")}),
       "bad_chunk_list", ""},  // above the cap
      {Files({File("b", R"(, "chunk_list_size": -80, "chunk_list_sha256": ")" + kSha + "\"")}), "bad_size", ""},
      {Files({File("b", R"(, "chunk_list_size": "120", "chunk_list_sha256": ")" + kSha + "\"")}), "bad_entry",
       "member=chunk_list_size"},
      {Files({File("b", R"(, "chunk_list_size": 120, "chunk_list_sha256": "abc")")}), "bad_sha256",
       "member=chunk_list_sha256"},
      {Files({File("b", R"(, "chunk_list_size": 120, "chunk_list_sha256": 5)")}), "bad_entry",
       "member=chunk_list_sha256"},
  };
  for (const Case& c : cases) {
    // Cut short because the path length cases run to more than 4000 characters.
    SCOPED_TRACE(c.text.substr(0, 160));
    ManifestRefusal why;
    const std::optional<Manifest> m = ParseManifest(c.text, &why);
    if (c.reason.empty()) {
      EXPECT_TRUE(m.has_value()) << why.reason << why.detail;
      continue;
    }
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(why.reason, c.reason) << why.detail;
    // An empty expected detail is found in any text, so those cases check the reason alone.
    EXPECT_NE(why.detail.find(c.detail), std::string::npos) << why.detail;
  }
}

// Every member of an entry that the model holds, the chunk list's aside.
void ExpectSameEntry(const ManifestFile& a, const ManifestFile& b, const std::string& what) {
  EXPECT_EQ(a.path, b.path) << what;
  EXPECT_EQ(a.remote_path, b.remote_path) << what;
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_EQ(a.sha256, b.sha256) << what;
  EXPECT_EQ(a.compressed_size, b.compressed_size) << what;
  EXPECT_EQ(a.compressed_sha256, b.compressed_sha256) << what;
  EXPECT_EQ(a.delete_action, b.delete_action) << what;
  EXPECT_EQ(a.skip_if_exists, b.skip_if_exists) << what;
  // The derived values are compared too, so an unknown or chunk member that changed where or how
  // much is fetched would show even if the stored fields agreed.
  EXPECT_EQ(a.ServerPath(), b.ServerPath()) << what;
  EXPECT_EQ(a.TransferSize(), b.TransferSize()) << what;
  EXPECT_EQ(a.mtime, b.mtime) << what;
}

// The chunk list members are optional and change nothing else: a launcher that reads only
// the older members (its parser skips members it does not know) sees the same entry.
TEST(ParseManifest, ChunkListMembersLeaveTheOtherFieldsAlone) {
  // These members follow the chunk members in the text, so the test also shows that reading goes
  // on correctly after them.
  const std::string rest = R"(, "compressed_size": 5, "compressed_sha256": ")" + kOtherSha + R"(", "mtime": 7.5)";
  const std::string chunked = R"(, "chunk_list_size": 4080, "chunk_list_sha256": ")" + kOtherSha + "\"";
  const std::string tail = R"(, "run_path": "game.exe", "manifest_version": "v2")";
  const Manifest plain = Parse(Files({File("game.exe", rest), File("data.pak", rest)}, tail));
  // Just the second entry gets a chunk list. The first one shows that it does not leak into its
  // neighbour.
  const Manifest with = Parse(Files({File("game.exe", rest), File("data.pak", chunked + rest)}, tail));
  ASSERT_EQ(with.files.size(), 2u);
  EXPECT_FALSE(with.files[0].HasChunkList());
  ASSERT_TRUE(with.files[1].HasChunkList());
  EXPECT_EQ(with.files[1].chunk_list_size, 4080u);
  // FromHex returns an optional, which is compared as it is; an empty one would fail the check
  // instead of being dereferenced.
  EXPECT_EQ(with.files[1].chunk_list_sha256, Sha256Digest::FromHex(kOtherSha));
  for (std::size_t i = 0; i < 2; ++i) ExpectSameEntry(plain.files[i], with.files[i], plain.files[i].path);
  EXPECT_EQ(plain.run_path, with.run_path);
  EXPECT_EQ(plain.manifest_version, with.manifest_version);
}

// Members of an entry that the reader does not know are skipped whatever their value: what
// lets a launcher read the manifests of later publishers (the chunk members were such, for
// the launchers built before them). Only the known members are typed; a near name is not one.
TEST(ParseManifest, UnknownMembersOfAnEntryAreSkipped) {
  const std::string rest = R"(, "compressed_size": 5, "compressed_sha256": ")" + kOtherSha +
                           R"(", "remote_path": "packed/a.gz", "mtime": 7.5, "skip_if_exists": true)";
  // The entry is copied, because the Manifest it comes from is gone at the end of this statement.
  // at() throws if the parse failed and the list is empty, where an index would read past the end.
  const ManifestFile plain = Parse(Files({File("a.bin", rest)})).files.at(0);
  const std::vector<std::string> unknown = {
      R"("future": null)",
      R"("future": "text")",
      R"("future": -1.5e300)",
      R"("future": true)",
      R"("future": [1, "two", {"three": [3]}])",
      R"("future": {"size": "not a number", "sha256": 5, "files": []})",
      R"("Size": "big", "SHA256": 7, "path ": 3)",
      R"("chunk_list": {"size": 1}, "chunk_list_size_v2": "x", "chunks": [[0, 1]])",
      R"("delta": {"chunk_list_size": "wrong type inside an unknown member"})",
  };
  for (const std::string& member : unknown) {
    ManifestRefusal why;
    // The unknown member sits between the required members and the optional ones. Losing the place
    // after a nested value, or taking an inner "size" or "files" for the entry's own, would change
    // the fields compared below or refuse the text.
    const std::optional<Manifest> m = ParseManifest(Files({File("a.bin", ", " + member + rest)}), &why);
    ASSERT_TRUE(m.has_value()) << member << " -> " << why.reason << why.detail;
    ASSERT_EQ(m->files.size(), 1u) << member;
    ExpectSameEntry(plain, m->files[0], member);
    EXPECT_FALSE(m->files[0].HasChunkList()) << member;
  }
}

TEST(ParseManifest, ClientSettingsKeepOnlyUsableDefinitions) {
  // A definition needs a non-empty `id` and a `type`. None under classic has both, and salvation
  // is an object instead of an array.
  Manifest m = Parse(R"({"client_settings": {
    "classic": [{"id": "a"}, {"type": "checkbox"}, {"id": "", "type": "checkbox"}],
    "interlude": [5, "x", {"id": "keep", "type": "checkbox", "launcher_language_map": ["en"], "choices": {"v": 1}}],
    "salvation": {"id": "a", "type": "b"},
    "empty": []
  }})");
  // A client left with no usable definition gets no entry at all, so of the four named just
  // interlude is stored.
  EXPECT_EQ(m.client_settings.size(), 1u);
  EXPECT_TRUE(m.ClientSettingsFor("classic").empty());
  ASSERT_EQ(m.ClientSettingsFor("interlude").size(), 1u);
  const ClientSettingDef& def = m.ClientSettingsFor("interlude")[0];
  EXPECT_EQ(def.id, "keep");
  // A language map or choices of the wrong container type become empty and the definition
  // survives, in contrast to a wrongly typed default_bool, which refuses the whole manifest.
  EXPECT_TRUE(def.launcher_language_map.empty());
  EXPECT_TRUE(def.choices.empty());
  EXPECT_FALSE(def.default_bool);
  EXPECT_FALSE(def.skip_if_unchecked);
  EXPECT_EQ(def.enabled_option, "");
}

// Members named twice keep the last value, as a document would.
TEST(ParseManifest, RepeatedMembersKeepTheLast) {
  // The first run_path, "x", names no listed file and would be refused if it were checked, so this
  // also shows that the rule applies to the final value. The later `files` array replaces the
  // earlier one and is not appended to it.
  Manifest m = Parse(R"({"options": {"hd": {"source": "first.zip"}, "hd": {"source": "second.zip"}},
                         "run_path": "x", "run_path": "",
                         "files": [)" + File("gone") + R"(], "files": [)" + File("kept") + "]}");
  ASSERT_EQ(m.options.size(), 1u);
  EXPECT_EQ(m.options["hd"].source, "second.zip");
  EXPECT_EQ(m.run_path, "");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, "kept");
}

TEST(PatchLayout, ServerPathsArePercentEncodedPerSegment) {
  struct Case {
    const char* path;
    const char* url;
  };
  // Slashes stay as separators, a backslash becomes one, and a leading slash is not doubled.
  // Everything else outside letters, digits and marks such as . _ - ~ is encoded byte by byte, so
  // the two UTF-8 bytes C3 9C give %C3%9C and a literal % gives %25. Encoding "?" and "#" keeps
  // them from ending the path early.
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
  // The flag adds .gz after the encoded path, and an empty version leaves out the ?v= part
  // entirely.
  EXPECT_EQ(ClientFileUrl("http://m", "classic", "files/x y", true, ""), "http://m/classic/files/x%20y.gz");
  // The number is passed on as the probe query value, so a different number gives a different URL
  // for the same signature.
  EXPECT_EQ(ManifestSignatureUrl("http://m", "classic", 42), "http://m/classic/manifest.json.sig?probe=42");
}

}  // namespace
}  // namespace hv
