// A patch server written to attack the launcher. Each row arranges one attack against a
// fresh install or an installed client, runs a whole updater run, and checks how the run
// ended and what the log says; every row also checks that no file on disk grew past what
// the manifest allows and that nothing outside the install folder changed, and where the
// launcher was sent nothing it could trust, that nothing it stores changed either.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/installed_files.h"
#include "integration/update_fixture.h"
#include "net/mirrors.h"
#include "support/signing_key.h"
#include "system/install_folder.h"
#include "update/transfer/chunked_fetch.h"
#include "update/transfer/inflate.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class HostileServer;

enum class Outcome {
  Installed,  // the attack is survived and the run ends READY
  Refused,    // the run ends STATUS_ERROR
};

struct Attack {
  const char* name;
  // Fresh install: runs before the client is published. Installed client: runs after a
  // first whole install reached READY, and serves what the next run meets.
  std::function<void(HostileServer&)> arrange;
  Outcome outcome;
  std::string errorKey;  // the key the run ends with ("" for none)
  // Texts the log of the attacked run must hold (each a substring).
  std::function<std::vector<std::string>(const HostileServer&)> lines;
  std::function<void(HostileServer&)> check = {};  // anything else to look at
  bool installedFirst = false;
  // The launcher learnt nothing it could trust: config.json, the hash cache and the
  // installed-files record stay as they were.
  bool storedUnchanged = false;
  // Runs on its own thread while the attacked run goes on (the run waits for it at its end).
  std::function<void(HostileServer&)> duringRun = {};
  // A second key that is just as right, where the row cannot decide a race of its own.
  std::string orErrorKey = {};
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// Content of every file and the target of every link below `root`, by path, leaving out
// what `skip` names.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (skip(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[it->path().string()] = ReadFile(it->path());
    }
  }
  return out;
}

std::string ReadIfThere(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : std::string("<absent>"); }

// The deployment's manifest key, and one it does not trust.
const SigningKey& TrustedKey() {
  static const SigningKey key;
  return key;
}
const SigningKey& StrangerKey() {
  static const SigningKey key;
  return key;
}

class HostileServer : public UpdateFixture, public ::testing::WithParamInterface<Attack> {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "a.bin", .content = RandomBytes(65536, 31)},
        {.path = "b.pak", .content = RandomBytes(32768, 32), .compressed = true},
        {.path = "c.bin", .content = RandomBytes(1024, 33)},
        {.path = "data/d.bin", .content = RandomBytes(2048, 34)},
    };
    // What an attack must not touch: folders beside the install folder.
    WriteFile(dir.path() / "Beside" / "keep.txt", "the player's own file");
    WriteFile(Victim() / ".bashrc", "the player's own\n");
  }

 public:
  fs::path Victim() const { return dir.path() / "victim"; }
  std::string FileUrl(const std::string& remote) const {
    return server.BaseUrl() + "/classic/files/" + remote + "?v=v1";
  }
  std::string CapLine(const std::string& url, std::int64_t cap) const {
    return "[ERROR] download exceeded size cap url=" + url + " maxBytes=" + std::to_string(cap) + "\n";
  }
  std::int64_t FormSize(const std::string& path) const {
    return static_cast<std::int64_t>(RawDeflate(File(path).content).size());
  }
  // n more mirrors over the same tree, listed after the test server.
  void AddMirrors(int n) {
    for (int i = 0; i < n; ++i) {
      extra.push_back(std::make_unique<PatchServer>(server.root()));
      ASSERT_TRUE(extra.back()->Start());
    }
  }
  std::vector<PatchServer*> Mirrors() {
    std::vector<PatchServer*> out{&server};
    for (auto& m : extra) out.push_back(m.get());
    return out;
  }
  std::vector<std::string> MirrorBases() const {
    std::vector<std::string> out{server.BaseUrl()};
    for (const auto& m : extra) out.push_back(m->BaseUrl());
    return out;
  }

  // The published manifest, and the same under a new version so that the next run looks
  // at every file.
  json Manifest() const { return json::parse(ReadFile(server.root() / "classic" / "manifest.json")); }
  json NextManifest() const {
    json m = Manifest();
    m["manifest_version"] = "v2";
    return m;
  }
  void Serve(const json& manifest) { server.PutFile("/classic/manifest.json", manifest.dump()); }
  void UseManifestKey(const std::string& publicB64) {
    DeploymentSettings settings;
    settings.mirror_urls = config->MirrorUrls();
    settings.patch_url = settings.mirror_urls.front();
    settings.manifest_public_key = publicB64;
    config->ApplyDeploymentSettings(settings);
  }
  // A link in the install folder's data/ place, to the folder beside it.
  void LinkDataToVictim() {
    fs::remove_all(Local("data"));
    fs::create_directory_symlink(Victim(), Local("data"));
  }

  void RunToEnd() {
    updater->Start();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!updater->runFinished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(updater->runFinished()) << StatusName(updater->status());
  }

  // Everything the run may not change: the work folder without the install folder and the
  // launcher's own state files.
  Snapshot Outside() const {
    const fs::path install = fs::path(InstallDir());
    return TakeSnapshot(dir.path(), [&](const fs::path& p) {
      const std::string name = p.filename().string();
      return p == install || name == "launcher.log" || name == "config.json" || name == "file_hash_cache";
    });
  }
  // What the launcher keeps about the client between runs.
  std::vector<std::string> Stored() const {
    return {ReadIfThere(dir.path() / "config.json"), ReadIfThere(dir.path() / "file_hash_cache" / "classic.json"),
            ReadIfThere(dir.path() / InstalledFilesPath(kClient))};
  }

  // No file in the install folder is larger than the transfer it belongs to may be.
  void ExpectNothingOversized() const {
    // A refused install folder (it may be "/") is not walked: Outside() covers it.
    if (!fs::exists(InstallDir()) || !InstallFolderRefusal(InstallDir()).empty()) return;
    std::uint64_t largest = 0;
    std::map<std::string, std::uint64_t> limits;
    for (const auto& f : files) {
      const std::uint64_t limit =
          std::max<std::uint64_t>(f.content.size(), f.compressed ? static_cast<std::uint64_t>(FormSize(f.path)) : 0);
      limits[f.path] = limit;
      largest = std::max(largest, limit);
    }
    for (auto it = fs::recursive_directory_iterator(InstallDir()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      const std::string name = fs::relative(it->path(), InstallDir()).generic_string();
      std::uint64_t limit = largest;
      for (const auto& [path, l] : limits) {
        if (name == path || name.rfind(path + ".", 0) == 0) limit = l;
      }
      EXPECT_LE(it->file_size(), limit) << name;
    }
  }

  // A port on loopback where nothing listens.
  int ClosedPort() {
    if (closed_.port() == 0) {
      EXPECT_TRUE(closed_.Start());
      closed_.Stop();
    }
    return closed_.port();
  }

  std::vector<std::unique_ptr<PatchServer>> extra;
  bool firstMirrorIsExtra = false;  // the extra mirrors are listed before the test server

  // Set by a chunk row: the chunked file's installed older copy, the chunks of its new
  // version, and those of them the older copy lacks (in file order).
  std::string olderCopy;
  StoredChunks newChunks;
  std::vector<ChunkEntry> freshPieces;

  // Set by a fresh-install row: the transfer limits the updater applies (its test seam).
  std::function<TransferOptions(const TransferOptions&)> adjustTransfer;

 private:
  PatchServer closed_;
};

const std::string kCapLinePrefix = "[ERROR] download exceeded size cap url=";
const std::string kRemovedLine = "[WARN] removed what stood under the temporary name path=";

// A signature file of exactly `size` bytes: the signature, then line feeds (which the
// launcher trims).
std::string PaddedTo(const std::string& signature, std::size_t size) {
  return signature + std::string(size - signature.size(), '\n');
}

std::function<std::vector<std::string>(const HostileServer&)> Lines(std::vector<std::string> lines) {
  return [lines](const HostileServer&) { return lines; };
}

// ---- helpers of the mirrors that are wrong, slow or half-broken ---------------------------

// `more` mirrors after the test server that do not serve the manifest: the test server
// wins the manifest race and leads the walk of every file, the others follow in order.
void LeadWithTheTestServer(HostileServer& t, int more) {
  t.AddMirrors(more);
  for (auto& m : t.extra) m->SetFault("/classic/manifest.json", {.status = 404});
}
// Every file of mirror `m` misbehaves with `fault`; its manifest answer stays as it was.
void SpoilFiles(HostileServer& t, PatchServer& m, const Fault& fault) {
  m.SetFault("*", fault);
  if (&m == &t.server) m.SetFault("/classic/manifest.json", {});
}
std::string RemotePath(const ClientFile& f) { return "/classic/files/" + f.path + (f.compressed ? ".gz" : ""); }
std::string MirrorFileUrl(const PatchServer& m, const ClientFile& f) {
  return m.BaseUrl() + RemotePath(f) + "?v=v1";
}
// The average-rate floor's window down from a minute to two seconds.
TransferOptions ShortFloorWindow(const TransferOptions& o) {
  TransferOptions fast = o;
  fast.minAverageTime = 2;
  return fast;
}
// Every file that `verdict` + its path names in the log was asked of every mirror exactly
// `times` times; no file of any mirror more often.
void ExpectAskedAtMost(HostileServer& t, std::size_t times, const std::string& verdict) {
  const std::string log = LogMessages();
  for (const ClientFile& f : t.files) {
    const bool judged = log.find(verdict + f.path + " ") != std::string::npos;
    for (PatchServer* m : t.Mirrors()) {
      const std::size_t asked = m->RequestsFor(RemotePath(f)).size();
      EXPECT_LE(asked, times) << f.path << " from " << m->BaseUrl();
      if (judged) {
        EXPECT_EQ(asked, times) << f.path << " from " << m->BaseUrl();
      }
    }
  }
}
// The first mirror was asked at most once for each file and the second served every one,
// in the same attempt (no back-off).
void ExpectServedBySecondMirror(HostileServer& t) {
  for (const ClientFile& f : t.files) {
    EXPECT_LE(t.server.RequestsFor(RemotePath(f)).size(), 1u) << f.path;
    EXPECT_EQ(t.extra[0]->RequestsFor(RemotePath(f)).size(), 1u) << f.path;
  }
  EXPECT_TRUE(t.Sleeps().empty());
}

const std::string kMismatchVerdict =
    "[ERROR] every mirror served bytes that do not match the manifest client=classic file=";
const std::string kTooSlowVerdict = "[ERROR] every mirror too slow for client file client=classic file=";

// ---- helpers of the chunks that lie ---------------------------------------------------------

// Bytes a loopback connection can take beyond what the reader read (the sender's and the
// receiver's socket buffers) before a hang-up stops an endless answer.
constexpr std::int64_t kConnectionSlack = 16 << 20;

const std::string kChunked = "data/big.pak";
const std::string kChunkedPath = "/classic/files/data/big.pak";
const std::string kFallbackLine =
    "[WARN] chunked transfer unavailable, fetching the whole file client=classic file=data/big.pak reason=";
const std::string kMirrorFailedLine =
    "[WARN] mirror failed a chunk, later pieces try it last client=classic file=data/big.pak ";
const std::string kBuiltLine = "[INFO] chunked transfer built client=classic file=data/big.pak ";

std::string StorePath(const ChunkEntry& c) { return "/classic/" + ChunkStorePath(c.sha256); }
std::string ListPath(const HostileServer& t) {
  return "/classic/" + ChunkListStorePath(*Sha256Digest::FromHex(Sha256Hex(t.newChunks.list)));
}
// A piece as the store holds it.
std::string PieceBytes(const HostileServer& t, const ChunkEntry& c) {
  return StoredForm(t.File(kChunked).content.substr(c.offset, c.size));
}
std::size_t Count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}
void ServeAs(HostileServer& t, const std::string& version) {
  json m = t.Manifest();
  m["manifest_version"] = version;
  t.Serve(m);
}

// The installed client gains a chunked file of 640 KiB, installed whole (there is no older
// copy yet): random bytes, then text, whose pieces are stored compressed. The next version,
// served as v3, changes four bytes a third and two thirds of the way in, so that its update
// needs a piece or two of each kind and reuses the rest. `mirrors` more mirrors follow the
// test server in every walk.
void InstallThenChangeAChunkedFile(HostileServer& t, int mirrors = 0) {
  if (mirrors > 0) {
    LeadWithTheTestServer(t, mirrors);
    DeploymentSettings settings;
    settings.mirror_urls = t.MirrorBases();
    settings.patch_url = settings.mirror_urls.front();
    t.config->ApplyDeploymentSettings(settings);
  }
  std::string content = RandomBytes(384 << 10, 61);
  for (int i = 0; content.size() < (640u << 10); ++i) content += "line " + std::to_string(i * 7919 % 100003) + "\n";
  t.files.push_back({.path = kChunked, .content = content.substr(0, 640 << 10), .chunked = true});
  t.Publish();
  ServeAs(t, "v2");
  t.RunToEnd();
  ASSERT_EQ(t.updater->status(), UpdaterStatus::READY);
  ASSERT_EQ(ReadFile(t.Local(kChunked)), t.File(kChunked).content);

  t.olderCopy = t.files.back().content;
  std::string& edited = t.files.back().content;
  for (const std::size_t at : {edited.size() / 3, edited.size() * 2 / 3}) {
    for (std::size_t i = 0; i < 4; ++i) edited[at + i] = static_cast<char>(edited[at + i] ^ 0x20);
  }
  t.Publish();
  ServeAs(t, "v3");
  std::set<std::string> had;
  for (const ChunkEntry& c : CutIntoChunks(t.olderCopy).pieces) had.insert(c.sha256.Hex());
  t.newChunks = CutIntoChunks(edited);
  for (const ChunkEntry& c : t.newChunks.pieces) {
    if (!had.count(c.sha256.Hex())) t.freshPieces.push_back(c);
  }
  ASSERT_GE(t.freshPieces.size(), 2u);
  ASSERT_FALSE(t.freshPieces.front().IsCompressed());
  ASSERT_TRUE(t.freshPieces.back().IsCompressed());
  for (PatchServer* m : t.Mirrors()) m->ClearRequests();
}

std::string ChunkUrl(const PatchServer& m, const ChunkEntry& c) { return m.Url(StorePath(c)); }

// The v3 manifest with `list` as the chunked file's chunk list, which the store then holds.
void ServeChunkList(HostileServer& t, const std::string& list) {
  t.server.PutFile("/classic/" + ChunkListStorePath(*Sha256Digest::FromHex(Sha256Hex(list))), list);
  json m = t.Manifest();
  m["manifest_version"] = "v3";
  for (json& e : m["files"]) {
    if (e["path"] != kChunked) continue;
    e["chunk_list_size"] = list.size();
    e["chunk_list_sha256"] = Sha256Hex(list);
  }
  t.Serve(m);
}

// The file took its whole transfer once, from the test server, after one fallback line:
// the transfer went on from what the build had written (`builtUpTo` bytes, every piece
// before the one that failed), and no later piece was asked for.
std::function<void(HostileServer&)> WholeFileOnceAfter(std::function<std::uint64_t(const HostileServer&)> builtUpTo) {
  return [builtUpTo](HostileServer& t) {
    EXPECT_EQ(Count(t.LogSinceMark(), kFallbackLine), 1u);
    EXPECT_EQ(Count(t.LogSinceMark(), kBuiltLine), 0u);
    const auto whole = t.server.RequestsFor(kChunkedPath);
    ASSERT_EQ(whole.size(), 1u);
    const std::uint64_t from = builtUpTo(t);
    EXPECT_EQ(whole[0].range, from == 0 ? std::string() : "bytes=" + std::to_string(from) + "-");
    // Pieces are fetched ahead of the build, never more than that many past the one that
    // failed.
    std::size_t later = 0;
    for (const ChunkEntry& c : t.freshPieces) {
      if (c.offset > from) later += t.server.RequestsFor(StorePath(c)).size();
    }
    EXPECT_LE(later, kPiecesFetchedAhead);
  };
}
std::uint64_t UpToTheFirstFreshPiece(const HostileServer& t) { return t.freshPieces[0].offset; }
std::uint64_t NothingBuilt(const HostileServer&) { return 0; }

// The one request for `path` ended, and the server had sent no more than `cap` bytes and
// what the connection could hold when the launcher hung up.
void ExpectSentAtMost(HostileServer& t, const std::string& path, std::uint64_t cap) {
  const auto requests = t.server.RequestsFor(path);
  ASSERT_EQ(requests.size(), 1u) << path;
  EXPECT_GE(requests[0].bodyBytesSent, static_cast<std::int64_t>(cap));
  EXPECT_LE(requests[0].bodyBytesSent, static_cast<std::int64_t>(cap) + kConnectionSlack) << path;
}

const std::vector<Attack> kAttacks = {
    // ---- transfers that never end or redirect anywhere --------------------------------
    {"EndlessBodyForAPlainFile",
     [](HostileServer& t) { t.server.SetFault("/classic/files/a.bin", {.generatedBytes = Fault::kEndless}); },
     Outcome::Refused, "error_download_failed",
     [](const HostileServer& t) { return std::vector<std::string>{t.CapLine(t.FileUrl("a.bin"), 65536)}; },
     [](HostileServer& t) {
       // Every attempt starts from zero again: nothing of an oversized body is resumed.
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       EXPECT_EQ(requests.size(), 10u);
       for (const auto& r : requests) EXPECT_EQ(r.range, "");
       EXPECT_FALSE(fs::exists(t.Local("a.bin.v1.tmp")));
     }},
    {"EndlessBodyForACompressedForm",
     // The form is inflated as it arrives, so bytes that are no DEFLATE stream are refused
     // at once, long before the cap: the mirror served something other than the file.
     [](HostileServer& t) { t.server.SetFault("/classic/files/b.pak.gz", {.generatedBytes = Fault::kEndless}); },
     Outcome::Refused, "error_server_files_mismatch",
     [](const HostileServer& t) {
       return std::vector<std::string>{
           "[ERROR] decompression failed for " + t.Local("b.pak") + " " + hv::InflateBackendName() + "=",
           "[ERROR] extraction failure classified client=classic file=b.pak errorKey=error_download_failed\n"};
     },
     [](HostileServer& t) { EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz.tmp"))); }},
    {"GzipBombForAPlainFile",
     [](HostileServer& t) { t.server.SetFault("/classic/files/a.bin", {.gzipBombBytes = Fault::kEndless}); },
     Outcome::Refused, "error_download_failed",
     [](const HostileServer& t) { return std::vector<std::string>{t.CapLine(t.FileUrl("a.bin"), 65536)}; }},
    {"EndlessManifest",
     [](HostileServer& t) { t.server.SetFault("/classic/manifest.json", {.generatedBytes = Fault::kEndless}); },
#if defined(__SANITIZE_THREAD__)
     // Under ThreadSanitizer 64 MiB can take longer than the manifest's time limit: the
     // attempt may end by that limit before the cap, and then nothing tells the mirror's
     // answer apart from no answer. Either way it ends.
     Outcome::Refused, "error_manifest_invalid", Lines({"[WARN] parallel manifest failed attempt=1 url="}), {}, false,
     false, {}, "error_server_unreachable"},
#else
     // An answer past the cap is no manifest: the mirror was reached, and sent something else.
     Outcome::Refused, "error_manifest_invalid",
     [](const HostileServer& t) {
       return std::vector<std::string>{kCapLinePrefix + t.server.BaseUrl() + "/classic/manifest.json?probe=",
                                       " maxBytes=67108864\n",  // 64 MiB
                                       "[ERROR] no mirror served a usable manifest client=classic\n"};
     }},
#endif
    {"GzipBombManifestOnEveryMirror",
     [](HostileServer& t) {
       t.AddMirrors(2);
       for (PatchServer* m : t.Mirrors()) m->SetFault("/classic/manifest.json", {.gzipBombBytes = Fault::kEndless});
     },
     Outcome::Refused, "error_manifest_invalid",
     [](const HostileServer& t) {
       std::vector<std::string> lines{"[ERROR] no mirror served a usable manifest client=classic\n"};
       for (const auto& base : t.MirrorBases()) lines.push_back(kCapLinePrefix + base + "/classic/manifest.json?probe=");
       return lines;
     }},
    {"RedirectLoop",
     [](HostileServer& t) { t.server.SetFault("/classic/files/c.bin", {.redirectTo = "/classic/files/c.bin"}); },
     Outcome::Refused, "error_download_failed",
     Lines({"[ERROR] download failure classified client=classic file=c.bin curlCode=47 "}),
     [](HostileServer& t) {
       // Ten attempts of one request and five redirects each.
       EXPECT_EQ(t.server.RequestsFor("/classic/files/c.bin").size(), 60u);
     }},
    {"RedirectToFtp",
     [](HostileServer& t) {
       t.server.SetFault("/classic/files/c.bin",
                         {.redirectTo = "ftp://127.0.0.1:" + std::to_string(t.ClosedPort()) + "/c.bin"});
     },
     Outcome::Refused, "error_download_failed",
     Lines({"[ERROR] download failure classified client=classic file=c.bin curlCode=1 "})},
    {"TemporaryFileLargerThanTheFile",
     [](HostileServer& t) { WriteFile(t.Local("a.bin.v1.tmp"), RandomBytes(70000, 34)); },  // an earlier run's
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{"[WARN] temporary file exceeds size cap, starting over path=" +
                                       t.Local("a.bin.v1.tmp") + " size=70000 maxBytes=65536\n"};
     },
     [](HostileServer& t) {
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 1u);
       EXPECT_EQ(requests[0].range, "");
     }},

    // ---- manifests the launcher must not use ------------------------------------------
    {"ManifestVersionClimbingOutOfTheInstallFolder",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["manifest_version"] = std::string("/../../victim/.bashrc") + '\0';
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({"[WARN] unusable manifest client=classic baseUrl="}), {},
     true, true},
    {"ManifestVersionWithAPathSeparator",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["manifest_version"] = "v2/../../victim";
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({"reason=bad_version"}), {}, true, true},
    {"HtmlErrorPageServedWith200",
     [](HostileServer& t) { t.server.PutFile("/classic/manifest.json", "<html><body>502 Bad Gateway</body></html>"); },
     Outcome::Refused, "error_manifest_invalid",
     Lines({"reason=not_json", "[ERROR] no mirror served a usable manifest client=classic\n"}), {}, true, true},
    {"ManifestRootNotAnObject",
     [](HostileServer& t) { t.server.PutFile("/classic/manifest.json", "[1,2,3]"); }, Outcome::Refused,
     "error_manifest_invalid", Lines({"reason=not_object"}), {}, true, true},
    {"UnsignedManifestWhereManifestsAreSigned",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       t.Serve(t.NextManifest());
     },
     Outcome::Refused, "error_manifest_signature",
     Lines({"[ERROR] manifest signature verification failed client=classic url="}), {}, true, true},
    {"ManifestSignedByAnotherKey",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text);
       t.server.PutFile("/classic/manifest.json.sig", StrangerKey().Sign(text) + "\n");
     },
     Outcome::Refused, "error_manifest_signature", Lines({"reason=Ed25519 signature does not match"}), {}, true,
     true},
    {"SignatureOverOtherBytesThanTheManifestServed",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text + " ");
       t.server.PutFile("/classic/manifest.json.sig", TrustedKey().Sign(text));
     },
     Outcome::Refused, "error_manifest_signature", Lines({"reason=Ed25519 signature does not match"}), {}, true,
     true},

    {"ControlCharactersInAManifestPath",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data/\x1b[2J\nFAKE [INFO] done\r.bin"}, {"size", 1}, {"sha256", ""}});
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid",
     Lines({"reason=unsafe_path entry=4 path=data/\\x1b[2J\\x0aFAKE [INFO] done\\x0d.bin\n"}),
     [](HostileServer& t) {
       EXPECT_EQ(LogMessages().find('\x1b'), std::string::npos);
       EXPECT_EQ(ReadFile(t.dir.path() / "launcher.log").find('\x1b'), std::string::npos);
     },
     true, true},

    // ---- manifests that are wrong in one part are not used at all ---------------------
    // Each is served as the next version of an installed client: nothing of it may be
    // applied (no file fetched, no obsolete file deleted, nothing stored changes).
    {"EntryOfTheWrongTypeAfterGoodOnes",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data/new.bin"}, {"size", "5000"}, {"sha256", std::string(64, 'a')}});
       m["files"].push_back({{"path", "c.bin"}, {"size", 1024}, {"sha256", ""}, {"action", "delete"}});
       t.Serve(m);
       t.server.ClearRequests();
     },
     Outcome::Refused, "error_manifest_invalid",
     Lines({"[WARN] unusable manifest client=classic baseUrl=", " reason=bad_entry entry=4 path=data/new.bin member=size\n",
            "[ERROR] no mirror served a usable manifest client=classic\n"}),
     [](HostileServer& t) {
       EXPECT_TRUE(fs::exists(t.Local("c.bin"))) << "a delete entry after the bad one was applied";
       for (const auto& r : t.server.Requests()) EXPECT_EQ(r.path, "/classic/manifest.json");
     },
     true, true},
    {"RunPathOutsideTheInstallFolder",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["run_path"] = "../evil.sh";
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=bad_run_path run_path=../evil.sh\n"}), {}, true,
     true},
    {"RunPathNamingNoFile",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["run_path"] = "bin/game.exe";
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=bad_run_path run_path=bin/game.exe\n"}), {}, true,
     true},
    {"OneFileListedTwiceUnderTwoSpellings",
     [](HostileServer& t) {
       json m = t.NextManifest();
       json again = m["files"][0];
       again["path"] = "./" + again["path"].get<std::string>();
       m["files"].push_back(again);
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=duplicate_path entry=4 path=a.bin first=0\n"}), {},
     true, true},
    {"FileWhereAnotherFileNeedsItsFolder",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data"}, {"size", 1}, {"sha256", std::string(64, 'a')}});
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=path_clash entry=3 path=data/d.bin folder_entry=4\n"}),
     {}, true, true},
    {"NegativeSize",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"][2]["size"] = -1;
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=bad_size entry=2 path=c.bin member=size value=-1\n"}),
     {}, true, true},
    {"DigestThatIsNoSha256",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"][2]["sha256"] = "abc";
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=bad_sha256 entry=2 path=c.bin member=sha256\n"}), {},
     true, true},
    {"ReservedDeviceName",
     [](HostileServer& t) {
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data/nul.txt"}, {"size", 1}, {"sha256", std::string(64, 'a')}});
       t.Serve(m);
     },
     Outcome::Refused, "error_manifest_invalid", Lines({" reason=uncreatable_path entry=4 path=data/nul.txt why=reserved_name\n"}),
     {}, true, true},
    {"BadManifestOnTheFirstMirrorGoodOnTheSecond",
     [](HostileServer& t) {
       // The first mirror has a tree of its own whose manifest breaks off in its last entry.
       t.extra.push_back(std::make_unique<PatchServer>());
       PatchServer& bad = *t.extra.back();
       ASSERT_TRUE(bad.Start());
       t.Publish();
       json m = t.Manifest();
       m["files"].back()["size"] = "5000";
       bad.PutFile("/classic/manifest.json", m.dump());
       t.firstMirrorIsExtra = true;
       // The good mirror answers later, so the bad answer is read (and refused) first.
       t.server.SetFault("/classic/manifest.json", {.headerDelayMs = 400, .count = 1});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{"[WARN] unusable manifest client=classic baseUrl=" + t.extra.front()->BaseUrl() +
                                       " reason=bad_entry entry=3 path=data/d.bin member=size\n"};
     },
     [](HostileServer& t) {
       for (const auto& r : t.extra.front()->Requests()) EXPECT_EQ(r.path, "/classic/manifest.json");
       EXPECT_EQ(t.config->FindClient(HostileServer::kClient)->preferred_patch_base_url, t.server.BaseUrl());
       for (const auto& f : t.files) EXPECT_FALSE(t.server.RequestsFor("/classic/files/" + f.path + (f.compressed ? ".gz" : "")).empty()) << f.path;
     }},

    // ---- links inside the install folder ----------------------------------------------
    {"DeleteEntryThroughALink",
     [](HostileServer& t) {
       t.LinkDataToVictim();
       json m = t.NextManifest();
       m["files"].push_back({{"path", "data/.bashrc"}, {"size", 0}, {"sha256", ""}, {"action", "delete"}});
       t.Serve(m);
     },
     // data/d.bin lies behind the same link: its download is refused as well.
     Outcome::Refused, "error_folder_not_writable",
     Lines({"[WARN] refusing to pass through symbolic link client=classic file=data/.bashrc link="}), {}, true},
    {"DownloadThroughALink",
     [](HostileServer& t) {
       t.LinkDataToVictim();
       t.Serve(t.NextManifest());
     },
     Outcome::Refused, "error_folder_not_writable",
     Lines({"[ERROR] refusing to write through symbolic link client=classic file=data/d.bin"}), {}, true},

    // ---- the engine's own temporary names and folders changed under it ---------------
    {"LinkAtThePartialFileOfAPlainFile",
     [](HostileServer& t) {
       fs::create_directories(t.InstallDir());
       fs::create_symlink(t.Victim() / ".bashrc", t.Local("a.bin.v1.tmp"));
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kRemovedLine + t.Local("a.bin.v1.tmp") + "\n"};
     },
     [](HostileServer& t) {
       // Nothing was resumed from the linked file's length, and the link did not become a.bin.
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 1u);
       EXPECT_EQ(requests[0].range, "");
       EXPECT_FALSE(fs::is_symlink(t.Local("a.bin")));
     }},
    {"LinkAtThePartialFileOfACompressedForm",
     [](HostileServer& t) {
       fs::create_directories(t.InstallDir());
       fs::create_symlink(t.Victim() / "form.gz", t.Local("b.pak.v1.gz.tmp"));  // to nothing yet
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kRemovedLine + t.Local("b.pak.v1.gz.tmp") + "\n"};
     },
     [](HostileServer& t) {
       EXPECT_FALSE(fs::exists(t.Victim() / "form.gz"));
       const auto requests = t.server.RequestsFor("/classic/files/b.pak.gz");
       ASSERT_EQ(requests.size(), 1u);
       EXPECT_EQ(requests[0].range, "");
     }},
    {"HardLinkAtThePartialFile",
     [](HostileServer& t) {
       fs::create_directories(t.InstallDir());
       WriteFile(t.dir.path() / "Beside" / "shared.bin", RandomBytes(1000, 77));
       fs::create_hard_link(t.dir.path() / "Beside" / "shared.bin", t.Local("a.bin.v1.tmp"));
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kRemovedLine + t.Local("a.bin.v1.tmp") + "\n"};
     },
     [](HostileServer& t) {
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       ASSERT_EQ(requests.size(), 1u);
       EXPECT_EQ(requests[0].range, "");
       EXPECT_EQ(fs::hard_link_count(t.dir.path() / "Beside" / "shared.bin"), 1u);
     }},
    {"FolderAtTheInflatedFileName",
     [](HostileServer& t) { WriteFile(t.Local("b.pak.extracttmp") + "/inside.txt", "left there"); },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kRemovedLine + t.Local("b.pak.extracttmp") + "\n"};
     },
     [](HostileServer& t) { EXPECT_FALSE(fs::exists(t.Local("b.pak.extracttmp"))); }},
    {"FolderSwappedForALinkDuringATransfer",
     [](HostileServer& t) { t.server.SetFault("/classic/files/data/d.bin", {.bytesPerSecond = 1024}); },
     Outcome::Refused, "error_folder_not_writable",
     [](const HostileServer& t) {
       return std::vector<std::string>{"[ERROR] refusing to write through symbolic link client=classic "
                                       "file=data/d.bin link=" +
                                       t.Local("data") + "\n"};
     },
     [](HostileServer& t) {
       // One transfer, into the folder that was moved away; nothing was placed or retried
       // through the link.
       EXPECT_EQ(t.server.RequestsFor("/classic/files/data/d.bin").size(), 1u);
       EXPECT_FALSE(fs::exists(t.Local("data.moved/d.bin")));
       EXPECT_TRUE(fs::is_symlink(t.Local("data")));
     },
     false, false,
     [](HostileServer& t) {
       // About a second into the two-second body, the folder is moved and a link put in its place.
       const auto end = std::chrono::steady_clock::now() + 10s;
       while (t.server.RequestsFor("/classic/files/data/d.bin").empty() && std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(5ms);
       }
       std::this_thread::sleep_for(1s);
       fs::rename(t.Local("data"), t.Local("data.moved"));
       fs::create_directory_symlink(t.Victim(), t.Local("data"));
     }},
    {"HardLinkedTargetWithItsOtherNameOutside",
     [](HostileServer& t) {
       const fs::path shared = t.dir.path() / "Beside" / "shared.bin";
       WriteFile(shared, "the player's read-only file");
       fs::permissions(shared, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       fs::remove(t.Local("c.bin"));
       fs::create_hard_link(shared, t.Local("c.bin"));
       t.Serve(t.NextManifest());
     },
     Outcome::Installed, "", Lines({"[INFO] downloaded file verified client=classic file=c.bin "}),
     [](HostileServer& t) {
       // c.bin got a file of its own; the other name kept its content (the snapshot) and mode.
       const fs::path shared = t.dir.path() / "Beside" / "shared.bin";
       EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       EXPECT_EQ(fs::hard_link_count(shared), 1u);
     },
     true},

    // ---- where a run may write, what it may fetch, and what it says when it cannot ----
    {"InstallFolderIsTheFileSystemRoot",
     [](HostileServer& t) {
       // From "/", these manifest paths name a file beside the install and a new file in a
       // folder that no client owns.
       const std::string victim = (t.Victim() / ".bashrc").relative_path().generic_string();
       const std::string planted = (t.dir.path() / "Beside" / "planted.txt").relative_path().generic_string();
       t.server.PutFile("/classic/files/" + planted, "planted");
       t.Serve({{"manifest_version", "v2"},
                {"run_path", "game.exe"},
                {"files",
                 {{{"path", victim}, {"size", 0}, {"sha256", ""}, {"action", "delete"}},
                  {{"path", planted}, {"size", 7}, {"sha256", Sha256Hex("planted")}}}}});
       // config.json edited by hand: set-install-path would have refused it.
       ASSERT_TRUE(t.config->ModifyClient(HostileServer::kClient, [](ClientEntry& e) { e.install_path = "/"; }));
       t.server.ClearRequests();
     },
     Outcome::Refused, "error_install_folder_refused",
     Lines({"[ERROR] install folder refused client=classic path=/ reason=/ is the root of a file system\n"}),
     [](HostileServer& t) {
       EXPECT_TRUE(t.server.Requests().empty()) << "not even the manifest is fetched";
       EXPECT_EQ(t.config->FindClient(HostileServer::kClient)->install_state, kInstallStateReady);
     },
     true, true},
    {"NoMirrorAnswers",
     [](HostileServer& t) {
       DeploymentSettings settings;
       settings.mirror_urls = {"http://127.0.0.1:" + std::to_string(t.ClosedPort())};
       settings.patch_url = settings.mirror_urls.front();
       t.config->ApplyDeploymentSettings(settings);
       t.server.ClearRequests();
     },
     Outcome::Refused, "error_server_unreachable", Lines({"[ERROR] empty manifest response client=classic\n"}),
     [](HostileServer& t) {
       EXPECT_TRUE(t.server.Requests().empty());
       // Nothing was learnt about the install: it is not marked as needing an update.
       EXPECT_EQ(t.config->FindClient(HostileServer::kClient)->install_state, kInstallStateReady);
     },
     true},
    // manifest.json.sig is read up to 4 KiB (4096 bytes): a valid signature padded past that is
    // cut off and refused, one padded to exactly that is taken.
    {"SignatureFileOneByteOver4KiB",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text);
       t.server.PutFile("/classic/manifest.json.sig", PaddedTo(TrustedKey().Sign(text), 4097));
       t.server.ClearRequests();
     },
     Outcome::Refused, "error_manifest_signature",
     [](const HostileServer& t) {
       return std::vector<std::string>{kCapLinePrefix + t.server.BaseUrl() + "/classic/manifest.json.sig?probe=",
                                       " maxBytes=4096\n"};
     },
     [](HostileServer& t) { EXPECT_TRUE(t.server.RequestsFor("/classic/files/a.bin").empty()); }, true, true},
    {"SignatureFileOfExactly4KiB",
     [](HostileServer& t) {
       t.UseManifestKey(TrustedKey().publicB64);
       const std::string text = t.NextManifest().dump();
       t.server.PutFile("/classic/manifest.json", text);
       t.server.PutFile("/classic/manifest.json.sig", PaddedTo(TrustedKey().Sign(text), 4096));
     },
     Outcome::Installed, "", Lines({"[INFO] manifest signature verified client=classic"}),
     [](HostileServer& t) { EXPECT_EQ(t.LogSinceMark().find("exceeded size cap"), std::string::npos); }, true},

    // ---- mirrors that are wrong, slow or half-broken ----------------------------------
    {"WrongBytesOnTheFirstMirror",
     [](HostileServer& t) {
       LeadWithTheTestServer(t, 2);
       SpoilFiles(t, t.server, {.corrupt = true});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       const ClientFile& a = t.File("a.bin");
       return std::vector<std::string>{"[WARN] mirror served bytes that failed verification client=classic file=a.bin url=" +
                                       MirrorFileUrl(t.server, a) + " failures=1 nextUrl=" +
                                       MirrorFileUrl(*t.extra[0], a) + "\n"};
     },
     [](HostileServer& t) {
       // One download of each file from the bad mirror, then the next one in the walk's
       // order serves it; the third is never needed.
       for (const ClientFile& f : t.files) {
         EXPECT_EQ(t.server.RequestsFor(RemotePath(f)).size(), 1u) << f.path;
         EXPECT_EQ(t.extra[0]->RequestsFor(RemotePath(f)).size(), 1u) << f.path;
         EXPECT_TRUE(t.extra[1]->RequestsFor(RemotePath(f)).empty()) << f.path;
       }
     }},
    {"DamagedCompressedFormOnTheFirstMirror",
     [](HostileServer& t) {
       LeadWithTheTestServer(t, 1);
       t.server.SetFault("/classic/files/b.pak.gz", {.corrupt = true});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       const ClientFile& b = t.File("b.pak");
       return std::vector<std::string>{"[WARN] mirror served bytes that failed verification client=classic file=b.pak url=" +
                                       MirrorFileUrl(t.server, b) + " failures=1 nextUrl=" +
                                       MirrorFileUrl(*t.extra[0], b) + "\n"};
     },
     [](HostileServer& t) {
       EXPECT_EQ(t.server.RequestsFor("/classic/files/b.pak.gz").size(), 1u);
       EXPECT_EQ(t.extra[0]->RequestsFor("/classic/files/b.pak.gz").size(), 1u);
       EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz.tmp")));
       // The other files came from the first mirror alone.
       for (const ClientFile& f : t.files) {
         if (!f.compressed) {
           EXPECT_TRUE(t.extra[0]->RequestsFor(RemotePath(f)).empty()) << f.path;
         }
       }
     }},
    {"WrongBytesOnEveryMirror",
     [](HostileServer& t) {
       LeadWithTheTestServer(t, 2);
       for (PatchServer* m : t.Mirrors()) SpoilFiles(t, *m, {.corrupt = true});
     },
     Outcome::Refused, "error_server_files_mismatch",
     Lines({kMismatchVerdict, " mirrors=3 failuresPerMirror=2 errorKey=error_server_files_mismatch\n"}),
     // Twice from each mirror, then the file ends: not ten full downloads.
     [](HostileServer& t) { ExpectAskedAtMost(t, 2, kMismatchVerdict); }},
    {"FirstMirrorTricklingOneBytePerSecond",
     [](HostileServer& t) {
       // More files than workers: the last ones start only after the first cut-off.
       for (int i = 0; i < 4; ++i) {
         // Smaller than every other file, so that they are taken last.
         t.files.push_back({.path = "more/" + std::to_string(i) + ".bin", .content = RandomBytes(512, 40 + i)});
       }
       LeadWithTheTestServer(t, 1);
       SpoilFiles(t, t.server, {.bytesPerSecond = 1});
       t.adjustTransfer = ShortFloorWindow;
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{
           "[WARN] transfer below average rate floor bytes=",
           "[WARN] mirror too slow, later files try it last client=classic baseUrl=" + t.server.BaseUrl() + "\n"};
     },
     [](HostileServer& t) {
       ExpectServedBySecondMirror(t);
       // Files started after the slow mirror was found out go to the healthy one first.
       for (std::size_t i = 5; i < t.files.size(); ++i) {
         EXPECT_TRUE(t.server.RequestsFor(RemotePath(t.files[i])).empty()) << t.files[i].path;
       }
     }},
    {"FirstMirrorTricklingJustAboveTheLowSpeedLimit",
     [](HostileServer& t) {
       LeadWithTheTestServer(t, 1);
       SpoilFiles(t, t.server, {.bytesPerSecond = 300});
       t.adjustTransfer = ShortFloorWindow;
     },
     Outcome::Installed, "",
     Lines({"[INFO] slow transfer timeout, moving to the next mirror for file download url="}),
     [](HostileServer& t) {
       ExpectServedBySecondMirror(t);
       // The second mirror resumed what the first had sent.
       for (const ClientFile& f : t.files) {
         if (t.server.RequestsFor(RemotePath(f)).empty()) continue;
         EXPECT_EQ(t.extra[0]->RequestsFor(RemotePath(f)).at(0).range.rfind("bytes=", 0), 0u) << f.path;
       }
     }},
    {"EveryMirrorTrickling",
     [](HostileServer& t) {
       LeadWithTheTestServer(t, 1);
       for (PatchServer* m : t.Mirrors()) SpoilFiles(t, *m, {.bytesPerSecond = 1});
       t.adjustTransfer = ShortFloorWindow;
     },
     Outcome::Refused, "error_download_timeout",
     Lines({kTooSlowVerdict, " mirrors=2 slowCutOffs=4 errorKey=error_download_timeout\n"}),
     [](HostileServer& t) { ExpectAskedAtMost(t, 2, kTooSlowVerdict); }},
    {"EveryMirrorOfALongListTrickling",
     [](HostileServer& t) {
       t.files = {t.files[0]};
       LeadWithTheTestServer(t, 4);
       for (PatchServer* m : t.Mirrors()) SpoilFiles(t, *m, {.bytesPerSecond = 1});
       t.adjustTransfer = [](const TransferOptions& o) {
         TransferOptions fast = o;
         fast.minAverageTime = 1;
         return fast;
       };
     },
     Outcome::Refused, "error_download_timeout",
     Lines({kTooSlowVerdict + "a.bin mirrors=5 slowCutOffs=8 errorKey=error_download_timeout\n"}),
     [](HostileServer& t) {
       // Eight cut-offs in all, however many mirrors there are: the first three twice.
       const std::vector<std::size_t> expected{2, 2, 2, 1, 1};
       std::vector<std::size_t> asked;
       for (PatchServer* m : t.Mirrors()) asked.push_back(m->RequestsFor("/classic/files/a.bin").size());
       EXPECT_EQ(asked, expected);
     }},

    // ---- chunks that lie -----------------------------------------------------------------
    // An installed chunked file's next version: where a piece or the chunk list cannot be
    // trusted, the file takes its whole transfer (once, logged once) and still installs;
    // where the whole file lies too on every mirror, the run ends with the engine's verdict.
    {"ChunkWithWrongBytes",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.SetFault(StorePath(t.freshPieces[0]), {.corrupt = true});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kFallbackLine + "piece failed verification url=" + ChunkUrl(t.server, t.freshPieces[0]) + "\n"};
     },
     WholeFileOnceAfter(UpToTheFirstFreshPiece), true},
    {"ChunkOneByteShort",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       const std::string bytes = PieceBytes(t, t.freshPieces[0]);
       t.server.PutFile(StorePath(t.freshPieces[0]), bytes.substr(0, bytes.size() - 1));
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kFallbackLine + "piece failed verification url=" + ChunkUrl(t.server, t.freshPieces[0]) + "\n"};
     },
     WholeFileOnceAfter(UpToTheFirstFreshPiece), true},
    {"ChunkOneByteLonger",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.PutFile(StorePath(t.freshPieces[0]), PieceBytes(t, t.freshPieces[0]) + "x");
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       const std::string url = ChunkUrl(t.server, t.freshPieces[0]);
       return std::vector<std::string>{t.CapLine(url, t.freshPieces[0].storedSize),
                                       kFallbackLine + "piece not served url=" + url + "\n"};
     },
     WholeFileOnceAfter(UpToTheFirstFreshPiece), true},
    {"EndlessChunk",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.SetFault(StorePath(t.freshPieces[0]), {.generatedBytes = Fault::kEndless});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       const std::string url = ChunkUrl(t.server, t.freshPieces[0]);
       return std::vector<std::string>{t.CapLine(url, t.freshPieces[0].storedSize),
                                       kFallbackLine + "piece not served url=" + url + "\n"};
     },
     [](HostileServer& t) {
       WholeFileOnceAfter(UpToTheFirstFreshPiece)(t);
       ExpectSentAtMost(t, StorePath(t.freshPieces[0]), t.freshPieces[0].storedSize);
     },
     true},
    {"ChunkStallingAfterItsFirstBytes",
     // A piece's transfer has the limits of any transfer: a stalled one is cut off by the
     // average-rate floor (its window shortened here) and does not hold the file.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.MakeUpdater({}, {.adjustTransfer = ShortFloorWindow});
       t.updater->SetSkipLauncherCheck(true);
       t.server.SetFault(StorePath(t.freshPieces[0]), {.stallAfterBytes = 1000});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{"[WARN] transfer below average rate floor bytes=",
                                       kFallbackLine + "piece not served url=" + ChunkUrl(t.server, t.freshPieces[0]) + "\n"};
     },
     WholeFileOnceAfter(UpToTheFirstFreshPiece), true},
    {"GzipBombForAChunk",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.SetFault(StorePath(t.freshPieces[0]), {.gzipBombBytes = Fault::kEndless});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{t.CapLine(ChunkUrl(t.server, t.freshPieces[0]), t.freshPieces[0].storedSize)};
     },
     WholeFileOnceAfter(UpToTheFirstFreshPiece), true},
    {"CompressedChunkInflatingPastItsSize",
     // Exactly the stored size, but a DEFLATE stream of far more bytes than the piece has.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       const ChunkEntry& piece = t.freshPieces.back();
       std::string bomb = RawDeflate(std::string(std::size_t{piece.size} * 4, 'z'));
       ASSERT_LT(bomb.size(), piece.storedSize);
       bomb.resize(piece.storedSize, '\0');
       t.server.PutFile(StorePath(piece), bomb);
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kFallbackLine + "piece failed verification url=" + ChunkUrl(t.server, t.freshPieces.back()) + "\n"};
     },
     WholeFileOnceAfter([](const HostileServer& t) { return t.freshPieces.back().offset; }), true},
    {"EndlessChunkList",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.SetFault(ListPath(t), {.generatedBytes = Fault::kEndless});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       const std::string url = t.server.Url(ListPath(t));
       return std::vector<std::string>{t.CapLine(url, t.newChunks.list.size()),
                                       kFallbackLine + "piece not served url=" + url + "\n"};
     },
     [](HostileServer& t) {
       WholeFileOnceAfter(NothingBuilt)(t);
       ExpectSentAtMost(t, ListPath(t), t.newChunks.list.size());
       EXPECT_TRUE(t.server.RequestsFor(StorePath(t.freshPieces[0])).empty());
     },
     true},
    {"ChunkListWithWrongBytes",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       t.server.SetFault(ListPath(t), {.corrupt = true});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kFallbackLine + "piece failed verification url=" + t.server.Url(ListPath(t)) + "\n"};
     },
     WholeFileOnceAfter(NothingBuilt), true},
    {"ChunkListOfAnotherFile",
     // The manifest names a true list, but the older version's: its pieces would build
     // the older file.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       ServeChunkList(t, CutIntoChunks(t.olderCopy).list);
     },
     Outcome::Installed, "", Lines({kFallbackLine + "chunk list describes another file\n"}),
     WholeFileOnceAfter(NothingBuilt), true},
    {"ChunkListWhosePiecesBuildAnotherFile",
     // The new file's size and digest over the older version's pieces: every piece checks
     // out, the file they build does not, and nothing of it is kept for the whole transfer,
     // which follows in the same attempt.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       const std::string older = CutIntoChunks(t.olderCopy).list;
       const std::string header = t.newChunks.list.substr(0, kChunkListHeaderSize);
       ServeChunkList(t, header.substr(0, 32) + older.substr(32, 8) + header.substr(40) + older.substr(kChunkListHeaderSize));
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kFallbackLine + "built file does not match its entry localSha256=" +
                                       Sha256Hex(t.olderCopy) + "\n"};
     },
     [](HostileServer& t) {
       EXPECT_EQ(Count(t.LogSinceMark(), kBuiltLine), 0u);
       EXPECT_TRUE(t.Sleeps().empty()) << "the whole transfer waited for a retry";
       const auto whole = t.server.RequestsFor(kChunkedPath);
       ASSERT_EQ(whole.size(), 1u);
       EXPECT_EQ(whole[0].range, "");
     },
     true},
    {"ChunkListWithATinyRuleOverALargeOlderCopy",
     // The list's rule is the publisher's to choose, and the older copy is cut by it into
     // many more pieces than the list has; the index is the list's, so the build holds what
     // the list needs and still finds every piece the copy has.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t);
       ClientFile& f = t.files.back();
       f.content = t.olderCopy.substr(0, 16 << 10);
       t.Publish();
       const StoredChunks tiny = CutIntoChunks(f.content, ChunkRule{64, 256, 1024});
       for (const ChunkEntry& c : tiny.pieces) t.server.PutFile(StorePath(c), PieceBytes(t, c));
       ServeChunkList(t, tiny.list);
     },
     Outcome::Installed, "", Lines({kBuiltLine}),
     [](HostileServer& t) {
       const std::string log = t.LogSinceMark();
       const std::string counts = "[INFO] chunked transfer client=classic file=data/big.pak chunks=";
       const std::size_t at = log.find(counts);
       ASSERT_NE(at, std::string::npos);
       const std::uint64_t chunks = std::stoull(log.substr(at + counts.size()));
       const std::size_t local = log.find(" localPieces=", at);
       ASSERT_NE(local, std::string::npos);
       EXPECT_GT(std::stoull(log.substr(local + 13)), 10 * chunks);
       const std::size_t reused = log.find(" reused=", log.find(kBuiltLine, at));
       ASSERT_NE(reused, std::string::npos);
       EXPECT_GE(std::stoull(log.substr(reused + 8)), chunks - 2);
       EXPECT_TRUE(t.server.RequestsFor(kChunkedPath).empty());
     },
     true},
    {"ChunkLyingOnTheFirstMirrorOnly",
     // The second mirror serves the piece the first lies about, and the first goes last for
     // the file's later pieces: the file is built without another request to the liar.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t, 1);
       t.server.SetFault(StorePath(t.freshPieces[0]), {.corrupt = true});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{kBuiltLine, kMirrorFailedLine + "url=" + ChunkUrl(t.server, t.freshPieces[0]) +
                                                       " reason=verification\n"};
     },
     [](HostileServer& t) {
       EXPECT_EQ(Count(t.LogSinceMark(), kFallbackLine), 0u);
       EXPECT_EQ(Count(t.LogSinceMark(), kMirrorFailedLine), 1u);
       const std::vector<ChunkEntry>& fresh = t.freshPieces;
       EXPECT_EQ(t.server.RequestsFor(StorePath(fresh[0])).size(), 1u);
       EXPECT_EQ(t.extra[0]->RequestsFor(StorePath(fresh[0])).size(), 1u);
       // Each later piece is asked for once; of the liar only by the threads that had started
       // on it before its lie was known.
       std::size_t fromTheLiar = 0;
       for (std::size_t i = 1; i < fresh.size(); ++i) {
         const std::size_t asked = t.server.RequestsFor(StorePath(fresh[i])).size();
         EXPECT_EQ(asked + t.extra[0]->RequestsFor(StorePath(fresh[i])).size(), 1u) << i;
         fromTheLiar += asked;
       }
       EXPECT_LT(fromTheLiar, kPieceFetchThreads);
       // Pieces the older copy has are never fetched, nor is the whole file.
       for (PatchServer* m : t.Mirrors()) EXPECT_TRUE(m->RequestsFor(kChunkedPath).empty());
     },
     true},
    {"ChunksTricklingOnTheFirstMirror",
     // Every piece trickles from the first mirror, each slowly enough to end within a whole
     // transfer's minute: the first piece is cut off by a piece's ten-second window, and the
     // mirror goes last for the later pieces and for the run's later files.
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t, 1);
       for (const ChunkEntry& c : t.freshPieces) t.server.SetFault(StorePath(c), {.bytesPerSecond = 1000});
     },
     Outcome::Installed, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{" minAverageRate=4096 minAverageTime=10\n",
                                       "[WARN] mirror too slow, later files try it last client=classic baseUrl=" +
                                           t.server.BaseUrl() + "\n",
                                       // whichever piece the threads found slow first
                                       kMirrorFailedLine + "url=" + t.server.BaseUrl() + "/classic/chunks/",
                                       " reason=curlCode=28 httpStatus=200\n",
                                       kBuiltLine};
     },
     [](HostileServer& t) {
       EXPECT_EQ(Count(t.LogSinceMark(), kFallbackLine), 0u);
       // Only the threads that had started on the first mirror before it was found slow.
       std::size_t trickled = 0;
       for (const ChunkEntry& c : t.freshPieces) trickled += t.server.RequestsFor(StorePath(c)).size();
       EXPECT_LE(trickled, kPieceFetchThreads);
     },
     true},
    {"ChunkAndWholeFileLyingOnEveryMirror",
     [](HostileServer& t) {
       InstallThenChangeAChunkedFile(t, 1);
       for (PatchServer* m : t.Mirrors()) {
         m->SetFault(StorePath(t.freshPieces[0]), {.corrupt = true});
         m->SetFault(kChunkedPath, {.corrupt = true});
       }
     },
     Outcome::Refused, "error_server_files_mismatch",
     [](const HostileServer& t) {
       return std::vector<std::string>{
           kFallbackLine + "piece failed verification url=" + ChunkUrl(*t.extra[0], t.freshPieces[0]) + "\n",
           kMismatchVerdict + "data/big.pak mirrors=2 failuresPerMirror=2 errorKey=error_server_files_mismatch\n"};
     },
     [](HostileServer& t) {
       EXPECT_EQ(Count(t.LogSinceMark(), kFallbackLine), 1u);
       EXPECT_EQ(ReadFile(t.Local(kChunked)), t.olderCopy) << "the older copy is left as it was";
       for (PatchServer* m : t.Mirrors()) {
         EXPECT_EQ(m->RequestsFor(StorePath(t.freshPieces[0])).size(), 1u) << m->BaseUrl();
         EXPECT_EQ(m->RequestsFor(kChunkedPath).size(), 2u) << m->BaseUrl();
       }
     },
     true},
};

TEST_P(HostileServer, Run) {
  const Attack& a = GetParam();
  if (a.installedFirst) {
    Publish();
    MakeUpdater();
    updater->SetSkipLauncherCheck(true);
    RunToEnd();
    ASSERT_EQ(updater->status(), UpdaterStatus::READY);
    a.arrange(*this);
    if (HasFatalFailure()) return;
  } else {
    a.arrange(*this);
    if (HasFatalFailure()) return;
    Publish();
    std::vector<std::string> mirrors = extra.empty() ? std::vector<std::string>{} : MirrorBases();
    if (firstMirrorIsExtra) std::rotate(mirrors.begin(), mirrors.begin() + 1, mirrors.end());
    MakeUpdater(mirrors, {.adjustTransfer = adjustTransfer});
    updater->SetSkipLauncherCheck(true);
  }
  const Snapshot before = Outside();
  const std::vector<std::string> storedBefore = Stored();
  Mark();

  std::thread during;
  if (a.duringRun) during = std::thread([&] { a.duringRun(*this); });
  RunToEnd();
  if (during.joinable()) during.join();
  EXPECT_EQ(updater->status(), a.outcome == Outcome::Installed ? UpdaterStatus::READY : UpdaterStatus::STATUS_ERROR);
  if (a.outcome == Outcome::Installed) {
    for (const auto& f : files) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
  }
  if (a.orErrorKey.empty() || updater->ErrorKey() != a.orErrorKey) {
    EXPECT_EQ(updater->ErrorKey(), a.errorKey);
  }
  const std::string log = LogSinceMark();
  for (const std::string& line : a.lines(*this)) EXPECT_NE(log.find(line), std::string::npos) << line;
  if (a.check) a.check(*this);

  ExpectNothingOversized();
  EXPECT_EQ(Outside(), before);
  if (a.storedUnchanged) {
    EXPECT_EQ(Stored(), storedBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServer, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// What the refusals must not break: a good mirror behind a bad one, signed manifests, and
// the file names real clients have.
class HostileServerSurvived : public HostileServer {
 protected:
  void SetUp() override {
    HostileServer::SetUp();
    Publish();
    MakeUpdater();
    updater->SetSkipLauncherCheck(true);
    RunToEnd();
    ASSERT_EQ(updater->status(), UpdaterStatus::READY);
  }
};

TEST_F(HostileServerSurvived, AGoodMirrorBehindAnHtmlPageServesTheUpdate) {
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
  EXPECT_EQ(updater->status(), UpdaterStatus::READY);
  EXPECT_EQ(ReadFile(Local("data/new.pak")), "new content");
  EXPECT_EQ(config->FindClient(kClient)->version, "v2");
  EXPECT_EQ(config->FindClient(kClient)->preferred_patch_base_url, good.BaseUrl());
}

TEST_F(HostileServerSurvived, ASignedManifestInstallsAndItsSignatureIsFetchedLikeTheManifest) {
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
  EXPECT_EQ(updater->status(), UpdaterStatus::READY);
  EXPECT_EQ(ReadFile(Local("data/new.pak")), "signed content");
  EXPECT_NE(LogSinceMark().find("[INFO] manifest signature verified client=classic"), std::string::npos);
  const auto manifest = server.RequestsFor("/classic/manifest.json");
  const auto signature = server.RequestsFor("/classic/manifest.json.sig");
  ASSERT_EQ(manifest.size(), 1u);
  ASSERT_EQ(signature.size(), 1u);
  EXPECT_EQ(signature[0].params.at("probe"), manifest[0].params.at("probe"));
}

TEST_F(HostileServerSurvived, NamesWithSpacesPercentSignsAndNonAsciiLettersInstall) {
  files.push_back({.path = "System Files/Ünïcode #1.dat", .content = "unicode"});
  files.push_back({.path = "data/100% done?.txt", .content = "percent"});
  files.push_back({.path = "data/a+b&c=d;e.txt", .content = std::string(4000, 'z'), .compressed = true});
  Publish();
  Serve(NextManifest());
  server.ClearRequests();

  RunToEnd();
  ASSERT_EQ(updater->status(), UpdaterStatus::READY) << updater->ErrorKey();
  EXPECT_EQ(ReadFile(Local("System Files/Ünïcode #1.dat")), "unicode");
  EXPECT_EQ(ReadFile(Local("data/100% done?.txt")), "percent");
  EXPECT_EQ(ReadFile(Local("data/a+b&c=d;e.txt")), std::string(4000, 'z'));
  // One request per file: each name reached the server whole on the first try.
  EXPECT_EQ(server.RequestsFor("/classic/files/data/100% done?.txt").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/classic/files/data/a+b&c=d;e.txt.gz").size(), 1u);
}

}  // namespace
}  // namespace hv::test
