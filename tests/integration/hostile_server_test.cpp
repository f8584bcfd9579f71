// A patch server written to misbehave: every row is one attack on an installed client. The
// attack must end in its refusal (error key, log line), nothing outside the install folder
// may change, and where the launcher could trust nothing it was sent, nothing it stores.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/installed_files.h"
#include "integration/update_fixture.h"
#include "support/signing_key.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Every file, folder and link below `root`, with file contents and link targets.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = ReadFile(it->path());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

std::string ReadIfThere(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : std::string("<absent>"); }

class HostileServer : public UpdateFixture {
 public:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "game.exe", .content = "MZ game"},
        {.path = "data/a.pak", .content = RandomBytes(40000, 11)},
        {.path = "readme.txt", .content = std::string(3000, 'r'), .compressed = true},
    };
    Publish();
    MakeUpdater();
    updater->skipLauncherCheck = true;
    WriteFile(Outside() / ".bashrc", "the player's own\n");
    RunToEnd();
    ASSERT_EQ(updater->status.load(), UpdaterStatus::READY);
  }

  fs::path Outside() const { return dir.path() / "victim"; }
  fs::path ManifestFile() const { return server.root() / "classic" / "manifest.json"; }
  json Manifest() const { return json::parse(ReadFile(ManifestFile())); }
  void Serve(const json& manifest) { server.PutFile("/classic/manifest.json", manifest.dump()); }
  // The published manifest under a new version, so that the next run looks at every file.
  json NextManifest() const {
    json m = Manifest();
    m["manifest_version"] = "v2";
    return m;
  }
  void ClearManifestKey() { UseManifestKey(""); }
  void UseManifestKey(const std::string& publicB64) {
    DeploymentSettings settings;
    settings.mirror_urls = config->MirrorUrls();
    settings.patch_url = settings.mirror_urls.front();
    settings.manifest_public_key = publicB64;
    config->ApplyDeploymentSettings(settings);
  }

  void RunToEnd() {
    updater->Start();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!updater->runFinished.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(updater->runFinished.load()) << StatusName(updater->status.load());
  }

  // What the launcher keeps about the client between runs.
  std::vector<std::string> Stored() const {
    return {ReadIfThere(dir.path() / "config.json"), ReadIfThere(dir.path() / "file_hash_cache" / "classic.json"),
            ReadIfThere(dir.path() / InstalledFilesPath(kClient))};
  }
};

struct Attack {
  const char* name;
  std::function<void(HostileServer&)> arrange;
  std::string errorKey;
  std::string logLine;
  // The launcher learnt nothing it could trust: config.json, the hash cache and the
  // installed-files record stay as they were.
  bool storedUnchanged = false;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

// The deployment's manifest key, and one it does not trust.
const SigningKey& TrustedKey() {
  static const SigningKey key;
  return key;
}
const SigningKey& StrangerKey() {
  static const SigningKey key;
  return key;
}

const Attack kAttacks[] = {
    {"a manifest version that climbs out of the install folder",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["manifest_version"] = std::string("/../../victim/.bashrc") + '\0';
       t.Serve(m);
     },
     "error_manifest_invalid", "[WARN] unusable manifest client=classic baseUrl=", true},
    {"a version with a path separator",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["manifest_version"] = "v2/../../victim";
       t.Serve(m);
     },
     "error_manifest_invalid", "reason=bad_version", true},
    {"a proxy's HTML error page served with 200",
     [](HostileServer& t) { t.server.PutFile("/classic/manifest.json", "<html><body>502 Bad Gateway</body></html>"); },
     "error_manifest_invalid", "reason=not_json", true},
    {"a manifest whose root is not an object",
     [](HostileServer& t) { t.server.PutFile("/classic/manifest.json", "[1,2,3]"); }, "error_manifest_invalid",
     "reason=not_object", true},
    {"an unsigned manifest where manifests are signed",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       t.Serve(t.NextManifest());
     },
     "error_manifest_signature", "[ERROR] manifest signature verification failed client=classic url=", true},
    {"a manifest signed by another key",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text);
       t.server.PutFile("/classic/manifest.json.sig", StrangerKey().Sign(text) + "\n");
     },
     "error_manifest_signature", "reason=Ed25519 signature does not match", true},
    {"a signature over other bytes than the manifest served",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text + " ");
       t.server.PutFile("/classic/manifest.json.sig", TrustedKey().Sign(text));
     },
     "error_manifest_signature", "reason=Ed25519 signature does not match", true},
    {"a delete entry through a link inside the install folder",
     [](HostileServer& t) {
       fs::remove_all(t.Local("data"));
       fs::create_directory_symlink(t.Outside(), t.Local("data"));
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data/.bashrc"}, {"size", 0}, {"sha256", ""}, {"action", "delete"}});
       t.Serve(m);
     },
     "", "[WARN] refusing to pass through symbolic link client=classic file=data/.bashrc link="},
    {"a download through a link inside the install folder",
     [](HostileServer& t) {
       fs::remove_all(t.Local("data"));
       fs::create_directory_symlink(t.Outside(), t.Local("data"));
       t.Serve(t.NextManifest());
     },
     "error_folder_not_writable", "[ERROR] refusing to write through symbolic link client=classic file=data/a.pak"},
};

class HostileServerTable : public HostileServer, public ::testing::WithParamInterface<Attack> {
 public:
  void TestBody() override {}
};

TEST_P(HostileServerTable, IsRefusedAndTouchesNothingOutside) {
  const Attack& attack = GetParam();
  const auto outsideBefore = Snapshot(Outside());
  const auto storedBefore = Stored();
  attack.arrange(*this);
  Mark();
  RunToEnd();

  EXPECT_EQ(updater->status.load(), UpdaterStatus::STATUS_ERROR);
  if (!attack.errorKey.empty()) {
    EXPECT_EQ(updater->ErrorKey(), attack.errorKey);
  }
  EXPECT_NE(LogSinceMark().find(attack.logLine), std::string::npos) << LogSinceMark();
  EXPECT_EQ(Snapshot(Outside()), outsideBefore);
  // Nothing was created beside the install folder either.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "Classic" || name == "victim" || name == "config.json" || name == "file_hash_cache" ||
                name == "launcher.log")
        << name;
  }
  if (attack.storedUnchanged) {
    EXPECT_EQ(Stored(), storedBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServerTable, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// What the refusals must not break: a good mirror behind a bad one, signed manifests, and
// the file names real clients have.
TEST_F(HostileServer, AGoodMirrorBehindAnHtmlPageServesTheUpdate) {
  PatchServer good(server.root());
  ASSERT_TRUE(good.Start());
  PatchServer html;
  html.PutFile("/classic/manifest.json", "<html>maintenance</html>");
  ASSERT_TRUE(html.Start());
  // Both mirrors are asked at once; whichever answers first, only the good one is used.
  DeploymentSettings settings;
  settings.mirror_urls = {html.BaseUrl(), good.BaseUrl()};
  settings.patch_url = settings.mirror_urls.front();
  config->ApplyDeploymentSettings(settings);
  files.push_back({.path = "data/new.pak", .content = "new content"});
  Publish();
  Serve(NextManifest());

  RunToEnd();
  EXPECT_EQ(updater->status.load(), UpdaterStatus::READY);
  EXPECT_EQ(ReadFile(Local("data/new.pak")), "new content");
  EXPECT_EQ(config->FindClient(kClient)->version, "v2");
  EXPECT_EQ(config->FindClient(kClient)->preferred_patch_base_url, good.BaseUrl());
}

TEST_F(HostileServer, ASignedManifestInstallsAndItsSignatureIsFetchedLikeTheManifest) {
  const SigningKey key;
  UseManifestKey(key.publicB64);
  files.push_back({.path = "data/new.pak", .content = "signed content"});
  Publish();
  const std::string text = NextManifest().dump();
  server.PutFile("/classic/manifest.json", text);
  server.PutFile("/classic/manifest.json.sig", key.Sign(text) + "\n");
  server.ClearRequests();
  Mark();

  RunToEnd();
  EXPECT_EQ(updater->status.load(), UpdaterStatus::READY);
  EXPECT_EQ(ReadFile(Local("data/new.pak")), "signed content");
  EXPECT_NE(LogSinceMark().find("[INFO] manifest signature verified client=classic"), std::string::npos);
  const auto manifest = server.RequestsFor("/classic/manifest.json");
  const auto signature = server.RequestsFor("/classic/manifest.json.sig");
  ASSERT_EQ(manifest.size(), 1u);
  ASSERT_EQ(signature.size(), 1u);
  EXPECT_EQ(signature[0].params.at("probe"), manifest[0].params.at("probe"));
}

TEST_F(HostileServer, NamesWithSpacesPercentSignsAndNonAsciiLettersInstall) {
  files.push_back({.path = "System Files/Ünïcode #1.dat", .content = "unicode"});
  files.push_back({.path = "data/100% done?.txt", .content = "percent"});
  files.push_back({.path = "data/a+b&c=d;e.txt", .content = std::string(4000, 'z'), .compressed = true});
  Publish();
  Serve(NextManifest());
  server.ClearRequests();

  RunToEnd();
  ASSERT_EQ(updater->status.load(), UpdaterStatus::READY) << updater->ErrorKey();
  EXPECT_EQ(ReadFile(Local("System Files/Ünïcode #1.dat")), "unicode");
  EXPECT_EQ(ReadFile(Local("data/100% done?.txt")), "percent");
  EXPECT_EQ(ReadFile(Local("data/a+b&c=d;e.txt")), std::string(4000, 'z'));
  // One request per file: each name reached the server whole on the first try.
  EXPECT_EQ(server.RequestsFor("/classic/files/data/100% done?.txt").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/classic/files/data/a+b&c=d;e.txt.gz").size(), 1u);
}

}  // namespace
}  // namespace hv::test
