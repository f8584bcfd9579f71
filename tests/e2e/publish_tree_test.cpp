// halvorn-publish client and launcher as processes: the trees they lay out, what they refuse,
// and a halvorn-cli install from a produced tree.
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/launcher_config.h"
#include "config/settings_file.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/patch_server.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"
#include "update/manifest/manifest.h"
#include "update/manifest/manifest_signature.h"
#include "update/self_update/package_signature.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kPublish = std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-publish";

// Raw DEFLATE (window bits -15) inflated apart from the launcher's code.
std::string RawInflate(const std::string& form) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "<init failed>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(form.data()));
  z.avail_in = static_cast<uInt>(form.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not a whole raw DEFLATE stream>";
}

double MtimeOf(const fs::path& p) {
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(p));
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Every regular file below `root` (links followed), path -> content.
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = ReadFile(it->path());
  }
  return out;
}

class PublishTree : public ::testing::Test {
 protected:
  PublishTree() {
    // A small client: a script, a compressible text above the threshold, a random file
    // above it that deflate cannot shrink, a compressible one below it, an empty file and a
    // link to a file inside the folder.
    WriteFile(src / "bin/game.sh", "#!/bin/sh\necho played\n");
    WriteFile(src / "data/text.dat", std::string(50000, 't') + "end");
    WriteFile(src / "data/noise.pak", RandomBytes(30000, 7));
    WriteFile(src / "data/small.txt", std::string(900, 's'));
    WriteFile(src / "data/deep/er/empty.bin", "");
    fs::create_symlink("../data/text.dat", src / "bin/text-link.dat");
  }

  ProcessResult Publish(const std::vector<std::string>& args) { return RunProgram(dir.path(), dir.path(), publish, args); }

  ProcessResult PublishClient(const std::string& version, std::vector<std::string> extra = {},
                              const std::string& source = "src") {
    std::vector<std::string> args{"client", "--id", "classic", "--version", version, "--run-path", "bin/game.sh",
                                  "--compress-min", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source);
    args.push_back("out");
    return Publish(args);
  }

  json ManifestJson() const { return json::parse(ReadFile(dir.path() / "out/classic/manifest.json")); }

  // What the output folder holds besides the client trees and their publish state
  // (temporary build folders).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "out")) {
      const std::string name = e.path().filename().string();
      if (name != "classic" && name != ".classic.publish-state.json") names.push_back(name);
    }
    return names;
  }

  ScopedWorkDir dir;
  fs::path src = dir.path() / "src";
  std::string publish = kPublish;
};

TEST_F(PublishTree, ManifestReadsBackAndFormsInflateToTheOriginals) {
  ProcessResult r = PublishClient("v7", {"--settings"});
  ASSERT_EQ(r.rc, 0) << r.err;

  const std::string text = ReadFile(dir.path() / "out/classic/manifest.json");
  const std::optional<Manifest> parsed = ParseManifest(text);
  ASSERT_TRUE(parsed.has_value()) << "the launcher refuses the published manifest";
  const Manifest& m = *parsed;
  EXPECT_EQ(m.manifest_version, "v7");
  EXPECT_EQ(m.run_path, "bin/game.sh");
  ASSERT_EQ(m.files.size(), json::parse(text)["files"].size()) << "the launcher dropped entries";

  const std::map<std::string, std::string> source = FilesBelow(src);
  std::set<std::string> listed;
  for (const ManifestFile& f : m.files) {
    SCOPED_TRACE(f.path);
    listed.insert(f.path);
    ASSERT_TRUE(source.count(f.path));
    const std::string& content = source.at(f.path);
    EXPECT_EQ(f.size, content.size());
    EXPECT_EQ(f.sha256.Hex(), Sha256Hex(content));
    EXPECT_NEAR(f.mtime, MtimeOf(src / f.path), 1e-6);
    EXPECT_TRUE(f.remote_path.empty());
    const fs::path plain = dir.path() / "out/classic" / f.ServerPath();
    const fs::path form = plain.string() + ".gz";
    // Compressed exactly when at least 1000 bytes and deflate made it smaller.
    const bool shouldCompress = content.size() >= 1000 && f.path != "data/noise.pak";
    EXPECT_EQ(f.IsCompressed(), shouldCompress);
    if (f.IsCompressed()) {
      EXPECT_FALSE(fs::exists(plain));
      const std::string bytes = ReadFile(form);
      EXPECT_EQ(static_cast<std::uint64_t>(f.compressed_size), bytes.size());
      EXPECT_LT(bytes.size(), content.size());
      EXPECT_EQ(f.compressed_sha256.Hex(), Sha256Hex(bytes));
      EXPECT_EQ(RawInflate(bytes), content);
    } else {
      EXPECT_FALSE(fs::exists(form));
      EXPECT_EQ(ReadFile(plain), content);
    }
  }
  EXPECT_EQ(listed.size(), source.size()) << "every file of the source is listed once";

  // The settings are the ones the client's configuration entry keeps.
  ClientEntry fresh;
  fresh.id = "classic";
  SyncClientSettings(fresh);
  std::set<std::string> expected, published;
  for (const auto& [id, value] : fresh.custom_settings.items()) expected.insert(id);
  for (const ClientSettingDef& def : m.ClientSettingsFor("classic")) {
    published.insert(def.id);
    if (def.type == "select") {
      EXPECT_EQ(def.default_value, fresh.custom_settings[def.id].get<std::string>()) << def.id;
    } else {
      EXPECT_EQ(def.default_bool, fresh.custom_settings[def.id].get<bool>()) << def.id;
    }
  }
  EXPECT_EQ(published, expected);
  EXPECT_TRUE(m.options.empty());
}

TEST_F(PublishTree, RepublishingReplacesTheWholeTree) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  fs::remove(src / "data/small.txt");
  WriteFile(src / "data/new.txt", "new");
  ProcessResult r = PublishClient("v2");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ManifestJson()["manifest_version"], "v2");
  EXPECT_FALSE(fs::exists(dir.path() / "out/classic/files/data/small.txt"));
  EXPECT_EQ(ReadFile(dir.path() / "out/classic/files/data/new.txt"), "new");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PublishTree, RefusedInputsLeaveThePreviousTree) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  const std::string before = ReadFile(dir.path() / "out/classic/manifest.json");
  WriteFile(dir.path() / "outside.txt", "not part of the client");

  struct Case {
    std::string name;
    std::function<void(const fs::path& src)> prepare;
    std::vector<std::string> extra;
    std::string error;  // part of the error line
    std::string runPath = "bin/game.sh";
    std::vector<std::string> folders = {"case", "out"};  // SOURCE_DIR OUTPUT_DIR
  };
  const auto none = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"link to a file outside", [&](const fs::path& s) { fs::create_symlink(dir.path() / "outside.txt", s / "data/x"); },
       {}, "points outside the source folder"},
      {"link to a folder outside", [&](const fs::path& s) { fs::create_symlink(dir.path(), s / "up"); }, {},
       "points outside the source folder"},
      {"relative link climbing out", [](const fs::path& s) { fs::create_symlink("../../outside.txt", s / "data/y"); },
       {}, "points outside the source folder"},
      {"dangling link", [](const fs::path& s) { fs::create_symlink("missing.bin", s / "data/gone"); }, {},
       "points to nothing"},
      {"link loop", [](const fs::path& s) { fs::create_symlink("..", s / "data/loop"); }, {}, "leads back"},
      {"colon in a name", [](const fs::path& s) { WriteFile(s / "data/c:d.txt", "x"); }, {}, "':'"},
      {"backslash in a name", [](const fs::path& s) { WriteFile(s / "data/a\\b.txt", "x"); }, {}, "'\\'"},
      {"control byte in a name", [](const fs::path& s) { WriteFile(s / "data/bell\x07.txt", "x"); }, {},
       "a control character"},
      {"name that is not UTF-8", [](const fs::path& s) { WriteFile(s / "data/\xff.txt", "x"); }, {}, "not UTF-8"},
      {"names differing only in case", [](const fs::path& s) { WriteFile(s / "DATA/text.dat", "x"); }, {},
       "only in case"},
      {"a file and a folder differing only in case", [](const fs::path& s) { WriteFile(s / "Data", "x"); }, {},
       "a folder of the same name"},
      {"pipe", [](const fs::path& s) { ASSERT_EQ(mkfifo((s / "data/pipe").c_str(), 0644), 0); }, {},
       "neither a regular file nor a folder"},
      {"run path not among the files", none, {}, "is not one of the files", "bin/other.sh"},
      {"run path climbing out", none, {}, "is not one of the files", "../outside.txt"},
      {"output inside the source", none, {}, "overlap", "bin/game.sh", {"case", "case/published"}},
      {"source inside the tree it would replace",
       [&](const fs::path& s) { fs::copy(s, dir.path() / "out/classic/inner", fs::copy_options::recursive); }, {},
       "overlap", "bin/game.sh", {"out/classic/inner", "out"}},
      {"option archive of no option", [&](const fs::path&) { WriteFile(dir.path() / "opts/fancy.zip", "PK"); },
       {"--settings", "--options", "opts"}, "expected <option>.zip"},
      {"a source file where an option archive goes",
       [&](const fs::path& s) {
         WriteFile(s / "options/borderless_on.zip", "the client's own file");
         ASSERT_TRUE(MakeZip(dir.path() / "opts/borderless_on.zip", {{"cfg/window.ini", "borderless=1"}}));
       },
       {"--settings", "--options", "opts"}, "where an option archive goes"},
      {"option archive the launcher refuses",
       [&](const fs::path&) { ASSERT_TRUE(MakeZip(dir.path() / "opts/borderless_on.zip", {{"../evil.txt", "x"}})); },
       {"--settings", "--options", "opts"}, "the launcher cannot unpack it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "case");
    fs::remove_all(dir.path() / "opts");
    fs::create_directories(dir.path() / "opts");
    fs::copy(src, dir.path() / "case", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.prepare(dir.path() / "case");
    std::vector<std::string> args{"client", "--id", "classic", "--version", "v2", "--run-path", c.runPath};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), c.folders.begin(), c.folders.end());
    ProcessResult r = Publish(args);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one error line: " << r.err;
    EXPECT_EQ(ReadFile(dir.path() / "out/classic/manifest.json"), before);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "case/published"));
    fs::remove_all(dir.path() / "out/classic/inner");
  }

  // A refused first publish leaves no folder of its own behind; one that was there stays.
  fs::create_directories(dir.path() / "empty");
  for (const std::string& out : {"fresh", "new/deeper/out", "empty"}) {
    SCOPED_TRACE(out);
    const ProcessResult r =
        Publish({"client", "--id", "classic", "--version", "v1", "--run-path", "bin/other.sh", "src", out});
    EXPECT_EQ(r.rc, 2) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "fresh"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
}

TEST_F(PublishTree, FailureWhileWritingLeavesThePreviousTree) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  const std::string before = ReadFile(dir.path() / "out/classic/manifest.json");
  // Read last (name order), after the other files were written to the new tree.
  WriteFile(src / "zz/locked.bin", "secret");
  fs::permissions(src / "zz/locked.bin", fs::perms::none);
  GrantToUnprivileged(dir.path());
  fs::permissions(src / "zz/locked.bin", fs::perms::none);
  publish = ProgramForUnprivileged(kPublish);
  const int rc = RunAsUnprivileged([&] {
    ProcessResult r = PublishClient("v2");
    return r.rc == 2 && r.err.find("cannot open") != std::string::npos ? 0 : 10 + r.rc;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(dir.path() / "out/classic/manifest.json"), before);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PublishTree, HalvornCliInstallsTheTreeWithItsOptions) {
  fs::create_directories(dir.path() / "opts");
  ASSERT_TRUE(MakeZip(dir.path() / "opts/language_english.zip", {{"lang/active.txt", "english"}}));
  ASSERT_TRUE(MakeZip(dir.path() / "opts/language_spanish.zip", {{"lang/active.txt", "spanish"}}));
  ASSERT_TRUE(MakeZip(dir.path() / "opts/borderless_off.zip", {{"cfg/window.ini", "borderless=0"}}));
  ASSERT_TRUE(MakeZip(dir.path() / "opts/ui_variant_classic_compact.zip", {{"ui/layout.txt", "compact"}}));
  ProcessResult r = PublishClient("v1", {"--settings", "--options", "opts"});
  ASSERT_EQ(r.rc, 0) << r.err;

  const json manifest = ManifestJson();
  EXPECT_FALSE(fs::exists(dir.path() / "out/classic/option-check")) << "the archives' trial unpacking is no part of the tree";
  EXPECT_EQ(manifest["options"]["borderless_off"], (json{{"source", "options/borderless_off.zip"}, {"extract", ""}}));
  for (const json& def : manifest["client_settings"]["classic"]) {
    if (def["id"] == "borderless") {
      EXPECT_EQ(def["enabled_option"], "") << "no archive was given for it";
      EXPECT_EQ(def["disabled_option"], "borderless_off");
    }
  }

  PatchServer server(dir.path() / "out");
  ASSERT_TRUE(server.Start());
  WriteFile("settings.bin",
            EncodeSettingsPayload(json{{"patch_url", server.BaseUrl()}}.dump(), kBuildSettingsKey));
  CliResult cli = RunCli({"install", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;

  const fs::path installed = dir.path() / "Classic";
  std::map<std::string, std::string> expected = FilesBelow(src);
  for (const char* option : {"language_english", "language_spanish", "borderless_off", "ui_variant_classic_compact"}) {
    const std::string name = std::string(option) + ".zip";
    expected["options/" + name] = ReadFile(dir.path() / "opts" / name);
  }
  // The defaults (english, borderless off, the default layout) were applied.
  expected["lang/active.txt"] = "english";
  expected["cfg/window.ini"] = "borderless=0";
  std::map<std::string, std::string> got = FilesBelow(installed);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [path, content] : expected) {
    EXPECT_TRUE(got.count(path) && got.at(path) == content) << path;
  }
  EXPECT_EQ(json::parse(ReadFile("config.json"))["clients"]["classic"]["version"], "v1");

  // The launcher language carries into the client's language setting, and apply-settings
  // unpacks the archive that the new choice selects. The switch reads every client's
  // manifest, so the other two are published too.
  for (const char* other : {"interlude", "salvation"}) {
    r = Publish({"client", "--id", other, "--version", "v1", "--run-path", "bin/game.sh", "src", "out"});
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  cli = RunCli({"language", "es"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  const json config = json::parse(ReadFile("config.json"));
  EXPECT_EQ(config["language"], "es");
  EXPECT_EQ(config["clients"]["classic"]["custom_settings"]["language"], "spanish") << config.dump(2);
  EXPECT_EQ(ReadFile(installed / "lang/active.txt"), "english") << "switching alone applies nothing";
  cli = RunCli({"apply-settings", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "lang/active.txt"), "spanish");
  EXPECT_EQ(ReadFile(installed / "cfg/window.ini"), "borderless=0");

  // Without a reachable patch server neither command changes anything.
  server.Stop();
  const std::string before = ReadFile("config.json");
  cli = RunCli({"language", "pt"});
  EXPECT_EQ(cli.rc, 1) << cli.err;
  cli = RunCli({"apply-settings", "classic"});
  EXPECT_EQ(cli.rc, 1) << cli.err;
  EXPECT_EQ(ReadFile("config.json"), before);
  EXPECT_EQ(ReadFile(installed / "lang/active.txt"), "spanish");
}

std::set<std::string> OptionNames(const json& manifest) {
  std::set<std::string> names;
  const json options = manifest.value("options", json::object());
  for (const auto& [name, def] : options.items()) names.insert(name);
  return names;
}

std::set<std::string> DeletedPaths(const json& manifest) {
  std::set<std::string> paths;
  for (const json& e : manifest["files"]) {
    if (e.value("action", "update") == "delete") paths.insert(e["path"].get<std::string>());
  }
  return paths;
}

// The option a setting of the manifest names for `value` ("on" for a toggle's enabled one).
std::string OptionOf(const json& manifest, const std::string& setting, const std::string& value) {
  const json list = manifest.value("client_settings", json::object()).value("classic", json::array());
  for (const json& def : list) {
    if (def["id"] != setting) continue;
    if (def["type"] == "toggle") return def[value == "on" ? "enabled_option" : "disabled_option"];
    for (const json& c : def["choices"]) {
      if (c["value"] == value) return c["option"];
    }
  }
  return "<no such setting>";
}

// A release that names neither --settings nor --options keeps what the previous one offered;
// --no-settings and --no-options drop it, and new ones replace it.
TEST_F(PublishTree, PreviousSettingsAndOptionsCarryOverUnlessDropped) {
  fs::create_directories(dir.path() / "opts");
  ASSERT_TRUE(MakeZip(dir.path() / "opts/language_english.zip", {{"lang/active.txt", "english"}}));
  std::vector<std::pair<std::string, std::string>> many;  // deflate shrinks it: published as a form
  for (int i = 0; i < 100; ++i) many.push_back({"cfg/part" + std::to_string(i) + ".ini", "borderless=1\n"});
  ASSERT_TRUE(MakeZip(dir.path() / "opts/borderless_on.zip", many));
  fs::create_directories(dir.path() / "spanish");
  ASSERT_TRUE(MakeZip(dir.path() / "spanish/language_spanish.zip", {{"lang/active.txt", "spanish"}}));
  ProcessResult r = PublishClient("v1", {"--settings", "--options", "opts"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const json v1 = ManifestJson();
  ASSERT_TRUE(v1["files"].dump().find("options/borderless_on.zip") != std::string::npos);
  ASSERT_TRUE(fs::exists(dir.path() / "out/classic/files/options/borderless_on.zip.gz"));
  fs::copy(dir.path() / "out", dir.path() / "v1", fs::copy_options::recursive);
  const std::set<std::string> both = {"borderless_on", "language_english"};
  const std::set<std::string> archives = {"options/borderless_on.zip", "options/language_english.zip"};

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int rc = 0;
    std::string text;  // a line of the output (or of the error)
    std::set<std::string> options = {};
    std::string settings = "";  // "v1": as published then; "none"; "borderless_on": names that archive
    std::set<std::string> deleted = {};
    std::function<void()> prepare = [] {};
  };
  const std::vector<Case> cases = {
      {"neither", {}, 0, "classic v2: 2 option archive(s) of v1 carried over (--no-options drops them)\n", both, "v1"},
      {"settings written anew over the kept archives", {"--settings"}, 0, "2 option archive(s) of v1 carried over", both,
       "borderless_on"},
      {"--no-options", {"--no-options"}, 0,
       "classic v2: 2 option archive(s) of v1 dropped (--no-options); players' installs lose them\n", {}, "", archives},
      {"--no-settings --no-options", {"--no-settings", "--no-options"}, 0,
       "classic v2: client settings of v1 dropped (--no-settings)\n", {}, "none", archives},
      {"--no-settings would orphan the archives", {"--no-settings"}, 2, "add --no-options"},
      {"new archives replace the old", {"--settings", "--options", "spanish"}, 0, "1 added, 0 changed, 2 deleted since v1",
       {"language_spanish"}, "",
       archives},
      {"the previous tree lost an archive", {}, 2,
       "the previous tree lost files/options/borderless_on.zip.gz, an option archive it published", {}, "", {},
       [&] { fs::remove(dir.path() / "out/classic/files/options/borderless_on.zip.gz"); }},
      {"--settings and --no-settings", {"--settings", "--no-settings"}, 64, "contradict"},
      {"--options and --no-options", {"--settings", "--options", "opts", "--no-options"}, 64, "contradict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "out");
    fs::copy(dir.path() / "v1", dir.path() / "out", fs::copy_options::recursive);
    c.prepare();
    const std::string before = ReadFile(dir.path() / "out/classic/manifest.json");
    struct stat form {};
    stat((dir.path() / "out/classic/files/options/borderless_on.zip.gz").c_str(), &form);
    r = PublishClient("v2", c.extra);
    ASSERT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    if (c.rc != 0) {
      EXPECT_EQ(ReadFile(dir.path() / "out/classic/manifest.json"), before);
      continue;
    }
    const json v2 = ManifestJson();
    EXPECT_EQ(OptionNames(v2), c.options);
    EXPECT_EQ(DeletedPaths(v2), c.deleted);
    if (c.settings == "v1") {
      EXPECT_EQ(v2.value("client_settings", json()), v1["client_settings"]);
      EXPECT_NE(r.out.find("classic v2: client settings of v1 carried over (--no-settings drops them)\n"),
                std::string::npos) << r.out;
    } else if (c.settings == "none") {
      EXPECT_FALSE(v2.contains("client_settings"));
    } else {
      // The settings name exactly the archives the manifest carries.
      EXPECT_EQ(OptionOf(v2, "borderless", "on"), c.options.count("borderless_on") ? "borderless_on" : "");
      EXPECT_EQ(OptionOf(v2, "language", "english"), c.options.count("language_english") ? "language_english" : "");
      EXPECT_EQ(OptionOf(v2, "language", "spanish"), c.options.count("language_spanish") ? "language_spanish" : "");
    }
    if (c.options == both) {
      for (const std::string& path : archives) {
        json a, b;
        for (const json& e : v1["files"]) if (e["path"] == path) a = e;
        for (const json& e : v2["files"]) if (e["path"] == path) b = e;
        EXPECT_EQ(b, a) << path;
      }
      // Taken over from the previous tree, not written again.
      struct stat now {};
      stat((dir.path() / "out/classic/files/options/borderless_on.zip.gz").c_str(), &now);
      EXPECT_EQ(now.st_ino, form.st_ino);
    }
    const ProcessResult check = Publish({"verify", "out"});
    EXPECT_EQ(check.rc, 0) << check.out;
  }
}

TEST_F(PublishTree, LauncherReleaseIsSignedAndPlacedBesideItsVersionFile) {
  ProcessResult key = Publish({"keygen", "--out", "publisher.pem"});
  ASSERT_EQ(key.rc, 0) << key.err;
  const std::string publicKey = key.out.substr(0, key.out.find('\n'));
  // The signing key is readable by its owner alone and is never overwritten.
  const fs::path keyFile = dir.path() / "publisher.pem";
  const std::string pem = ReadFile(keyFile);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ProcessResult again = Publish({"keygen", "--out", "publisher.pem"});
  EXPECT_NE(again.rc, 0);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(keyFile), pem);
  ASSERT_TRUE(MakeZip(dir.path() / "package.zip", {{"halvorn", "new launcher"}}));
  ASSERT_TRUE(MakeZip(dir.path() / "other.zip", {{"halvorn", "another build"}}));
  WriteFile(dir.path() / "notzip.bin", "plain bytes");

  auto release = [&](const std::string& package, const std::string& version) {
    return Publish({"launcher", "--package", package, "--version", version, "--key", "publisher.pem", "out"});
  };
  ProcessResult r = release("package.zip", "1.0.186.0");
  ASSERT_EQ(r.rc, 0) << r.err;
  const json doc = json::parse(ReadFile(dir.path() / "out/launcher/version.json"));
  EXPECT_EQ(doc["version"], "1.0.186.0");
  ASSERT_EQ(doc["launcher_url"], "launcher/launcher-1.0.186.0.zip");
  const fs::path placed = dir.path() / "out" / doc["launcher_url"].get<std::string>();
  EXPECT_EQ(ReadFile(placed), ReadFile(dir.path() / "package.zip"));
  std::string why;
  EXPECT_EQ(doc["size"], ReadFile(placed).size());
  const hv::PackageCheck check{doc["version"], doc["size"].get<std::uint64_t>(), doc["sha256"], doc["signature"],
                               publicKey};
  EXPECT_TRUE(VerifyPackage(placed.string(), check, why)) << why;

  // Publishing the same release again is harmless; other bytes under the same version and
  // things that are no zip are refused without touching what is there.
  EXPECT_EQ(release("package.zip", "1.0.186.0").rc, 0);
  struct Refusal {
    std::string package, version;
    int rc;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{{"other.zip", "1.0.186.0", 2, "another package of this version"},
                                               {"notzip.bin", "1.0.187.0", 2, "not a zip archive"},
                                               {"missing.zip", "1.0.187.0", 2, "cannot read the package"},
                                               {"package.zip", "../1.0", 64, "--version"},
                                               {"package.zip", "1.0.187.0-beta", 64, "dot-separated numbers"}}) {
    SCOPED_TRACE(c.package + " " + c.version);
    r = release(c.package, c.version);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(ReadFile(dir.path() / "out/launcher/version.json")), doc);
    EXPECT_EQ(ReadFile(placed), ReadFile(dir.path() / "package.zip"));
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "out/launcher")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"version.json", "launcher-1.0.186.0.zip"}));
}

TEST_F(PublishTree, ClientTreeSignedWithKeyVerifiesAgainstTheManifestKey) {
  ProcessResult key = Publish({"keygen", "--out", "manifests.pem"});
  ASSERT_EQ(key.rc, 0) << key.err;
  const std::string publicKey = key.out.substr(0, key.out.find('\n'));
  ProcessResult r = PublishClient("v1", {"--key", "manifests.pem"});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string manifest = ReadFile(dir.path() / "out/classic/manifest.json");
  const std::string signature = ReadFile(dir.path() / "out/classic/manifest.json.sig");
  std::string why;
  EXPECT_TRUE(VerifyManifestSignature(manifest, signature, publicKey, why)) << why;
  EXPECT_FALSE(VerifyManifestSignature(manifest + " ", signature, publicKey, why));

  // A key file that is no key, and a version the launcher could not use in file names, are
  // refused and leave the signed tree as it was.
  WriteFile(dir.path() / "bad.pem", "not a key");
  r = PublishClient("v2", {"--key", "bad.pem"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("not an Ed25519 private key"), std::string::npos) << r.err;
  r = PublishClient("2.0+build");
  EXPECT_EQ(r.rc, 64);
  EXPECT_EQ(ReadFile(dir.path() / "out/classic/manifest.json"), manifest);
  EXPECT_EQ(ReadFile(dir.path() / "out/classic/manifest.json.sig"), signature);
  EXPECT_TRUE(Leftovers().empty());
}

// A zip whose one entry unpacks to far more than its headers declare.
void MakeZipDeclaringLess(const fs::path& path) {
  ASSERT_TRUE(MakeZip(path, {{"halvorn", std::string(100000, 'x')}}));
  std::string zip = ReadFile(path);
  auto declare = [&](const char* signature, std::size_t offset) {
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      zip.replace(at + offset, 4, std::string("\x0a\0\0\0", 4));
    }
  };
  declare("PK\x03\x04", 22);  // local header: uncompressed size
  declare("PK\x01\x02", 24);  // central directory: uncompressed size
  declare("PK\x07\x08", 12);  // data descriptor: uncompressed size
  WriteFile(path, zip);
}

void MakeZipWithLink(const fs::path& path) {
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "halvorn");
  archive_entry_set_filetype(entry, AE_IFLNK);
  archive_entry_set_perm(entry, 0777);
  archive_entry_set_symlink(entry, "/usr/bin/true");
  EXPECT_EQ(archive_write_header(w, entry), ARCHIVE_OK);
  archive_entry_free(entry);
  archive_write_close(w);
  archive_write_free(w);
}

// Both signing commands check a package with the launcher's own unpacking rules first, so
// nothing gets signed that every player's swapkin would then refuse.
TEST_F(PublishTree, LauncherPackagesThatSwapkinWouldRefuseAreNotSigned) {
  ASSERT_EQ(Publish({"keygen", "--out", "publisher.pem"}).rc, 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"climbs out", [](const fs::path& p) { ASSERT_TRUE(MakeZip(p, {{"halvorn", "x"}, {"../evil", "x"}})); },
       "leaves the destination"},
      {"absolute path", [](const fs::path& p) { ASSERT_TRUE(MakeZip(p, {{"/tmp/evil", "x"}})); },
       "absolute entry path"},
      {"symbolic link", MakeZipWithLink, "symbolic link"},
      {"size that lies", MakeZipDeclaringLess, "unpacks to more than it declared"},
      {"no entries", [](const fs::path& p) { ASSERT_TRUE(MakeZip(p, {})); }, "holds no entries"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = dir.path() / (std::string(c.name) + ".zip");
    c.make(package);
    const std::vector<std::vector<std::string>> commands = {
        {"launcher", "--package", package.string(), "--version", "1.0.186.0", "--key", "publisher.pem", "out"},
        {"sign-launcher", "--key", "publisher.pem", "--package", package.string(), "--version", "1.0.186.0", "--url",
         "launcher/l.zip"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0]);
      const ProcessResult r = Publish(command);
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(command[0] + ": refusing the package: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir.path() / "out"));
    }
  }
}

}  // namespace
}  // namespace hv::test
