/*
 * Checks how LauncherConfig turns settings.bin into deployment settings: hex text, XORed with a
 * 16-byte key, that must decode to a JSON object. LoadSettings writes a payload into a fresh
 * folder, seeds the store with stale values, loads the file and returns the resulting values and
 * log for exact comparison. Scramble builds the payloads without the production encoder, so an
 * error shared by encoder and decoder cannot cancel itself out. Some faults make the whole file
 * fall back to defaults, while others drop just the faulty member; the tests pin down which is
 * which. The last ones call the codec and the mirror list directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "config/settings_file.h"
#include "halvorn/build_config.h"
#include "support/test_support.h"

namespace hv {
namespace {

using test::LogMessages;
using test::ScopedWorkDir;
using test::WriteFile;

// Exactly 16 characters, because Scramble cycles with a fixed i % 16 and not with the key's own
// length. A shorter key would be indexed past its end.
const std::string kKey = "QX7v_LUMEN_84pr#";

// Written out independently of the code under test: XOR with the cycling key, then hex.
std::string Scramble(const std::string& plain, const std::string& key, bool upper = false) {
  std::string out;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (size_t i = 0; i < plain.size(); ++i) {
    // For the first byte of kPlain, '{' (0x7b) XOR 'Q' (0x51) gives 0x2a, written as "2a". Keeping
    // the result in an unsigned char holds it within 0 to 255, so a byte above 0x7f still prints
    // as two digits.
    unsigned char b = static_cast<unsigned char>(plain[i]) ^ static_cast<unsigned char>(key[i % 16]);
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
    out += buf;
  }
  return out;
}

// Loads settings.bin (written with `content`) into a fresh store and returns it.
struct Loaded {
  // Filled through the store's getters, so a test can look at the result after the store and its
  // working folder are gone.
  DeploymentSettings values;
  std::string log;
};

Loaded LoadSettings(const std::string& content, const std::string& key = kKey) {
  ScopedWorkDir dir;
  WriteFile("settings.bin", content);
  LauncherConfig config("config.json", "settings.bin", key);
  // Values from an earlier state must never leak into a fallback.
  DeploymentSettings stale;
  stale.patch_url = "https://stale.example";
  stale.mirror_urls = {"https://stale.example"};
  stale.social_urls = {{"website", "https://stale.example"}};
  stale.remote_debug_enabled = true;
  stale.remote_debug_log_url = "https://stale.example/log";
  stale.account_url = "https://stale.example/account";
  // Has to come before the load: a fallback that merely left the store alone would then still show
  // the stale values and fail ExpectFallback.
  config.ApplyDeploymentSettings(stale);
  config.LoadSettingsFile();
  Loaded out;
  out.values.patch_url = config.PatchUrl();
  out.values.mirror_urls = config.MirrorUrls();
  out.values.social_urls = config.SocialUrls();
  out.values.remote_debug_enabled = config.RemoteDebugEnabled();
  out.values.remote_debug_log_url = config.remote_debug_log_url();
  out.values.update_public_key = config.UpdatePublicKey();
  out.values.manifest_public_key = config.ManifestPublicKey();
  out.values.telemetry_base_url = config.TelemetryBaseUrl();
  out.values.account_url = config.AccountUrl();
  out.values.account_url_es = config.AccountUrlEs();
  out.log = LogMessages();
  return out;
}

void ExpectFallback(const DeploymentSettings& s) {
  EXPECT_EQ(s.patch_url, "");
  // The fallback is a list holding one empty base URL, not an empty list. A valid file without any
  // URL gives the empty list instead, as MirrorListRules shows.
  EXPECT_EQ(s.mirror_urls, MirrorList{""});
  EXPECT_TRUE(s.social_urls.empty());
  EXPECT_FALSE(s.remote_debug_enabled);
  EXPECT_EQ(s.remote_debug_log_url, "");
  EXPECT_EQ(s.account_url, "");
  EXPECT_EQ(s.update_public_key, "");
  EXPECT_EQ(s.manifest_public_key, "");
}

const std::string kPlain =
    R"({"patch_url": "https://p.example", "patch_mirror_urls": ["https://m1.example", "https://m2.example"],)"
    R"( "remote_debug_enabled": true, "remote_debug_log_url": "https://log.example/up",)"
    R"( "social_urls": {"discord": "https://d.example", "website": "https://w.example"}})";

TEST(SettingsFile, PayloadFormsDecodeAlike) {
  const std::string lower = Scramble(kPlain, kKey);
  const std::string upper = Scramble(kPlain, kKey, true);
  // If the payload held no hex letters, both spellings would be equal and the case variants below
  // would prove nothing.
  ASSERT_NE(lower, upper);
  struct Case {
    const char* name;
    std::string content;
  };
  // The mixed case switches spelling after 10 digits, which is five whole bytes. The last entry
  // shows that decoding stops at the first whitespace after the payload.
  const std::vector<Case> cases = {
      {"lower case", lower},
      {"upper case", upper},
      {"mixed case", upper.substr(0, 10) + lower.substr(10)},
      {"trailing LF", lower + "\n"},
      {"trailing CRLF", lower + "\r\n"},
      {"leading whitespace", " \t\r\n" + lower},
      {"text after the token", lower + "\nnot part of the payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadSettings(c.content);
    EXPECT_EQ(l.values.patch_url, "https://p.example");
    // The patch URL leads the mirror list, so code walking the list tries it as the first base
    // URL.
    EXPECT_EQ(l.values.mirror_urls, (MirrorList{"https://p.example", "https://m1.example", "https://m2.example"}));
    EXPECT_TRUE(l.values.remote_debug_enabled);
    EXPECT_EQ(l.values.remote_debug_log_url, "https://log.example/up");
    // Checked before the lookup by name, since operator[] on a map would add a missing entry.
    EXPECT_EQ(l.values.social_urls.size(), 2u);
    EXPECT_EQ(l.values.social_urls["discord"], "https://d.example");
    EXPECT_EQ(l.log,
              "[INFO] loading settings.bin\n"
              "[INFO] patch URL: https://p.example\n"
              "[INFO] patch mirror URL: https://m1.example\n"
              "[INFO] patch mirror URL: https://m2.example\n");
  }
}

TEST(SettingsFile, UnusableFilesFallBack) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The second-digit case replaces digits 4 and 5, so the length stays even and the bad digit
  // alone is at fault. With the wrong key the hex is valid but the text is not JSON: '{' (0x7b)
  // XOR '0' (0x30) is stored as 4b, which XOR 'Q' (0x51) reads back as 0x1a.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"only whitespace", "  \r\n"},
      {"non-hex at the start of a pair", "zz" + Scramble(kPlain, kKey)},
      {"non-hex second digit", Scramble(kPlain, kKey).substr(0, 4) + "7g" + Scramble(kPlain, kKey).substr(6)},
      {"0x prefix", "0x" + Scramble(kPlain, kKey)},
      {"not JSON", Scramble("patch_url=https://p.example", kKey)},
      {"JSON but not an object", Scramble(R"(["https://p.example"])", kKey)},
      {"text after the JSON", Scramble(R"({"patch_url": "https://p.example"} x)", kKey)},
      {"patch_url a number", Scramble(R"({"patch_url": 5})", kKey)},
      {"patch_url null", Scramble(R"({"patch_url": null})", kKey)},
      {"remote_debug_enabled a string", Scramble(R"({"patch_url": "https://p", "remote_debug_enabled": "yes"})", kKey)},
      {"remote_debug_log_url a bool", Scramble(R"({"remote_debug_log_url": false})", kKey)},
      {"wrong key", Scramble(kPlain, "0123456789abcdef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadSettings(c.content);
    // Holds even where patch_url itself was good, as in the case with "yes" for
    // remote_debug_enabled: a file is not taken over in part when one of these members has the
    // wrong type.
    ExpectFallback(l.values);
    EXPECT_EQ(l.log, "[INFO] loading settings.bin\n[WARN] failed to parse settings.bin, using default patch URL\n");
  }
}

TEST(SettingsFile, MissingFileFallsBackWithItsOwnWarning) {
  ScopedWorkDir dir;
  LauncherConfig config("config.json", "settings.bin", kKey);
  config.LoadSettingsFile();
  EXPECT_EQ(config.MirrorUrls(), MirrorList{""});
  EXPECT_FALSE(config.RemoteDebugActive());
  EXPECT_EQ(LogMessages(), "[INFO] loading settings.bin\n[WARN] settings.bin not found, using default patch URL\n");
}

TEST(SettingsFile, MirrorListRules) {
  struct Case {
    const char* name;
    std::string json;
    MirrorList mirrors;
    std::string log_tail;
  };
  const std::vector<Case> cases = {
      {"patch_url repeated among the mirrors",
       R"({"patch_url": "https://a", "patch_mirror_urls": ["https://b", "https://a", "https://b"]})",
       {"https://a", "https://b"},
       "[INFO] patch URL: https://a\n[INFO] patch mirror URL: https://b\n"},
      {"empty patch_url and two mirrors", R"({"patch_url": "", "patch_mirror_urls": ["https://b", "https://c"]})",
       {"https://b", "https://c"},
       "[INFO] patch URL: \n[INFO] patch mirror URL: https://c\n"},
      {"non-string mirrors skipped", R"({"patch_url": "https://a", "patch_mirror_urls": [1, "https://b", null, ""]})",
       {"https://a", "https://b"},
       "[INFO] patch URL: https://a\n[INFO] patch mirror URL: https://b\n"},
      {"mirrors not an array", R"({"patch_url": "https://a", "patch_mirror_urls": "https://b"})",
       {"https://a"},
       "[INFO] patch URL: https://a\n"},
      {"nothing at all", R"({})", {}, "[INFO] patch URL: \n"},
      {"case-sensitive comparison", R"({"patch_url": "https://A", "patch_mirror_urls": ["https://a"]})",
       {"https://A", "https://a"},
       "[INFO] patch URL: https://A\n[INFO] patch mirror URL: https://a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadSettings(Scramble(c.json, kKey));
    EXPECT_EQ(l.values.mirror_urls, c.mirrors);
    EXPECT_EQ(l.log, "[INFO] loading settings.bin\n" + c.log_tail);
  }
}

TEST(SettingsFile, SocialLinksAndOptionalMembers) {
  Loaded l = LoadSettings(Scramble(
      R"({"social_urls": {"website": "https://w", "twitch": 3, "custom": "https://c"},)"
      R"( "update_public_key": "S2V5", "manifest_public_key": "TWFu", "telemetry_base_url": "https://site.example",)"
      R"( "account_url": "https://acc", "account_url_es": ["wrong type"], "remote_debug_enabled": true})",
      kKey));
  // The number given for twitch is skipped without losing its neighbours, and the unfamiliar name
  // "custom" is kept.
  EXPECT_EQ(l.values.social_urls, (std::map<std::string, std::string>{{"custom", "https://c"}, {"website", "https://w"}}));
  EXPECT_EQ(l.values.update_public_key, "S2V5");
  EXPECT_EQ(l.values.manifest_public_key, "TWFu");  // its own member, not the package key
  EXPECT_EQ(l.values.telemetry_base_url, "https://site.example");
  EXPECT_EQ(l.values.account_url, "https://acc");
  EXPECT_EQ(l.values.account_url_es, "");  // wrong type: absent, the file stays usable
  EXPECT_TRUE(l.values.remote_debug_enabled);
  EXPECT_EQ(l.values.remote_debug_log_url, "");

  // A social_urls member that is not an object counts as absent; the patch URL beside it survives.
  Loaded not_object = LoadSettings(Scramble(R"({"patch_url": "https://a", "social_urls": ["https://w"]})", kKey));
  EXPECT_EQ(not_object.values.patch_url, "https://a");
  EXPECT_TRUE(not_object.values.social_urls.empty());
}

TEST(SettingsFile, RemoteDebugActiveNeedsSwitchAndUrl) {
  struct Case {
    const char* json;
    bool active;
  };
  // Either half missing keeps remote debugging off: a switch without a URL has nowhere to send to,
  // and a URL alone is no consent.
  const Case cases[] = {
      {R"({"remote_debug_enabled": true, "remote_debug_log_url": "https://log"})", true},
      {R"({"remote_debug_enabled": true, "remote_debug_log_url": ""})", false},
      {R"({"remote_debug_enabled": false, "remote_debug_log_url": "https://log"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ScopedWorkDir dir;
    WriteFile("settings.bin", Scramble(c.json, kKey));
    LauncherConfig config("config.json", "settings.bin", kKey);
    config.LoadSettingsFile();
    EXPECT_EQ(config.RemoteDebugActive(), c.active);
  }
}

TEST(SettingsCodec, XorPayloadAndFirstToken) {
  EXPECT_EQ(XorWithKey("abc", ""), "abc");
  // 42 bytes, so the key wraps round twice, and the two bytes above 0x7f at the end would expose
  // sign extension in the hex conversion.
  const std::string text = "a text longer than the sixteen-byte key \xc3\xa9";
  // The encoder writes lower-case digits; the next line feeds the decoder upper-case ones.
  EXPECT_EQ(EncodeSettingsPayload(text, kKey), Scramble(text, kKey));
  EXPECT_EQ(DecodeSettingsPayload(Scramble(text, kKey, true), kKey), text);
  EXPECT_EQ(FirstToken("\r\n  abc def\n"), "abc");
  EXPECT_EQ(FirstToken(" \n"), "");
}

TEST(SettingsCodec, StoreUsesTheBuildKeyByDefault) {
  ScopedWorkDir dir;
  // Scramble reads 16 bytes of whatever key it gets, so this test also needs the build key to be
  // 16 characters long.
  WriteFile("settings.bin", Scramble(R"({"patch_url": "https://build-key"})", kBuildSettingsKey));
  LauncherConfig config;
  EXPECT_EQ(config.settings_key(), kBuildSettingsKey);
  config.LoadSettingsFile();
  EXPECT_EQ(config.PatchUrl(), "https://build-key");
}

TEST(MirrorListAppend, SkipsEmptyAndDuplicates) {
  MirrorList list;
  for (const char* url : {"", "https://a", "https://b", "https://a", "", "https://a/"}) AppendMirror(list, url);
  EXPECT_EQ(list, (MirrorList{"https://a", "https://b", "https://a/"}));

  ScopedWorkDir dir;
  LauncherConfig config("config.json", "settings.bin", kKey);
  config.LoadSettingsFile();  // missing: the one empty base URL
  config.AppendMirror("https://late");
  config.AppendMirror("https://late");
  // Appending does not replace the empty base URL left by the fallback; the new mirror goes behind
  // it, once.
  EXPECT_EQ(config.MirrorUrls(), (MirrorList{"", "https://late"}));
}

}  // namespace
}  // namespace hv
