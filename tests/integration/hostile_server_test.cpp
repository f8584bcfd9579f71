// Whole installs of a small client from a patch server that attacks the launcher: each row
// arranges one attack, runs the update check and the download run, and checks how the run
// ended, what the log says, that no file on disk grew past what the manifest allows and
// that nothing outside the install folder changed.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/update_fixture.h"
#include "net/mirrors.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

class HostileServer;

enum class Outcome {
  Installed,     // the attack is survived and the client installs
  FileFails,     // the manifest arrives, the download run ends STATUS_ERROR
  ManifestFails  // no usable manifest: the update check ends STATUS_ERROR
};

struct Attack {
  const char* name;
  std::function<void(HostileServer&)> arrange;  // after the default files exist, before publishing
  Outcome outcome;
  std::string errorKey;  // the key the run ends with
  // Texts the log must hold (each a substring).
  std::function<std::vector<std::string>(const HostileServer&)> lines;
  std::function<void(HostileServer&)> check = {};  // anything else to look at
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

// Size and content of every file below `root`, by path, leaving out what `skip` names.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (skip(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().string()] = ReadFile(it->path());
  }
  return out;
}

class HostileServer : public UpdateFixture, public ::testing::WithParamInterface<Attack> {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    files = {
        {.path = "a.bin", .content = RandomBytes(65536, 31)},
        {.path = "b.pak", .content = RandomBytes(32768, 32), .compressed = true},
        {.path = "c.bin", .content = RandomBytes(1024, 33)},
    };
    // What an attack must not touch: a folder beside the install folder.
    WriteFile(dir.path() / "Beside" / "keep.txt", "the player's own file");
  }

 public:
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

  // Everything the run may not change: the work folder without the install folder and the
  // launcher's own state files.
  Snapshot Outside() const {
    const fs::path install = fs::path(InstallDir());
    return TakeSnapshot(dir.path(), [&](const fs::path& p) {
      const std::string name = p.filename().string();
      return p == install || name == "launcher.log" || name == "config.json" || name == "file_hash_cache";
    });
  }

  // No file in the install folder is larger than the transfer it belongs to may be.
  void ExpectNothingOversized() const {
    if (!fs::exists(InstallDir())) return;
    std::uint64_t largest = 0;
    std::map<std::string, std::uint64_t> limits;
    for (const auto& f : files) {
      const std::uint64_t limit =
          std::max<std::uint64_t>(f.content.size(), f.compressed ? static_cast<std::uint64_t>(FormSize(f.path)) : 0);
      limits[f.path] = limit;
      largest = std::max(largest, limit);
    }
    for (const auto& entry : fs::recursive_directory_iterator(InstallDir())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), InstallDir()).string();
      std::uint64_t limit = largest;
      for (const auto& [path, l] : limits) {
        if (name == path || name.rfind(path + ".", 0) == 0) limit = l;
      }
      EXPECT_LE(entry.file_size(), limit) << name;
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

 private:
  PatchServer closed_;
};

const std::string kCapLinePrefix = "[ERROR] download exceeded size cap url=";

const std::vector<Attack> kAttacks = {
    {"EndlessBodyForAPlainFile",
     [](HostileServer& t) { t.server.SetFault("/classic/files/a.bin", {.generatedBytes = Fault::kEndless}); },
     Outcome::FileFails, "error_download_failed",
     [](const HostileServer& t) { return std::vector<std::string>{t.CapLine(t.FileUrl("a.bin"), 65536)}; },
     [](HostileServer& t) {
       // Every attempt starts from zero again: nothing of an oversized body is resumed.
       const auto requests = t.server.RequestsFor("/classic/files/a.bin");
       EXPECT_EQ(requests.size(), 10u);
       for (const auto& r : requests) EXPECT_EQ(r.range, "");
       EXPECT_FALSE(fs::exists(t.Local("a.bin.v1.tmp")));
     }},
    {"EndlessBodyForACompressedForm",
     [](HostileServer& t) { t.server.SetFault("/classic/files/b.pak.gz", {.generatedBytes = Fault::kEndless}); },
     Outcome::FileFails, "error_download_failed",
     [](const HostileServer& t) {
       return std::vector<std::string>{t.CapLine(t.FileUrl("b.pak.gz"), t.FormSize("b.pak"))};
     },
     [](HostileServer& t) { EXPECT_FALSE(fs::exists(t.Local("b.pak.v1.gz.tmp"))); }},
    {"GzipBombForAPlainFile",
     [](HostileServer& t) { t.server.SetFault("/classic/files/a.bin", {.gzipBombBytes = Fault::kEndless}); },
     Outcome::FileFails, "error_download_failed",
     [](const HostileServer& t) { return std::vector<std::string>{t.CapLine(t.FileUrl("a.bin"), 65536)}; }},
    {"EndlessManifest",
     [](HostileServer& t) { t.server.SetFault("/classic/manifest.json", {.generatedBytes = Fault::kEndless}); },
     Outcome::ManifestFails, "",
     [](const HostileServer& t) {
       return std::vector<std::string>{
           kCapLinePrefix + t.server.BaseUrl() + "/classic/manifest.json?probe=",
           " maxBytes=" + std::to_string(kManifestMaxBytes) + "\n",
           "[ERROR] empty manifest response client=classic\n"};
     }},
    {"GzipBombManifestOnEveryMirror",
     [](HostileServer& t) {
       t.AddMirrors(2);
       for (PatchServer* m : t.Mirrors()) m->SetFault("/classic/manifest.json", {.gzipBombBytes = Fault::kEndless});
     },
     Outcome::ManifestFails, "",
     [](const HostileServer& t) {
       std::vector<std::string> lines{"[ERROR] empty manifest response client=classic\n"};
       for (const auto& base : t.MirrorBases()) lines.push_back(kCapLinePrefix + base + "/classic/manifest.json?probe=");
       return lines;
     }},
    {"RedirectLoop",
     [](HostileServer& t) { t.server.SetFault("/classic/files/c.bin", {.redirectTo = "/classic/files/c.bin"}); },
     Outcome::FileFails, "error_download_failed",
     [](const HostileServer&) {
       return std::vector<std::string>{"[ERROR] download failure classified client=classic file=c.bin curlCode=47 "};
     },
     [](HostileServer& t) {
       // Ten attempts of one request and five redirects each.
       EXPECT_EQ(t.server.RequestsFor("/classic/files/c.bin").size(), 60u);
     }},
    {"RedirectToFtp",
     [](HostileServer& t) {
       t.server.SetFault("/classic/files/c.bin",
                         {.redirectTo = "ftp://127.0.0.1:" + std::to_string(t.ClosedPort()) + "/c.bin"});
     },
     Outcome::FileFails, "error_download_failed",
     [](const HostileServer&) {
       return std::vector<std::string>{"[ERROR] download failure classified client=classic file=c.bin curlCode=1 "};
     }},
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
};

TEST_P(HostileServer, Run) {
  const Attack& a = GetParam();
  a.arrange(*this);
  if (HasFatalFailure()) return;
  Publish();
  MakeUpdater(extra.empty() ? std::vector<std::string>{} : MirrorBases());
  const Snapshot before = Outside();

  const bool checked = updater->UpdateCheck();
  EXPECT_EQ(checked, a.outcome != Outcome::ManifestFails);
  if (checked) updater->RunDownloadQueue();

  switch (a.outcome) {
    case Outcome::Installed:
      EXPECT_EQ(updater->status.load(), UpdaterStatus::DOWNLOADING);
      for (const auto& f : files) EXPECT_EQ(ReadFile(Local(f.path)), f.content) << f.path;
      break;
    case Outcome::FileFails:
    case Outcome::ManifestFails:
      EXPECT_EQ(updater->status.load(), UpdaterStatus::STATUS_ERROR);
      break;
  }
  EXPECT_EQ(updater->ErrorKey(), a.errorKey);
  const std::string log = LogMessages();
  for (const std::string& line : a.lines(*this)) EXPECT_NE(log.find(line), std::string::npos) << line;
  if (a.check) a.check(*this);

  ExpectNothingOversized();
  EXPECT_EQ(Outside(), before);
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServer, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv::test
