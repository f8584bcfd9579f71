// The built halvorn-cli and halvorn-publish, run as processes in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvorn/build_config.h"
#include "support/test_support.h"
#include "system/single_instance.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// What one run of a tool left behind, as RunTool collects it. rc stays -1 when the shell around
// the tool failed, a value none of the tests expects, so such a failure cannot pass for a result.
struct Result {
  int rc = -1;
  std::string out;
  std::string err;
};

// Wraps a string for a POSIX shell. Inside single quotes everything is literal but the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty string becomes '', which still counts as an argument.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a launcher-folder executable in the working directory with `input` on stdin.
Result RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  // The paths are relative, so the caller needs a live ScopedWorkDir. The file is written even for
  // empty input: the tool then reads end of file at once and not the test runner's own stdin.
  WriteFile(".run-in", input);
  std::string cmd = Quote(std::string(HALVORN_LAUNCHER_DIR) + "/" + program);
  for (const auto& a : args) cmd += " " + Quote(a);
  // The tool's exit code goes to a file, and the shell's own status is that of the last echo. A
  // tool that exits with 64 leaves "64" in .run-rc while std::system still returns 0, so a nonzero
  // value there means that the wrapper failed, not the tool.
  cmd += " <.run-in >.run-out 2>.run-err; echo $? >.run-rc";
  Result r;
  if (std::system(cmd.c_str()) != 0) return r;
  r.rc = std::stoi(ReadFile(".run-rc"));
  r.out = ReadFile(".run-out");
  r.err = ReadFile(".run-err");
  // Removed once read, so that the folder holds only what the test and the tool put there.
  for (const char* f : {".run-in", ".run-out", ".run-err", ".run-rc"}) fs::remove(f);
  return r;
}

// An encoder written apart from the launcher's: XOR with the cycling key, upper-case hex.
std::string Scramble(const std::string& plain, const std::string& key) {
  std::string out;
  // Two hex digits and the terminating null.
  char buf[3];
  for (size_t i = 0; i < plain.size(); ++i) {
    // The casts keep bytes from 0x80 up from turning negative and printing as more than two
    // digits. The key repeats: with "ab", the third byte is combined with 'a' again. For example
    // '{' (7B) with 'a' (61) gives "1A". The key must not be empty, as its size is the divisor.
    std::snprintf(buf, sizeof buf, "%02X",
                  static_cast<unsigned char>(plain[i]) ^ static_cast<unsigned char>(key[i % key.size()]));
    out += buf;
  }
  return out;
}

// config.json exactly as a first run writes it; @CWD@ is the working directory.
const char* kFirstRunConfig = R"({
    "clients": {
        "classic": {
            "classic_borderless": false,
            "classic_colorful_system_messages": false,
            "classic_language": "english",
            "classic_language_follows_launcher": true,
            "classic_ui_variant": "classic_default",
            "custom_settings": {
                "borderless": false,
                "colorful_system_messages": false,
                "language": "english",
                "ui_variant": "classic_default"
            },
            "custom_settings_follow_launcher": {
                "language": true
            },
            "install_path": "@CWD@/Classic",
            "interlude_borderless": false,
            "interlude_colorful_system_messages": false,
            "interlude_language": "english",
            "interlude_language_follows_launcher": true,
            "interlude_right_click_no_rotate": false,
            "interlude_right_click_option": "right_click_camera_no_rotate",
            "interlude_right_click_restore_option": "right_click_camera_default",
            "last_run_check": 0,
            "name": "Interlude (Modern Client) - Recommended",
            "preferred_patch_base_url": "",
            "preferred_patch_base_url_set_at": 0,
            "run_path": "",
            "version": "0.0.0"
        },
        "interlude": {
            "classic_borderless": false,
            "classic_colorful_system_messages": false,
            "classic_language": "english",
            "classic_language_follows_launcher": true,
            "classic_ui_variant": "classic_default",
            "custom_settings": {
                "borderless": false,
                "colorful_system_messages": false,
                "language": "english",
                "right_click_camera_no_rotate": false
            },
            "custom_settings_follow_launcher": {
                "language": true
            },
            "install_path": "@CWD@/Interlude",
            "interlude_borderless": false,
            "interlude_colorful_system_messages": false,
            "interlude_language": "english",
            "interlude_language_follows_launcher": true,
            "interlude_right_click_no_rotate": false,
            "interlude_right_click_option": "right_click_camera_no_rotate",
            "interlude_right_click_restore_option": "right_click_camera_default",
            "last_run_check": 0,
            "name": "Interlude (Original Client) - Low Spec Computers",
            "preferred_patch_base_url": "",
            "preferred_patch_base_url_set_at": 0,
            "run_path": "",
            "version": "0.0.0"
        },
        "salvation": {
            "classic_borderless": false,
            "classic_colorful_system_messages": false,
            "classic_language": "english",
            "classic_language_follows_launcher": true,
            "classic_ui_variant": "classic_default",
            "custom_settings": {},
            "custom_settings_follow_launcher": {},
            "install_path": "@CWD@/Salvation",
            "interlude_borderless": false,
            "interlude_colorful_system_messages": false,
            "interlude_language": "english",
            "interlude_language_follows_launcher": true,
            "interlude_right_click_no_rotate": false,
            "interlude_right_click_option": "right_click_camera_no_rotate",
            "interlude_right_click_restore_option": "right_click_camera_default",
            "last_run_check": 0,
            "name": "Interlude (Modern 2.0) - Recommended",
            "preferred_patch_base_url": "",
            "preferred_patch_base_url_set_at": 0,
            "run_path": "",
            "version": "0.0.0"
        }
    },
    "language": "en",
    "selected_modern_client": "salvation"
})";

// Replaces every marker, 5 being the marker's length. Each search starts again at the front, so
// cwd must not contain the marker itself, or the loop would not end. The text is taken by value,
// which leaves the template as it was.
std::string Substitute(std::string text, const std::string& cwd) {
  for (size_t at; (at = text.find("@CWD@")) != std::string::npos;) text.replace(at, 5, cwd);
  return text;
}

// A client command starts as the launcher does: a first run writes config.json exactly so
// and starts the log; without settings.bin it says so before it writes anything.
TEST(CliFirstRun, WritesExactConfigAndLogAndNamesTheMissingSettings) {
  ScopedWorkDir dir;
  // The folder is empty here, so the command must stop at the missing settings before it creates
  // config.json or the log.
  Result r = RunTool("halvorn-cli", {"check", "classic"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("error: error_settings_missing: settings.bin is missing"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists("config.json"));
  EXPECT_FALSE(fs::exists("launcher.log"));

  // These settings decode well but name no patch server. The command therefore gets past the
  // settings, writes config.json and the log, and only then fails, with a different error. The
  // added line end checks that one after the hex digits is accepted.
  WriteFile("settings.bin", Scramble(R"({"patch_url": ""})", kBuildSettingsKey) + "\r\n");
  r = RunTool("halvorn-cli", {"check", "classic"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("error: error_patch_url_missing: "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile("config.json"), Substitute(kFirstRunConfig, dir.str()));
  std::string log = ReadFile("launcher.log");
  // Only the end of the first line is compared, since what stands before the level differs from
  // run to run.
  std::string first_line = log.substr(0, log.find('\n'));
  EXPECT_TRUE(first_line.ends_with(" [INFO] launcher log started")) << first_line;
}

// status only reads: a first run in an empty folder leaves it empty and still shows the
// state the launcher would start from.
TEST(CliStatus, FirstRunShowsTheDefaultsAndWritesNothing) {
  ScopedWorkDir dir;
  Result r = RunTool("halvorn-cli", {"status"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(fs::exists("config.json"));
  EXPECT_FALSE(fs::exists("launcher.log"));
  EXPECT_EQ(r.err, "");

  json status = json::parse(r.out);  // throws (fails the test) unless stdout is one JSON value
  EXPECT_EQ(status["launcher_version"], LAUNCHER_VERSION);
  EXPECT_EQ(status["language"], "en");
  EXPECT_EQ(status["selected_modern_client"], "salvation");
  EXPECT_EQ(status["patch_url"], "");
  // The list starts with patch_url even when that is empty, so without settings it holds one empty
  // string and is not an empty list.
  EXPECT_EQ(status["mirror_urls"], json::array({""}));
  EXPECT_EQ(status["remote_debug_active"], false);
  EXPECT_EQ(status["social_urls"], json::object());
  ASSERT_EQ(status["clients"].size(), 3u);
  // Comparing the whole object also catches a member that is added to the output, not just a wrong
  // value.
  EXPECT_EQ(status["clients"]["interlude"],
            json({{"name", "Interlude (Original Client) - Low Spec Computers"},
                  {"install_path", dir.str() + "/Interlude"},
                  {"version", "0.0.0"},
                  {"run_path", ""},
                  {"install_state", 0},
                  {"install_state_name", "not_installed"}}));
}

TEST(CliStatus, ReadsExistingConfigAndIndependentlyEncodedSettings) {
  ScopedWorkDir dir;
  WriteFile("launcher.log", "previous run\n");
  // Holds what a launcher's start would change: an entry under the older id modern2, a relative
  // install_path, and clients and members left out. "keep" is a member that the first-run config
  // does not have.
  const std::string stored = R"({"language": "es", "selected_modern_client": "classic", "keep": 1,
                               "clients": {"modern2": {"version": "2.0", "run_path": "game.bin"},
                                           "classic": {"install_path": "Mine", "run_path": "run.sh"}}})";
  WriteFile("config.json", stored);
  // The file that classic's run_path names inside its install_path. The stored entry has no
  // version, yet with this file in place the client is expected to count as installed.
  WriteFile("Mine/run.sh", "#!/bin/sh\n");
  WriteFile("settings.bin",
            Scramble(R"({"patch_url": "https://p.example", "patch_mirror_urls": ["https://m.example", 3],)"
                     R"( "remote_debug_enabled": true, "remote_debug_log_url": "https://log.example",)"
                     R"( "social_urls": {"discord": "https://d.example"}})",
                     kBuildSettingsKey) +
                "\r\n");
  Result r = RunTool("halvorn-cli", {"status"});
  ASSERT_EQ(r.rc, 0) << r.err;
  json status = json::parse(r.out);
  EXPECT_EQ(status["language"], "es");
  EXPECT_EQ(status["selected_modern_client"], "classic");
  EXPECT_EQ(status["patch_url"], "https://p.example");
  // patch_url comes first and the mirrors follow. The number 3 among the mirrors is dropped
  // without spoiling the valid entry beside it.
  EXPECT_EQ(status["mirror_urls"], json({"https://p.example", "https://m.example"}));
  EXPECT_EQ(status["remote_debug_active"], true);
  EXPECT_EQ(status["social_urls"], json({{"discord", "https://d.example"}}));
  // The entry stored as modern2 is reported under salvation with its values kept, and the older id
  // no longer appears.
  EXPECT_EQ(status["clients"]["salvation"]["version"], "2.0");
  EXPECT_EQ(status["clients"]["salvation"]["run_path"], "game.bin");
  EXPECT_FALSE(status["clients"].contains("modern2"));
  // The stored path "Mine" is relative; status reports it resolved against the working directory.
  EXPECT_EQ(status["clients"]["classic"]["install_path"], dir.str() + "/Mine");
  EXPECT_EQ(status["clients"]["classic"]["install_state"], 1);
  EXPECT_EQ(status["clients"]["classic"]["install_state_name"], "installed");

  // What would be migrated and corrected on a launcher's start stays as stored.
  EXPECT_EQ(ReadFile("config.json"), stored);
  EXPECT_EQ(ReadFile("launcher.log"), "previous run\n");
}

// While a launcher holds the session, status still answers, and touches neither its
// config.json nor its log.
TEST(CliStatus, WorksWhileALauncherRunsAndTouchesNothing) {
  ScopedWorkDir dir;
  const std::string config = R"({"language": "pt"})";  // incomplete: a load would rewrite it
  WriteFile("config.json", config);
  WriteFile("launcher.log", "the running launcher's log\n");
  // Held by the test process until the end of the test, so the tool, a process of its own, meets a
  // session that is really taken. If Acquire gave anything but Owned, the checks below would prove
  // nothing about a running launcher.
  SingleInstance launcher;
  ASSERT_EQ(launcher.Acquire(), SingleInstance::Outcome::Owned);

  Result r = RunTool("halvorn-cli", {"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["language"], "pt");
  EXPECT_EQ(ReadFile("config.json"), config);
  EXPECT_EQ(ReadFile("launcher.log"), "the running launcher's log\n");
}

// status loads a copy of config.json in a scratch folder of its own. Another user's link
// planted under the name a fixed scheme would pick (the command's own pid: the shell execs
// into it) is neither followed nor removed, and no scratch folder is left behind.
TEST(CliStatus, ItsCopyOfConfigJsonLivesInAPrivateFolder) {
  ScopedWorkDir dir;
  // Serves as the command's TMPDIR, so whatever it leaves behind can be counted. It has to exist
  // before the script puts the link into it.
  fs::create_directories("tmp");
  WriteFile("victim/config.json", "another user's file\n");
  WriteFile("config.json", R"({"language": "es"})");
  // $$ is the shell's pid, and exec keeps it, so the link's name carries the very pid that
  // halvorn-cli runs under. The && stops the script if the link could not be made, since the test
  // would then check nothing.
  const std::string script = "ln -s \"$2\" \"$TMPDIR/halvorn-cli-status-$$\" && exec \"$1\" status";
  // The word after the script fills $0, which makes the tool's path $1 and the victim folder $2.
  // RunTool does not fit here because the link must be made by the process that becomes the tool.
  const std::string cmd = "TMPDIR=" + Quote(dir.str() + "/tmp") + " sh -c " + Quote(script) + " sh " +
                          Quote(std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-cli") + " " +
                          Quote(dir.str() + "/victim") + " >.run-out 2>.run-err";
  // Here the status is the tool's own, or that of a failed ln, as no echo follows the command.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(".run-err");
  EXPECT_EQ(json::parse(ReadFile(".run-out"))["language"], "es");
  EXPECT_EQ(ReadFile("victim/config.json"), "another user's file\n");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator("tmp")) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u) << "only the planted link";
  // is_symlink looks at the entry itself and not at what it points to, so this shows that the link
  // is still a link.
  EXPECT_TRUE(fs::is_symlink(left[0]));
  EXPECT_EQ(ReadFile("config.json"), R"({"language": "es"})");
}

// Encodes and decodes the same settings with the key built in and with one given by --key, then
// lets halvorn-cli read the encoder's output as its settings.bin.
TEST(PublishSettings, RoundTripThroughTheExecutables) {
  ScopedWorkDir dir;
  const json plain = json::parse(R"({"patch_url": "https://p.example", "patch_mirror_urls": ["https://m.example"],
      "remote_debug_enabled": false, "social_urls": {"website": "https://w.example"},
      "update_public_key": "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=", "telemetry_base_url": "https://site.example",
      "name": "Ünïcode"})");
  for (const std::vector<std::string>& key_args :
       {std::vector<std::string>{}, std::vector<std::string>{"--key", "0123456789abcdef"}}) {
    SCOPED_TRACE(key_args.empty() ? "build key" : "explicit key");
    // "name" is a deliberate extra member.
    std::vector<std::string> encode = {"settings", "encode", "--allow-unknown"};
    // Both directions get the same key arguments; an empty list leaves the tool to its default
    // key.
    encode.insert(encode.end(), key_args.begin(), key_args.end());
    Result enc = RunTool("halvorn-publish", encode, plain.dump(2));
    ASSERT_EQ(enc.rc, 0) << enc.err;

    std::vector<std::string> decode = {"settings", "decode"};
    decode.insert(decode.end(), key_args.begin(), key_args.end());
    Result dec = RunTool("halvorn-publish", decode, enc.out);
    ASSERT_EQ(dec.rc, 0) << dec.err;
    // Parsed values are compared, so indentation and member order do not matter. The accented
    // letters in "name" show that bytes above 0x7F survive both ways.
    EXPECT_EQ(json::parse(dec.out), plain);
  }

  // What the tool writes is what the launcher reads.
  Result enc = RunTool("halvorn-publish", {"settings", "encode", "--allow-unknown"}, plain.dump());
  ASSERT_EQ(enc.rc, 0);
  // Written exactly as printed, including any line end. It was encoded without --key, because
  // halvorn-cli is given no key and has to read it with the build's own.
  WriteFile("settings.bin", enc.out);
  Result status = RunTool("halvorn-cli", {"status"});
  ASSERT_EQ(status.rc, 0);
  EXPECT_EQ(json::parse(status.out)["mirror_urls"], json({"https://p.example", "https://m.example"}));
}

TEST(PublishSettings, MalformedInputIsOneErrorLineAndExitTwo) {
  ScopedWorkDir dir;
  // Valid text under the build's key, so that each case using it has one fault only. It has two
  // digits for each byte, and putting "zz" in front keeps the length even: the digits are wrong,
  // not the count. The wrong-key case relies on the build key differing from the one it passes.
  const std::string good = Scramble(R"({"patch_url": "https://p"})", kBuildSettingsKey);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // In these cases the command line is well formed and the data is bad, which gives exit code 2;
  // wrong usage gives 64, as ToolDispatch checks.
  const std::vector<Case> cases = {
      {"encode: not JSON", {"settings", "encode"}, "{\"patch_url\": "},
      {"encode: not an object", {"settings", "encode"}, "[1]"},
      {"encode: wrong member type", {"settings", "encode"}, R"({"remote_debug_enabled": "yes"})"},
      {"encode: empty input", {"settings", "encode"}, ""},
      {"decode: not hex", {"settings", "decode"}, "zz" + good},
      {"decode: wrong key", {"settings", "decode", "--key", "0123456789abcdef"}, good},
      {"decode: empty input", {"settings", "decode"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunTool("halvorn-publish", c.args, c.input);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
    // Must come before the next check: for an empty string size() - 1 wraps around to npos, which
    // is also what find returns, and the comparison would hold.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
    EXPECT_TRUE(r.err.starts_with("halvorn-publish: ")) << r.err;
  }
}

TEST(ToolDispatch, UsageErrorsAndHelp) {
  // One folder for all the cases, so the two checks after the loop cover every run at once.
  ScopedWorkDir dir;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int rc;
  };
  // A key of the wrong form, such as the five letters of "short", counts as wrong usage and not as
  // bad input. --help gives 0 after a subcommand as well.
  const std::vector<Case> cases = {
      {"halvorn-cli", {}, 64},
      {"halvorn-cli", {"nonsense"}, 64},
      {"halvorn-cli", {"status", "extra"}, 64},
      {"halvorn-cli", {"--help"}, 0},
      {"halvorn-cli", {"status", "--help"}, 0},
      {"halvorn-publish", {}, 64},
      {"halvorn-publish", {"settings"}, 64},
      {"halvorn-publish", {"settings", "reverse"}, 64},
      {"halvorn-publish", {"settings", "encode", "--key"}, 64},
      {"halvorn-publish", {"settings", "encode", "--key", "short"}, 64},
      {"halvorn-publish", {"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += " " + a;
    SCOPED_TRACE(c.program + args);
    Result r = RunTool(c.program, c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    // Help that was asked for goes to stdout, whereas the hint after wrong usage goes to stderr.
    if (c.rc == 0) {
      EXPECT_NE(r.out.find("usage: "), std::string::npos);
    } else {
      // One line and where the help is.
      EXPECT_NE(r.err.find(std::string("see '") + c.program + " "), std::string::npos) << r.err;
    }
  }
  // Wrong usage never touches the working directory.
  EXPECT_FALSE(fs::exists("config.json"));
  EXPECT_FALSE(fs::exists("launcher.log"));
}

}  // namespace
}  // namespace hv
