/*
 * Tests the file hash cache end to end: load it from JSON, verify or record a file against it,
 * mark it complete, save it, load it again. The tests share one fixture holding a ten-byte
 * installed file and a counter that shows whether an answer came from an entry or from hashing the
 * file. Through the counter and the dirty flag they check when an entry is trusted, refreshed,
 * dropped or left alone. The later tests cover which cache files a load accepts and what a save
 * does when nothing changed or the disk refuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "support/test_support.h"
#include "system/file_helpers.h"
#include "update/file_hash_cache.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

constexpr const char* kContent = "0123456789";  // 10 bytes
// Must equal the length of kContent: VerifyFile and RecordFile compare it with the size on disk.
constexpr std::uint64_t kSize = 10;
// Lower-case hex SHA-256 of kContent. The rows that really hash the file compare against it, so
// the two change together.
const std::string kDigest = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";

// A work folder with one install ("game/data.bin") and a hash function that counts calls.
class HashCacheTest : public testing::Test {
 protected:
  // The write uses a relative path and the members use absolute ones, so both name the same file
  // only while the current folder is work.path().
  void SetUp() override {
    WriteFile("game/data.bin", kContent);
    file = (work.path() / "game/data.bin").string();
    install = (work.path() / "game").string();
  }

  // Reads whatever cache file is on disk at that moment, so a second call sees only what was saved
  // in between. The hash function captures the fixture, so the cache must not outlive it.
  FileHashCache Load() {
    return LoadFileHashCache(FileHashCachePath("classic"), install, [this](const std::string& p) {
      ++hashCalls;
      return ComputeFileSha256(p);
    });
  }

  // Dereferences the result unchecked, so the file must exist when this is called.
  std::int64_t Mtime() { return *os::LastWriteTime(file); }

  // The cast rounds toward zero to the file clock's own unit. A shift of 100 ns is one tick of the
  // stored time.
  void ShiftMtime(std::chrono::nanoseconds by) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::duration_cast<fs::file_time_type::duration>(by));
  }

  std::string CacheText() { return ReadFile(FileHashCachePath("classic")); }

  ScopedWorkDir work;
  std::string file;
  std::string install;
  // Counts only hashes made through Load(). Tests that pass their own hash function, or none,
  // leave it at 0.
  int hashCalls = 0;
};

TEST_F(HashCacheTest, VerifiedFileIsSavedAndAcceptedLaterWithoutReading) {
  FileHashCache cache = Load();
  EXPECT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));
  EXPECT_EQ(hashCalls, 1);
  // VerifyFile adds the entry but does not set complete; that takes this call, and it has to come
  // before the save to reach the disk.
  cache.MarkComplete();
  ASSERT_TRUE(SaveFileHashCache(cache));
  EXPECT_FALSE(cache.dirty);

  // Compact, sorted keys, time as the raw 100-ns count since 1601.
  EXPECT_EQ(CacheText(), "{\"complete\":true,\"entries\":{\"data.bin\":{\"mtime\":" + std::to_string(Mtime()) +
                             ",\"sha256\":\"" + kDigest + "\",\"size\":10}},\"install_path\":\"" + install + "\"}");
  // The save goes through a temporary file beside the cache; after a success none may be left.
  EXPECT_FALSE(fs::exists(FileHashCachePath("classic").string() + ".tmp"));

  FileHashCache again = Load();
  EXPECT_TRUE(again.complete);
  EXPECT_TRUE(again.VerifyFile("data.bin", file, kSize, kDigest));
  EXPECT_EQ(hashCalls, 1);  // answered from the entry
  EXPECT_FALSE(again.dirty);
}

TEST_F(HashCacheTest, EntryStatesDecideWhetherTheFileIsRead) {
  // Each row plants one entry and states what a single VerifyFile call does with it. Size, time
  // and a well-formed digest must all fit before the entry decides anything. The digest rows show
  // the line: 64 times 'f' is well formed, so it settles the call with 0 hashes, while the same
  // text starting with 'F' is ignored and the file is hashed once.
  struct Case {
    const char* name;
    std::function<json(std::int64_t mtime)> entry;  // stored before the call
    std::string expectedDigest;
    bool result;
    int hashes;
    bool entryAfter;  // an entry with the file's current time and digest
  } cases[] = {
      {"matching entry", [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t}, {"sha256", kDigest}}; },
       kDigest, true, 0, true},
      {"time one tick later", [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t + 1}, {"sha256", kDigest}}; },
       kDigest, true, 1, true},
      {"time one tick earlier", [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t - 1}, {"sha256", kDigest}}; },
       kDigest, true, 1, true},
      // The entry's digest is the file's: one that differs from the manifest's settles it
      // unread (the file is fetched), and the entry goes.
      {"cached digest differs from the manifest's",
       [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t}, {"sha256", std::string(64, 'f')}}; }, kDigest,
       false, 0, false},
      {"malformed entry", [](std::int64_t t) { return json{{"size", "10"}, {"mtime", t}, {"sha256", kDigest}}; },
       kDigest, true, 1, true},
      {"cached digest is not a digest",
       [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t}, {"sha256", "F" + std::string(63, 'f')}}; },
       kDigest, true, 1, true},
      {"entry is not an object", [](std::int64_t) { return json::array(); }, kDigest, true, 1, true},
      {"no entry", [](std::int64_t) { return json(); }, kDigest, true, 1, true},
      // The file is not what the manifest says: the stale entry goes, complete goes.
      {"content mismatch", [](std::int64_t t) { return json{{"size", kSize}, {"mtime", t + 1}, {"sha256", kDigest}}; },
       std::string(64, 'a'), false, 1, false},
  };
  for (const Case& c : cases) {
    hashCalls = 0;
    // Nothing is saved in this loop, so each row starts from an empty cache and no row sees
    // another's changes.
    FileHashCache cache = Load();
    json entry = c.entry(Mtime());
    // A null value stands for "no entry". Storing it would create the key and test something else.
    if (!entry.is_null()) cache.entries["data.bin"] = entry;
    cache.complete = true;
    EXPECT_EQ(cache.VerifyFile("data.bin", file, kSize, c.expectedDigest), c.result) << c.name;
    EXPECT_EQ(hashCalls, c.hashes) << c.name;
    if (c.entryAfter) {
      // The parentheses keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(cache.entries["data.bin"], (json{{"size", kSize}, {"mtime", Mtime()}, {"sha256", kDigest}})) << c.name;
      EXPECT_TRUE(cache.complete) << c.name;
    } else {
      // Uses contains, because operator[] would insert the missing key.
      EXPECT_FALSE(cache.entries.contains("data.bin")) << c.name;
      EXPECT_FALSE(cache.complete) << c.name;
      EXPECT_TRUE(cache.dirty) << c.name;
    }
    // The cache is dirty exactly when a hash was taken or the entry was dropped. A matching entry
    // gives 0 hashes and stays, so it is clean; a differing cached digest also gives 0 hashes but
    // drops the entry, so it is dirty.
    EXPECT_EQ(cache.dirty, c.hashes > 0 || !c.entryAfter) << c.name;
  }
}

// The stored time is the Windows file-time count, whatever system wrote the cache: an
// entry made for a file last written 2024-01-01 00:00:00.1234567 UTC carries exactly that
// count of 100-ns ticks since 1601, and such an entry is trusted here without reading.
TEST_F(HashCacheTest, TimeIsCountedInTicksSince1601) {
  constexpr std::int64_t kTicks = 133485408001234567;
  // 1704067200 s since 1970 plus 11644473600 s between 1601 and 1970 is 13348540800 s, or
  // 133485408000000000 ticks. The 123456789 ns add 1234567 whole ticks, and the last 89 ns are
  // lost.
  const auto written = std::chrono::sys_seconds{std::chrono::seconds{1704067200}} + std::chrono::nanoseconds{123456789};
  fs::last_write_time(file, std::chrono::file_clock::from_sys(written));

  FileHashCache recorded = Load();
  recorded.RecordFile("data.bin", file, kSize, kDigest);
  EXPECT_EQ(recorded.entries["data.bin"]["mtime"], kTicks);

  FileHashCache fromElsewhere = Load();
  fromElsewhere.entries["data.bin"] = json{{"size", kSize}, {"mtime", kTicks}, {"sha256", kDigest}};
  EXPECT_TRUE(fromElsewhere.VerifyFile("data.bin", file, kSize, kDigest));
  EXPECT_EQ(hashCalls, 0);
}

TEST_F(HashCacheTest, RealOneTickChangeOnDiskIsHashedAgain) {
  FileHashCache cache = Load();
  ASSERT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));
  std::int64_t before = Mtime();
  ShiftMtime(std::chrono::nanoseconds(100));
  // Confirms that the file system kept the 100 ns step; otherwise the next check would prove
  // nothing.
  ASSERT_EQ(Mtime(), before + 1);
  EXPECT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));
  // One hash for the missing entry and one for the moved time. The content is unchanged, so the
  // second call succeeds and refreshes the stored time.
  EXPECT_EQ(hashCalls, 2);
  EXPECT_EQ(cache.entries["data.bin"]["mtime"], before + 1);
}

TEST_F(HashCacheTest, WrongSizeIsRejectedBeforeAnyLookup) {
  FileHashCache cache = Load();
  // Time and digest fit the file, but the size says 11. With an expected size of 11 the entry
  // would match completely, so only comparing the real size of 10 first rejects it.
  json entry{{"size", kSize + 1}, {"mtime", Mtime()}, {"sha256", kDigest}};
  cache.entries["data.bin"] = entry;
  cache.complete = true;
  for (std::uint64_t expected : {kSize + 1, kSize - 1, std::uint64_t{0}}) {
    EXPECT_FALSE(cache.VerifyFile("data.bin", file, expected, kDigest)) << expected;
  }
  // A missing file is refused the same way, with no hash and no change to the cache.
  EXPECT_FALSE(cache.VerifyFile("missing.bin", (work.path() / "game/missing.bin").string(), kSize, kDigest));
  EXPECT_EQ(hashCalls, 0);
  EXPECT_EQ(cache.entries["data.bin"], entry);
  EXPECT_TRUE(cache.complete);
  EXPECT_FALSE(cache.dirty);
}

// The file changes under the hash: whatever the hash said, nothing may be concluded.
TEST_F(HashCacheTest, FileModifiedWhileHashingGivesFalseAndNoChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> modify;
  } cases[] = {
      {"time moves on", [](const std::string& p) {
         // Size and content stay the same, so the time alone reveals the change.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
       }},
      {"same size, new content", [](const std::string& p) {
         // Also 10 bytes, so the size check cannot notice it. The explicit shift of 3 s makes the
         // time differ even if both writes get the same timestamp.
         WriteFile(p, "abcdefghij");
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
       }},
      {"grows", [](const std::string& p) { WriteFile(p, std::string(kContent) + "more"); }},
      {"vanishes", [](const std::string& p) { fs::remove(p); }},
  };
  for (const Case& c : cases) {
    // Restores the file, which the previous row altered or removed.
    WriteFile(file, kContent);
    // The time of 1 does not fit the file, so the entry cannot answer and the hash function runs.
    json stale{{"size", kSize}, {"mtime", 1}, {"sha256", std::string(64, 'b')}};
    FileHashCache cache = LoadFileHashCache(FileHashCachePath("classic"), install, [&](const std::string& p) {
      // Hashing before modifying returns the expected digest in every row. VerifyFile must still
      // say false, so it has to look at size and time again after the hash.
      std::string digest = ComputeFileSha256(p);
      c.modify(p);
      return digest;  // the digest of the contents as they were
    });
    cache.entries["data.bin"] = stale;
    cache.complete = true;
    EXPECT_FALSE(cache.VerifyFile("data.bin", file, kSize, kDigest)) << c.name;
    EXPECT_EQ(cache.entries["data.bin"], stale) << c.name;
    EXPECT_TRUE(cache.complete) << c.name;
    EXPECT_FALSE(cache.dirty) << c.name;
  }
}

// A file that cannot be hashed is never verified, not even against an empty expected digest,
// and the hash function's error stays inside the cache.
TEST_F(HashCacheTest, FileThatCannotBeHashedIsAMismatch) {
  // In the first row the failed hash and the expected digest are both empty, so comparing them
  // alone would count as a match.
  struct Case {
    const char* name;
    FileHashFunction hash;
    std::string expectedDigest;
  } cases[] = {
      {"unreadable, manifest digest empty", [](const std::string&) { return std::string(); }, ""},
      {"unreadable", [](const std::string&) { return std::string(); }, kDigest},
      {"hash raises",
       [](const std::string& p) -> std::string {
         throw fs::filesystem_error("exists", p, std::make_error_code(std::errc::io_error));
       },
       kDigest},
  };
  for (const Case& c : cases) {
    FileHashCache cache = LoadFileHashCache(FileHashCachePath("classic"), install, c.hash);
    // The old time forces the hash call. Unlike a file that changes during hashing, a failed hash
    // drops the entry and clears complete.
    cache.entries["data.bin"] = json{{"size", kSize}, {"mtime", 1}, {"sha256", kDigest}};
    cache.complete = true;
    // Starts as true so that an exception, which would skip the assignment, also fails the check
    // below.
    bool verified = true;
    EXPECT_NO_THROW(verified = cache.VerifyFile("data.bin", file, kSize, c.expectedDigest)) << c.name;
    EXPECT_FALSE(verified) << c.name;
    EXPECT_FALSE(cache.entries.contains("data.bin")) << c.name;
    EXPECT_FALSE(cache.complete) << c.name;
  }
}

// An install path taken from a working folder whose name is not UTF-8: the save must not
// raise out of the run; the text is written with replacement characters.
TEST_F(HashCacheTest, SaveOfTextThatIsNotUtf8Succeeds) {
  FileHashCache cache = LoadFileHashCache(FileHashCachePath("classic"), install + "/bad\xff", nullptr);
  cache.MarkComplete();
  bool saved = false;
  EXPECT_NO_THROW(saved = SaveFileHashCache(cache));
  EXPECT_TRUE(saved);
  EXPECT_FALSE(cache.dirty);
  json written = json::parse(CacheText());
  // The single byte FF becomes the three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(written["install_path"], install + "/bad\xEF\xBF\xBD");
  EXPECT_EQ(written["complete"], true);
}

TEST_F(HashCacheTest, LoadAcceptsOnlyACacheOfThisInstall) {
  // The time 5 does not fit the real file. Loading keeps the entry anyway; comparing it with the
  // file is left to VerifyFile.
  json goodEntries{{"data.bin", {{"size", kSize}, {"mtime", 5}, {"sha256", kDigest}}}};
  // A missing or non-boolean complete costs only the flag. Every other defect here, including an
  // install path that differs by one trailing separator, discards entries and flag together. The
  // deep row splices valid members after 100000 nested arrays, with substr(1) dropping their
  // opening brace, so the text is well-formed JSON and only its depth rules it out.
  struct Case {
    const char* name;
    std::string text;
    bool entries;
    bool complete;
  } cases[] = {
      {"this install", json{{"install_path", install}, {"entries", goodEntries}, {"complete", true}}.dump(), true, true},
      {"complete missing", json{{"install_path", install}, {"entries", goodEntries}}.dump(), true, false},
      {"complete not a boolean", json{{"install_path", install}, {"entries", goodEntries}, {"complete", 1}}.dump(),
       true, false},
      {"another install", json{{"install_path", "/mnt/d/game"}, {"entries", goodEntries}, {"complete", true}}.dump(),
       false, false},
      {"install path with trailing separator",
       json{{"install_path", install + "/"}, {"entries", goodEntries}, {"complete", true}}.dump(), false, false},
      {"no install path", json{{"entries", goodEntries}, {"complete", true}}.dump(), false, false},
      {"install path not a string", json{{"install_path", 7}, {"entries", goodEntries}}.dump(), false, false},
      {"entries not an object", json{{"install_path", install}, {"entries", json::array()}, {"complete", true}}.dump(),
       false, false},
      {"root is an array", "[1,2]", false, false},
      {"not JSON", "{\"install_path\":", false, false},
      {"nested too deeply to copy safely",
       "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "," +
           json{{"install_path", install}, {"entries", goodEntries}}.dump().substr(1),
       false, false},
      {"comments are not JSON", "// cache\n" + json{{"install_path", install}, {"entries", goodEntries}}.dump(), false,
       false},
  };
  for (const Case& c : cases) {
    WriteFile(FileHashCachePath("classic"), c.text);
    FileHashCache cache = Load();
    EXPECT_EQ(cache.entries.contains("data.bin"), c.entries) << c.name;
    EXPECT_EQ(cache.complete, c.complete) << c.name;
    EXPECT_FALSE(cache.dirty) << c.name;
    // The path is the one asked for, even when the file named another or could not be parsed.
    EXPECT_EQ(cache.install_path, install) << c.name;
  }
  fs::remove(FileHashCachePath("classic"));
  EXPECT_TRUE(Load().entries.empty());
}

TEST_F(HashCacheTest, InstallPathIsMadeAbsoluteAndNormal) {
  // "sub" does not exist, so the path must be resolved without needing it. The result also loses
  // its trailing separator, which matters because paths are compared exactly.
  FileHashCache cache = LoadFileHashCache(FileHashCachePath("classic"), "game/./sub/../", nullptr);
  EXPECT_EQ(cache.install_path, install);
  EXPECT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));  // default hash function
}

TEST_F(HashCacheTest, ForeignCacheIsReplacedAtTheNextSave) {
  WriteFile(FileHashCachePath("classic"),
            json{{"install_path", "/mnt/d/game"},
                 {"entries", {{"old.bin", {{"size", 1}, {"mtime", 2}, {"sha256", kDigest}}}}},
                 {"complete", true}}
                .dump());
  // The other install's entry and its complete flag are dropped here, so the save below writes one
  // entry and complete as false.
  FileHashCache cache = Load();
  ASSERT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));
  ASSERT_TRUE(SaveFileHashCache(cache));
  json saved = json::parse(CacheText());
  EXPECT_EQ(saved["install_path"], install);
  EXPECT_EQ(saved["complete"], false);
  ASSERT_EQ(saved["entries"].size(), 1u);
  EXPECT_TRUE(saved["entries"].contains("data.bin"));
}

TEST_F(HashCacheTest, UnchangedCacheDoesNotTouchTheDisk) {
  FileHashCache first = Load();
  ASSERT_TRUE(first.VerifyFile("data.bin", file, kSize, kDigest));
  first.MarkComplete();
  ASSERT_TRUE(SaveFileHashCache(first));

  FileHashCache cache = Load();
  ASSERT_TRUE(cache.VerifyFile("data.bin", file, kSize, kDigest));
  cache.MarkComplete();  // already complete: no change
  cache.RecordFile("data.bin", (work.path() / "game/missing.bin").string(), kSize, kDigest);  // no file: no change
  EXPECT_FALSE(cache.dirty);
  // With the cache file gone, a save that wrote anything would bring it back. The save reports
  // success because a clean cache has nothing to write.
  fs::remove(FileHashCachePath("classic"));
  EXPECT_TRUE(SaveFileHashCache(cache));
  EXPECT_FALSE(fs::exists(FileHashCachePath("classic")));
  EXPECT_FALSE(fs::exists("file_hash_cache/classic.json.tmp"));
}

TEST_F(HashCacheTest, RemoveEntryAlwaysClearsComplete) {
  for (const char* key : {"data.bin", "never-recorded.bin"}) {
    FileHashCache cache = Load();
    // The second round starts from the file the first one saved, without entry or flag, so both
    // are set up again.
    cache.RecordFile("data.bin", file, kSize, kDigest);
    cache.MarkComplete();
    ASSERT_TRUE(SaveFileHashCache(cache));

    FileHashCache loaded = Load();
    ASSERT_TRUE(loaded.complete);
    // For the key that was never recorded no entry goes, yet clearing complete is itself a change
    // and makes the cache dirty.
    loaded.RemoveEntry(key);
    EXPECT_TRUE(loaded.dirty) << key;
    ASSERT_TRUE(SaveFileHashCache(loaded));
    FileHashCache after = Load();
    EXPECT_FALSE(after.complete) << key;
    EXPECT_EQ(after.entries.contains("data.bin"), std::string(key) != "data.bin") << key;
  }
  EXPECT_EQ(hashCalls, 0);
}

TEST_F(HashCacheTest, RecordFileStoresTheCurrentTimeWithoutHashing) {
  FileHashCache cache = Load();
  // The refused call comes first, while the cache is still clean, so the dirty check shows that it
  // changed nothing.
  cache.RecordFile("data.bin", file, kSize + 1, kDigest);  // size differs: nothing
  EXPECT_FALSE(cache.dirty);
  EXPECT_FALSE(cache.entries.contains("data.bin"));
  cache.RecordFile("data.bin", file, kSize, kDigest);
  EXPECT_TRUE(cache.dirty);
  EXPECT_EQ(cache.entries["data.bin"], (json{{"size", kSize}, {"mtime", Mtime()}, {"sha256", kDigest}}));
  EXPECT_EQ(hashCalls, 0);
}

TEST_F(HashCacheTest, FailedSaveKeepsTheOldFileAndStaysDirty) {
  FileHashCache first = Load();
  first.RecordFile("data.bin", file, kSize, kDigest);
  ASSERT_TRUE(SaveFileHashCache(first));
  const std::string old = CacheText();

  // The temporary file cannot be created: a folder sits where it would go.
  FileHashCache cache = Load();
  // Makes the cache dirty; a clean one would skip the write and report success despite the blocked
  // path.
  cache.MarkComplete();
  fs::create_directory("file_hash_cache/classic.json.tmp");
  EXPECT_FALSE(SaveFileHashCache(cache));
  EXPECT_TRUE(cache.dirty);
  EXPECT_EQ(CacheText(), old);
  fs::remove("file_hash_cache/classic.json.tmp");
  // The same object can be saved again once the obstacle is gone, because the failed attempt left
  // it dirty.
  EXPECT_TRUE(SaveFileHashCache(cache));
  EXPECT_TRUE(Load().complete);

  // The cache folder cannot be created: a file sits where it would go.
  WriteFile("blocked", "x");
  FileHashCache elsewhere = LoadFileHashCache("blocked/classic.json", install, nullptr);
  elsewhere.MarkComplete();
  EXPECT_FALSE(SaveFileHashCache(elsewhere));
  EXPECT_TRUE(elsewhere.dirty);
}

// As an ordinary user: a cache folder without write access refuses the temporary file,
// and the old cache stays whole.
TEST_F(HashCacheTest, UnwritableCacheFolderFailsWithoutDamage) {
  FileHashCache first = Load();
  first.RecordFile("data.bin", file, kSize, kDigest);
  ASSERT_TRUE(SaveFileHashCache(first));
  const std::string old = CacheText();
  // The work folder is opened to the other user first and the cache folder closed afterwards, so
  // the refusal comes from the cache folder.
  test::GrantToUnprivileged(work.path());
  ASSERT_TRUE(os::SetReadOnly("file_hash_cache"));
  const std::string installPath = install;
  // The return code names the broken expectation: 1 if the save succeeded, 2 if it failed but
  // cleared dirty, 0 if both held.
  int rc = test::RunAsUnprivileged([&] {
    FileHashCache cache = LoadFileHashCache(FileHashCachePath("classic"), installPath, nullptr);
    cache.MarkComplete();
    if (SaveFileHashCache(cache)) return 1;
    if (!cache.dirty) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(CacheText(), old);
}

}  // namespace
}  // namespace hv
