// The chunk store as halvorn-publish builds, verifies and prunes it, and a launcher that
// knows nothing of chunks installing and updating from such a tree through nginx.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "e2e/nginx_server.h"
#include "halvorn/build_config.h"
#include "integration/cli_process.h"
#include "integration/patch_server.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"
#include "update/manifest/chunk_list.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kPublish = std::string(HALVORN_LAUNCHER_DIR) + "/halvorn-publish";
constexpr std::size_t kBig = 3 << 20;  // cut into about 48 chunks of the default rule

class PublishChunks : public ::testing::Test {
 protected:
  PublishChunks() {
    WriteFile(src / "bin/game.sh", "#!/bin/sh\necho played\n");
    WriteFile(src / "data/archive.pak", RandomBytes(kBig, 1));
    std::string text;
    for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
    WriteFile(src / "data/text.dat", text);
    WriteFile(src / "data/small.bin", RandomBytes(300000, 2));
  }

  ProcessResult Publish(const std::vector<std::string>& args) {
    return RunProgram(dir.path(), dir.path(), kPublish, args);
  }
  ProcessResult PublishClient(const std::string& version, const std::string& chunkMin = "1000000") {
    std::vector<std::string> args{"client", "--id",        "classic", "--version", version,
                                  "--run-path", "bin/game.sh", "--chunk-min", chunkMin};
    args.push_back(src.string());
    args.push_back(out.string());
    return Publish(args);
  }
  ProcessResult Verify(const fs::path& tree) { return Publish({"verify", tree.string()}); }
  // Publishes into the tree `nginx` serves, and points the launcher folder at it.
  void ServeFrom(const Nginx& nginx) {
    out = nginx.Root();
    WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", nginx.BaseUrl()}}.dump(), kBuildSettingsKey));
  }

  json Manifest() const { return json::parse(ReadFile(out / "classic/manifest.json")); }
  json Entry(const std::string& path) const {
    const json manifest = Manifest();  // held by name: a range over a temporary's member dangles
    for (const json& e : manifest["files"]) {
      if (e["path"] == path) return e;
    }
    return nullptr;
  }
  ChunkList ListOf(const std::string& path) const {
    const json e = Entry(path);
    const std::string bytes = ReadFile(out / "classic/chunks" / (e["chunk_list_sha256"].get<std::string>() + ".list"));
    std::string why;
    const std::optional<ChunkList> list = ParseChunkList(bytes, why);
    EXPECT_TRUE(list) << why;
    return list.value_or(ChunkList{});
  }
  std::set<std::string> StoreNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out / "classic/chunks")) names.insert(e.path().filename().string());
    return names;
  }

  // `data` with 4 bytes changed a third of the way in and 1 KiB inserted at two thirds.
  static std::string Edited(std::string data) {
    for (int i = 0; i < 4; ++i) data[data.size() / 3 + i] = static_cast<char>(~data[data.size() / 3 + i]);
    data.insert(data.size() * 2 / 3, RandomBytes(1024, 99));
    return data;
  }

  ScopedWorkDir dir;
  fs::path src = dir.path() / "src";
  fs::path out = dir.path() / "tree";
  fs::path installed = dir.path() / "Classic";  // where halvorn-cli installs the client
};

std::set<std::string> Digests(const ChunkList& list) {
  std::set<std::string> out;
  for (const ChunkEntry& c : list.chunks) out.insert(c.sha256.Hex());
  return out;
}

TEST_F(PublishChunks, LargeFilesAreCutAndASmallEditSharesAllButAFewChunks) {
  ProcessResult r = PublishClient("v1");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("classic v1: 2 files cut into chunks"), std::string::npos) << r.out;
  // Below --chunk-min a file is published whole only; the forms older launchers use stay.
  EXPECT_FALSE(Entry("data/small.bin").contains("chunk_list_sha256"));
  EXPECT_TRUE(fs::exists(out / "classic/files/data/archive.pak"));
  EXPECT_TRUE(fs::exists(out / "classic/files/data/text.dat.gz"));
  const ChunkList v1 = ListOf("data/archive.pak");
  EXPECT_EQ(v1.header.fileSize, kBig);
  EXPECT_EQ(v1.header.fileSha256, Sha256Digest::FromHex(Entry("data/archive.pak")["sha256"].get<std::string>()));
  EXPECT_EQ(v1.header.rule, kDefaultChunkRule);
  EXPECT_GT(v1.chunks.size(), 20u);
  // Text is stored deflated, random bytes as they are.
  for (const ChunkEntry& c : ListOf("data/text.dat").chunks) EXPECT_TRUE(c.IsCompressed());
  for (const ChunkEntry& c : v1.chunks) {
    EXPECT_FALSE(c.IsCompressed());
    EXPECT_EQ(fs::file_size(out / "classic" / ChunkStorePath(c.sha256)), c.storedSize);
  }
  const std::set<std::string> before = StoreNames();

  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  r = PublishClient("v2");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("classic v2: 1 files cut into chunks"), std::string::npos) << r.out;
  const ChunkList v2 = ListOf("data/archive.pak");
  const std::set<std::string> old = Digests(v1);
  std::size_t fresh = 0;
  for (const ChunkEntry& c : v2.chunks) fresh += old.count(c.sha256.Hex()) ? 0 : 1;
  EXPECT_GE(fresh, 2u);
  EXPECT_LE(fresh, 4u) << "of " << v2.chunks.size();
  // Nothing stored is rewritten: the earlier pieces are all still there, the same files.
  const std::set<std::string> after = StoreNames();
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  EXPECT_EQ(after.size(), before.size() + fresh + 1);  // the new chunks and the new list
  EXPECT_EQ(Verify(out).rc, 0) << Verify(out).out;

  // Unchanged: nothing is read or cut again, and the entries name the same lists.
  const json v2Manifest = Manifest();
  r = PublishClient("v3");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("classic v3: 4 reused, 0 read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("classic v3: 0 files cut into chunks, 0 new chunks stored"), std::string::npos) << r.out;
  EXPECT_EQ(Manifest()["files"], v2Manifest["files"]);
  const json record = json::parse(ReadFile(out / "classic/chunks/versions.json"));
  ASSERT_EQ(record["versions"].size(), 3u);
  EXPECT_EQ(record["versions"][2]["version"], "v3");
  EXPECT_EQ(record["versions"][2]["lists"], record["versions"][1]["lists"]);

  // Another threshold reads everything again; 0 cuts nothing.
  r = PublishClient("v4", "0");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("classic v4: 0 reused, 4 read"), std::string::npos) << r.out;
  EXPECT_FALSE(Entry("data/archive.pak").contains("chunk_list_sha256"));
  EXPECT_EQ(StoreNames(), after) << "the pieces of earlier versions stay until a prune";
}

// Each kind of damage to the store, on a copy of a good tree, and the line verify gives.
TEST_F(PublishChunks, VerifyFindsDamagedMissingAndStrayPieces) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  const fs::path good = dir.path() / "good";
  fs::rename(out, good);
  ASSERT_EQ(Verify(good).rc, 0) << Verify(good).out;
  const ChunkList list = [&] {
    fs::rename(good, out);
    ChunkList l = ListOf("data/archive.pak");
    fs::rename(out, good);
    return l;
  }();
  const json entry = [&] {
    const json manifest = json::parse(ReadFile(good / "classic/manifest.json"));
    for (const json& e : manifest["files"]) {
      if (e["path"] == "data/archive.pak") return e;
    }
    return json();
  }();
  const std::string chunk = "chunks/" + list.chunks[3].sha256.Hex();
  const std::string listName = "chunks/" + entry["chunk_list_sha256"].get<std::string>() + ".list";
  auto flip = [](const fs::path& p, std::size_t at) {
    std::string bytes = ReadFile(p);
    bytes[at] = static_cast<char>(~bytes[at]);
    WriteFile(p, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string line;
  };
  const std::vector<Case> cases{
      {"a damaged chunk", [&](const fs::path& c) { flip(c / chunk, 100); }, chunk + ": its bytes hash to"},
      {"a missing chunk", [&](const fs::path& c) { fs::remove(c / chunk); }, chunk + ": missing (chunk of data/archive.pak)"},
      {"a cut chunk", [&](const fs::path& c) { fs::resize_file(c / chunk, 10); }, chunk + ": 10 bytes, the chunk list says"},
      {"a damaged chunk list", [&](const fs::path& c) { flip(c / listName, 200); }, listName + ": sha256 "},
      {"a missing chunk list", [&](const fs::path& c) { fs::remove(c / listName); },
       listName + ": missing (chunk list of data/archive.pak)"},
      {"a stray file in the store", [&](const fs::path& c) { WriteFile(c / "chunks/left-over", "x"); },
       "chunks/left-over: used by no recorded version"},
      {"no record of versions", [&](const fs::path& c) { fs::remove(c / "chunks/versions.json"); },
       "chunks/versions.json: does not end with version v1"},
  };
  for (const Case& c : cases) {
    const fs::path copy = dir.path() / "copy";
    fs::remove_all(copy);
    fs::copy(good, copy, fs::copy_options::recursive);
    c.spoil(copy / "classic");
    const ProcessResult r = Verify(copy);
    EXPECT_EQ(r.rc, 1) << c.name;
    EXPECT_NE(r.out.find("classic: " + c.line), std::string::npos) << c.name << ":\n" << r.out;
  }
  // A list that is intact but not the format's (here: its file's size is a byte off) is
  // one the launcher refuses; its name then no longer matches either, so rename it too.
  const fs::path copy = dir.path() / "copy";
  fs::remove_all(copy);
  fs::copy(good, copy, fs::copy_options::recursive);
  std::string bytes = ReadFile(copy / "classic" / listName);
  bytes[24] = static_cast<char>(bytes[24] + 1);
  const std::string renamed = "chunks/" + Sha256Hex(bytes) + ".list";
  WriteFile(copy / "classic" / renamed, bytes);
  std::string manifest = ReadFile(copy / "classic/manifest.json");
  const std::string oldSha = entry["chunk_list_sha256"].get<std::string>();
  manifest.replace(manifest.find(oldSha), oldSha.size(), Sha256Hex(bytes));
  WriteFile(copy / "classic/manifest.json", manifest);
  const ProcessResult r = Verify(copy);
  EXPECT_NE(r.out.find(renamed + ": refused by the launcher: the chunks do not add up"), std::string::npos) << r.out;
}

TEST_F(PublishChunks, PruneKeepsWhatKeptVersionsUseAndRemovesTheRest) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  const std::set<std::string> v1 = Digests(ListOf("data/archive.pak"));
  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v2").rc, 0);
  const std::set<std::string> v2 = Digests(ListOf("data/archive.pak"));
  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v3").rc, 0);
  const std::set<std::string> v3 = Digests(ListOf("data/archive.pak"));
  std::set<std::string> onlyV1;
  for (const std::string& d : v1) {
    if (!v2.count(d) && !v3.count(d)) onlyV1.insert(d);
  }
  ASSERT_FALSE(onlyV1.empty());
  const std::set<std::string> all = StoreNames();

  ProcessResult r = Publish({"prune", "--keep", "2", "--dry-run", out.string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(StoreNames(), all);
  EXPECT_NE(r.out.find("classic: kept v2, v3; would drop v1; would remove " + std::to_string(onlyV1.size()) +
                       " chunks and 1 chunk lists"),
            std::string::npos)
      << r.out;

  r = Publish({"prune", "--keep", "2", out.string()});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const std::string& d : onlyV1) {
    EXPECT_NE(r.out.find("classic: removed chunks/" + d + " ("), std::string::npos) << d;
    EXPECT_FALSE(fs::exists(out / "classic/chunks" / d));
  }
  for (const std::string& d : v2) EXPECT_TRUE(fs::exists(out / "classic/chunks" / d)) << "v2 is kept";
  EXPECT_NE(r.out.find(" bytes freed\n"), std::string::npos) << r.out;
  EXPECT_EQ(Verify(out).rc, 0) << Verify(out).out;
  const json record = json::parse(ReadFile(out / "classic/chunks/versions.json"));
  ASSERT_EQ(record["versions"].size(), 2u);
  EXPECT_EQ(record["versions"][0]["version"], "v2");

  // A kept version's list that cannot be read stops the prune before anything goes.
  const std::set<std::string> kept = StoreNames();
  const std::string list = Entry("data/archive.pak")["chunk_list_sha256"].get<std::string>() + ".list";
  WriteFile(out / "classic/chunks" / list, "damaged");
  r = Publish({"prune", "--keep", "1", out.string()});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("chunks/" + list + ", which a kept version uses, its bytes do not match its name"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(StoreNames(), kept);
  EXPECT_EQ(json::parse(ReadFile(out / "classic/chunks/versions.json"))["versions"].size(), 2u);
}

// A launcher that fetches whole files installs and updates a tree with chunks exactly as
// before: the members it does not use change nothing for it.
TEST_F(PublishChunks, LauncherInstallsAndUpdatesATreeWithChunks) {
  Nginx nginx{dir.path() / "nginx"};
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  ServeFrom(nginx);
  ASSERT_EQ(PublishClient("v1").rc, 0);
  ASSERT_TRUE(Entry("data/archive.pak").contains("chunk_list_sha256"));
  CliResult cli = RunCli({"install", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  EXPECT_EQ(ReadFile(installed / "data/text.dat"), ReadFile(src / "data/text.dat"));
  EXPECT_FALSE(fs::exists(installed / "chunks"));

  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v2").rc, 0);
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  cli = RunCli({"repair", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
}

// A launcher built before chunks reads a manifest with them as this one reads it without
// them: its reader skips the members it does not know. That manifest, served beside the
// chunk store, installs, updates and repairs the tree the publisher was given, and nothing
// under chunks/ is ever asked for.
TEST_F(PublishChunks, AManifestReadWithoutItsChunkMembersInstallsTheSameTree) {
  Nginx nginx{dir.path() / "nginx"};
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  ServeFrom(nginx);
  auto publishAsOlderLaunchersReadIt = [&](const std::string& version) {
    ASSERT_EQ(PublishClient(version).rc, 0);
    json m = Manifest();
    std::size_t dropped = 0;
    for (json& e : m["files"]) dropped += e.erase("chunk_list_size") + e.erase("chunk_list_sha256");
    EXPECT_EQ(dropped, 4u) << "two files are cut into chunks";
    WriteFile(out / "classic/manifest.json", m.dump());
    EXPECT_TRUE(fs::is_directory(out / "classic/chunks"));
  };
  // Every file below `root` by its path, with its content.
  auto tree = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
    }
    return files;
  };

  publishAsOlderLaunchersReadIt("v1");
  CliResult cli = RunCli({"install", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_TRUE(tree(installed) == tree(src));

  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  WriteFile(src / "data/text.dat", Edited(ReadFile(src / "data/text.dat")));
  publishAsOlderLaunchersReadIt("v2");
  cli = RunCli({"check", "classic"});
  EXPECT_EQ(cli.rc, 2) << cli.err;
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_TRUE(tree(installed) == tree(src));

  std::string damaged = ReadFile(installed / "data/archive.pak");
  damaged[damaged.size() / 2] ^= 0x5a;
  WriteFile(installed / "data/archive.pak", damaged);
  cli = RunCli({"repair", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_TRUE(tree(installed) == tree(src));

  std::size_t files = 0;
  for (const std::string& uri : nginx.RequestedUris()) {
    EXPECT_NE(uri.rfind("/classic/chunks/", 0), 0u) << uri;
    files += uri.rfind("/classic/files/", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, 4u + 2u + 1u) << "the install, the two changed files, the repaired one";
  EXPECT_EQ(ReadFile("launcher.log").find("chunked transfer"), std::string::npos);
}

// A launcher that knows chunks updates a large file by the pieces its older copy lacks,
// repairs a damaged one by its damaged pieces, and takes the whole file when the store
// cannot serve a piece.
TEST_F(PublishChunks, UpdatesAndRepairsFetchOnlyThePiecesTheLocalCopyLacks) {
  Nginx nginx{dir.path() / "nginx"};
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  ServeFrom(nginx);
  ASSERT_EQ(PublishClient("v1").rc, 0);
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const std::string builtLine = "[INFO] chunked transfer built client=classic file=data/archive.pak";
  const std::string fallbackLine =
      "[WARN] chunked transfer unavailable, fetching the whole file client=classic file=data/archive.pak";
  auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  // A few pieces of 64 KiB on average, the list and the manifest: far below the 3 MiB file.
  const std::int64_t kSmall = kBig / 8;

  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v2").rc, 0);
  // The check says what the delta update costs beside the whole file's size.
  CliResult cli = RunCli({"check", "classic"});
  EXPECT_EQ(cli.rc, 2) << cli.err;
  const std::size_t at = cli.out.find(" delta_bytes=");
  ASSERT_NE(at, std::string::npos) << cli.out;
  const std::int64_t estimate = std::stoll(cli.out.substr(at + 13));
  EXPECT_GT(estimate, 0);
  EXPECT_LT(estimate, kSmall) << cli.out;
  EXPECT_NE(cli.out.find(" bytes=" + std::to_string(kBig + 1024) + " "), std::string::npos) << cli.out;
  std::int64_t before = nginx.BodyBytesSent();
  const std::int64_t piecesBefore = nginx.BodyBytesSent("/classic/chunks/");
  cli = RunCli({"--json", "update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  EXPECT_LT(nginx.BodyBytesSent() - before, kSmall);
  EXPECT_EQ(count(ReadFile("launcher.log"), builtLine), 1u) << ReadFile("launcher.log");
  // The progress whole is what went over the wire for the file (its list and pieces), not
  // the file's size: the last progress event says so.
  json last;
  for (std::size_t from = 0, end; (end = cli.out.find('\n', from)) != std::string::npos; from = end + 1) {
    const json event = json::parse(cli.out.substr(from, end - from), nullptr, false);
    if (event.is_object() && event.value("event", "") == "progress") last = event;
  }
  ASSERT_TRUE(last.is_object()) << cli.out;
  EXPECT_EQ(last["total_bytes"], nginx.BodyBytesSent("/classic/chunks/") - piecesBefore) << last.dump();
  EXPECT_EQ(last["done_bytes"], last["total_bytes"]) << last.dump();

  // Ten bytes damaged in the middle: the repair fetches the piece that holds them.
  std::string damaged = ReadFile(installed / "data/archive.pak");
  for (std::size_t i = 0; i < 10; ++i) damaged[damaged.size() / 2 + i] ^= 0x5a;
  WriteFile(installed / "data/archive.pak", damaged);
  before = nginx.BodyBytesSent();
  cli = RunCli({"repair", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  EXPECT_LT(nginx.BodyBytesSent() - before, kSmall);
  EXPECT_EQ(count(ReadFile("launcher.log"), builtLine), 1u);

  // A build cut short by a kill left a prefix of the new file and a torn piece: the whole
  // pieces are kept, the torn one is cut off.
  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v3").rc, 0);
  WriteFile(installed / "data/archive.pak.v3.tmp", ReadFile(src / "data/archive.pak").substr(0, kBig / 2) + "torn");
  // The check counts the build's whole pieces as local: its estimate is what the update then
  // fetches to the byte.
  const std::string checked = RunCli({"check", "classic"}).out;
  const std::size_t deltaAt = checked.find(" delta_bytes=");
  ASSERT_NE(deltaAt, std::string::npos) << checked;
  const std::int64_t piecesBeforeResume = nginx.BodyBytesSent("/classic/chunks/");
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(nginx.BodyBytesSent("/classic/chunks/") - piecesBeforeResume, std::stoll(checked.substr(deltaAt + 13)))
      << checked;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  EXPECT_EQ(count(ReadFile("launcher.log"), builtLine), 1u) << ReadFile("launcher.log");
  EXPECT_FALSE(fs::exists(installed / "data/archive.pak.v3.tmp"));

  // A store without its pieces (a mirror that copied the files only): the whole file, once.
  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v4").rc, 0);
  for (const auto& e : fs::directory_iterator(out / "classic/chunks")) {
    if (e.path().extension() != ".list") fs::remove(e.path());
  }
  cli = RunCli({"update", "classic"});
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  const std::string log = ReadFile("launcher.log");
  EXPECT_EQ(count(log, fallbackLine), 1u) << log;
  EXPECT_EQ(count(log, builtLine), 0u);
}

// Edits of every kind to a large file, each published and taken by an update against
// nginx: the bytes on the wire follow the size of the edit, and the file is always right.
TEST_F(PublishChunks, EachKindOfEditCostsAboutWhatItChanged) {
  Nginx nginx{dir.path() / "nginx"};
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  ServeFrom(nginx);
  ASSERT_EQ(PublishClient("v0").rc, 0);
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const fs::path archive = src / "data/archive.pak";
  struct Edit {
    const char* name;
    std::function<std::string(std::string)> apply;
    std::int64_t atMost;  // body bytes nginx may send for the update (manifest, list and pieces)
  };
  constexpr std::int64_t kKiB = 1024;
  const std::vector<Edit> edits = {
      {"none (another file changes)", [](std::string d) { return d; }, 64 * kKiB},
      {"a byte flipped", [](std::string d) { d[d.size() / 2] ^= 1; return d; }, 600 * kKiB},
      {"bytes inserted", [](std::string d) { d.insert(d.size() / 3, RandomBytes(3000, 5)); return d; }, 600 * kKiB},
      {"bytes deleted", [](std::string d) { d.erase(d.size() / 2, 5000); return d; }, 600 * kKiB},
      {"a block moved",
       [](std::string d) {
         const std::string block = d.substr(d.size() / 4, 100 * 1024);
         d.erase(d.size() / 4, block.size());
         d.insert(d.size() * 3 / 4, block);
         return d;
       },
       900 * kKiB},
      {"truncated", [](std::string d) { d.resize(d.size() / 2); return d; }, 400 * kKiB},
      {"grown", [](std::string d) { return d + RandomBytes(1 << 20, 6); }, (1 << 20) + 400 * kKiB},
      {"completely new", [](std::string d) { return RandomBytes(d.size(), 7); }, 0},
  };
  int version = 0;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const std::string before = ReadFile(archive);
    const std::string after = e.apply(before);
    WriteFile(archive, after);
    WriteFile(src / "data/small.bin", RandomBytes(300000, 100 + version));  // every version changes something
    ASSERT_EQ(PublishClient("v" + std::to_string(++version)).rc, 0);
    const std::int64_t sent = nginx.BodyBytesSent();
    const CliResult cli = RunCli({"update", "classic"});
    ASSERT_EQ(cli.rc, 0) << cli.err;
    EXPECT_EQ(ReadFile(installed / "data/archive.pak"), after);
    // What the update cost beyond the small file, which is fetched whole each time.
    const std::int64_t cost = nginx.BodyBytesSent() - sent - 300000;
    // A new file costs its whole size in pieces; nothing else may cost more than its bound.
    const std::int64_t bound = e.atMost > 0 ? e.atMost : static_cast<std::int64_t>(after.size()) * 11 / 10;
    EXPECT_LE(cost, bound) << "bytes for the edit";
  }
}

// Pieces that lie (the wrong bytes, or too few) are refused by their SHA-256 and the file
// takes its whole transfer; where the whole file lies too, the mirror served nothing that
// matches the manifest.
TEST_F(PublishChunks, LyingPiecesFallBackToTheWholeFileOrEndInAMismatch) {
  Nginx nginx{dir.path() / "nginx"};
  ASSERT_TRUE(nginx.Running()) << ReadFile(dir.path() / "nginx/error.log");
  ServeFrom(nginx);
  ASSERT_EQ(PublishClient("v1").rc, 0);
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  struct Lie {
    const char* name;
    std::function<std::string(std::string)> piece;  // what the store serves for each new piece
    bool wholeFileLiesToo;
  };
  const std::vector<Lie> lies = {
      {"wrong bytes", [](std::string b) { b[b.size() / 2] ^= 1; return b; }, false},
      {"too few bytes", [](std::string b) { return b.substr(0, b.size() - 1); }, false},
      {"wrong bytes, and the whole file too", [](std::string b) { b[b.size() / 2] ^= 1; return b; }, true},
  };
  int version = 1;
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.name);
    const ChunkList old = ListOf("data/archive.pak");
    const std::set<std::string> had = Digests(old);
    WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
    ASSERT_EQ(PublishClient("v" + std::to_string(++version)).rc, 0);
    for (const ChunkEntry& c : ListOf("data/archive.pak").chunks) {
      if (had.count(c.sha256.Hex())) continue;
      const fs::path stored = out / "classic" / ChunkStorePath(c.sha256);
      WriteFile(stored, lie.piece(ReadFile(stored)));
    }
    // The whole file as the tree serves it: its compressed form where it has one.
    fs::path whole = out / "classic/files/data/archive.pak.gz";
    if (!fs::exists(whole)) whole = out / "classic/files/data/archive.pak";
    const std::string honest = ReadFile(whole);
    // Its last byte: what a fallback resumes from a partial build is fetched from the end.
    if (lie.wholeFileLiesToo) WriteFile(whole, honest.substr(0, honest.size() - 1) + static_cast<char>(~honest.back()));
    const CliResult cli = RunCli({"update", "classic"});
    const std::string log = ReadFile("launcher.log");
    EXPECT_NE(log.find("[WARN] chunked transfer unavailable, fetching the whole file client=classic "
                       "file=data/archive.pak reason=piece failed verification"),
              std::string::npos)
        << log;
    if (lie.wholeFileLiesToo) {
      EXPECT_NE(cli.rc, 0);
      EXPECT_NE(cli.err.find("error: error_server_files_mismatch: "), std::string::npos) << cli.err;
      EXPECT_TRUE(ReadFile(installed / "data/archive.pak") != ReadFile(src / "data/archive.pak"));
      WriteFile(whole, honest);
    } else {
      EXPECT_EQ(cli.rc, 0) << cli.err;
      EXPECT_TRUE(ReadFile(installed / "data/archive.pak") == ReadFile(src / "data/archive.pak"));
    }
  }
}

// The older copy changes after it was cut, while the build waits on a piece: a kept piece
// then no longer holds what its digest says. The whole file's digest finds it, the build is
// dropped and the file comes whole, in the same attempt: the run succeeds.
TEST_F(PublishChunks, AnOlderCopyThatChangesDuringTheBuildFallsBackToTheWholeFile) {
  ASSERT_EQ(PublishClient("v1").rc, 0);
  PatchServer server(out);
  ASSERT_TRUE(server.Start());
  WriteFile("settings.bin", EncodeSettingsPayload(json{{"patch_url", server.BaseUrl()}}.dump(), kBuildSettingsKey));
  ASSERT_EQ(RunCli({"install", "classic"}).rc, 0);
  const std::set<std::string> had = Digests(ListOf("data/archive.pak"));
  WriteFile(src / "data/archive.pak", Edited(ReadFile(src / "data/archive.pak")));
  ASSERT_EQ(PublishClient("v2").rc, 0);
  // The first piece the build fetches (the 4 bytes a third of the way in) is held back.
  std::string held;
  for (const ChunkEntry& c : ListOf("data/archive.pak").chunks) {
    if (!had.count(c.sha256.Hex())) {
      held = "/classic/" + ChunkStorePath(c.sha256);
      break;
    }
  }
  ASSERT_FALSE(held.empty());
  server.SetFault(held, {.headerDelayMs = 1500, .count = 1});
  server.ClearRequests();

  const CliResult cli = RunCli({"update", "classic"}, [&](pid_t, const std::string&) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.RequestsFor(held).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A byte five sixths of the way in: a piece after both edits, kept from the older copy.
    std::fstream old(installed / "data/archive.pak", std::ios::in | std::ios::out | std::ios::binary);
    old.seekp(kBig * 5 / 6);
    old.put('\x5a');
  });
  ASSERT_FALSE(server.RequestsFor(held).empty());
  ASSERT_EQ(cli.rc, 0) << cli.err;
  EXPECT_EQ(ReadFile(installed / "data/archive.pak"), ReadFile(src / "data/archive.pak"));
  const std::string log = ReadFile("launcher.log");
  EXPECT_NE(log.find("[WARN] chunked transfer unavailable, fetching the whole file client=classic "
                     "file=data/archive.pak reason=built file does not match its entry"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("download attempt failed"), std::string::npos) << log;
  EXPECT_EQ(server.RequestsFor("/classic/files/data/archive.pak").size(), 1u);
  EXPECT_FALSE(fs::exists(installed / "data/archive.pak.v2.tmp"));
}

}  // namespace
}  // namespace hv::test
