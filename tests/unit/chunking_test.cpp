#include "update/manifest/chunking.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "update/manifest/chunk_list.h"
#include "update/transfer/chunked_fetch.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ScopedWorkDir;
using test::WriteFile;

// A small rule keeps the files of the tests small while every zone of the cut is crossed.
constexpr ChunkRule kSmall{256, 1024, 4096};

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string Sha(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return Sha256Digest::FromBytes(d).Hex();
}

struct Cut {
  std::uint64_t offset;
  std::uint32_t size;
  std::string sha;
  bool operator==(const Cut&) const = default;
};

// Cuts `data` pushed in pieces of the given sizes, in turn (the last size repeats), and
// checks that each chunk's bytes are the data's and its digest theirs.
std::vector<Cut> CutPushed(const std::string& data, const ChunkRule& rule, std::vector<std::size_t> pieces) {
  std::vector<Cut> cuts;
  Chunker chunker(
      rule,
      [&](const Chunk& c, std::span<const unsigned char> bytes) {
        const std::string_view got(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        EXPECT_EQ(got, std::string_view(data).substr(c.offset, c.size)) << "chunk at " << c.offset;
        cuts.push_back({c.offset, c.size, c.sha256.Hex()});
      },
      true);
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], data.size() - at);
    chunker.Push(Bytes(data).subspan(at, n));
    at += n;
  }
  chunker.Finish();
  return cuts;
}

std::vector<Cut> CutWhole(const std::string& data, const ChunkRule& rule = kSmall) {
  return CutPushed(data, rule, {data.size() + 1});
}

struct FileCut {
  ChunkFileResult result;
  std::vector<Cut> cuts;
};

FileCut CutFile(const fs::path& path, std::uint64_t size, const ChunkRule& rule, const ChunkFileOptions& options) {
  FileCut out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (!f) return out;
  out.result = ChunkFile(f, size, rule, options, [&](const Chunk& c) { out.cuts.push_back({c.offset, c.size, c.sha256.Hex()}); });
  std::fclose(f);
  return out;
}

// Random data with long runs of one byte (no cut candidates: the cuts there are forced at
// the maximum, and depend on where the run was entered).
std::string MixedContent(std::size_t n, std::uint32_t seed) {
  std::string s;
  for (std::uint32_t k = 0; s.size() < n; ++k) {
    s += RandomBytes(20000 + (k * 7919) % 30000, seed + k);
    s += std::string(k % 3 == 0 ? 40000 : 300, static_cast<char>(k));
  }
  s.resize(n);
  return s;
}

TEST(Chunker, SizesDigestsAndOffsetsFollowTheRule) {
  for (const std::string& data : {RandomBytes(300000, 1), std::string(50000, '\0'), MixedContent(400000, 2)}) {
    const std::vector<Cut> cuts = CutWhole(data);
    ASSERT_FALSE(cuts.empty());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].offset, at);
      EXPECT_LE(cuts[i].size, kSmall.maxSize);
      if (i + 1 < cuts.size()) {
        EXPECT_GE(cuts[i].size, kSmall.minSize) << "chunk " << i;
      }
      EXPECT_EQ(cuts[i].sha, Sha(std::string_view(data).substr(at, cuts[i].size)));
      at += cuts[i].size;
    }
    EXPECT_EQ(at, data.size());
  }
  // Without candidates every cut is forced at the maximum.
  for (const Cut& c : CutWhole(std::string(5 * kSmall.maxSize, 'z'))) EXPECT_EQ(c.size, kSmall.maxSize);
  // Random data: sizes spread around the average, not pinned to either end.
  const std::vector<Cut> random = CutWhole(RandomBytes(1 << 20, 3));
  const double mean = static_cast<double>(1 << 20) / static_cast<double>(random.size());
  EXPECT_GT(mean, 0.8 * kSmall.avgSize);
  EXPECT_LT(mean, 1.6 * kSmall.avgSize);
}

TEST(Chunker, EmptyAndTinyInputs) {
  EXPECT_TRUE(CutWhole("").empty());
  for (const std::size_t n : {std::size_t{1}, std::size_t{kSmall.minSize - 1}, std::size_t{kSmall.minSize},
                              std::size_t{kSmall.maxSize}}) {
    const std::string data = RandomBytes(n, 4);
    const std::vector<Cut> cuts = CutWhole(data);
    if (n < kSmall.minSize) {
      ASSERT_EQ(cuts.size(), 1u) << n;
      EXPECT_EQ(cuts[0], (Cut{0, static_cast<std::uint32_t>(n), Sha(data)}));
    }
    std::uint64_t total = 0;
    for (const Cut& c : cuts) total += c.size;
    EXPECT_EQ(total, n);
  }
  const std::vector<Cut> overMax = CutWhole(std::string(kSmall.maxSize + 1, 'q'));
  ASSERT_EQ(overMax.size(), 2u);
  EXPECT_EQ(overMax[1].size, 1u);
}

// The cuts depend on the bytes alone: pieces of any size, and the file reader on any number
// of threads with segments and overlaps small enough that every join is exercised (an
// overlap shorter than a run without candidates makes segments be cut again).
TEST(Chunker, SameCutsHoweverTheBytesArrive) {
  ScopedWorkDir dir;
  const std::string data = MixedContent(1 << 20, 5);
  const std::vector<Cut> whole = CutWhole(data);
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{
           {1}, {7}, {4093}, {kSmall.maxSize}, {kSmall.minSize - 1, 1, kSmall.maxSize + 3, 63}}) {
    EXPECT_EQ(CutPushed(data, kSmall, pieces), whole) << "first piece " << pieces[0];
  }
  const fs::path file = dir.path() / "data";
  WriteFile(file, data);
  struct Case {
    unsigned jobs;
    std::uint64_t segment;
    std::uint64_t overlap;
  };
  for (const Case c : {Case{1, 32u << 20, 4u << 20}, Case{4, 64 << 10, 32 << 10}, Case{3, 10000, 5000},
                       Case{8, 3 * kSmall.maxSize, 2}, Case{2, 100000, 200000}}) {
    ChunkFileOptions options;
    options.jobs = c.jobs;
    options.segmentSize = c.segment;
    options.overlap = c.overlap;
    std::atomic<std::uint64_t> read{0};
    options.bytesRead = &read;
    const FileCut got = CutFile(file, data.size(), kSmall, options);
    EXPECT_TRUE(got.result.ok);
    EXPECT_EQ(got.cuts, whole) << c.jobs << " jobs, segments of " << c.segment << ", overlap " << c.overlap;
    EXPECT_GE(read.load(), data.size());
  }
}

// An edit changes the chunks around it and no others; the chunks after an insertion or a
// deletion keep their bytes at shifted offsets.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = RandomBytes(2 << 20, 6);
  const std::size_t mid = base.size() / 2;
  struct Edit {
    const char* name;
    std::string data;
  };
  std::string flipped = base;
  flipped[mid] = static_cast<char>(~flipped[mid]);
  const std::vector<Edit> edits{
      {"byte flipped", flipped},
      {"1 KiB inserted", base.substr(0, mid) + RandomBytes(1024, 7) + base.substr(mid)},
      {"1 KiB deleted", base.substr(0, mid) + base.substr(mid + 1024)},
      {"4 bytes at the start", "abcd" + base},
  };
  std::set<std::string> old;
  for (const Cut& c : CutWhole(base)) old.insert(c.sha);
  for (const Edit& e : edits) {
    std::size_t fresh = 0;
    std::uint64_t freshBytes = 0;
    for (const Cut& c : CutWhole(e.data)) {
      if (old.count(c.sha)) continue;
      ++fresh;
      freshBytes += c.size;
    }
    EXPECT_GE(fresh, 1u) << e.name;
    EXPECT_LE(freshBytes, 4u * kSmall.maxSize) << e.name << ": " << fresh << " new chunks";
  }
}

// The rule is part of what publisher and launcher share: these cut points of a fixed input
// must never move, or a launcher would find none of its pieces in a newer tree.
TEST(Chunker, DefaultRuleCutsAsPublished) {
  EXPECT_EQ(kDefaultChunkRule, (ChunkRule{32 << 10, 64 << 10, 256 << 10}));
  const std::string data = RandomBytes(3 << 20, 2024) + std::string(600000, '\0') + RandomBytes(100000, 2025);
  std::vector<std::uint32_t> sizes;
  for (const Cut& c : CutWhole(data, kDefaultChunkRule)) sizes.push_back(c.size);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{
      35255, 67922, 77637, 107123, 81516, 78446, 73504, 88282, 92995, 70368, 89023, 76052, 65997, 125544,
      88921, 66170, 80190, 71368, 69181, 75619, 79981, 90303, 97185, 68267, 68924, 74117, 79838, 66375,
      79786, 66163, 70383, 66253, 65964, 64141, 81336, 84889, 68816, 65549, 83944, 74145, 262144, 262144,
      161214, 82754}));
}

TEST(ChunkFile, ShortFileReadErrorAndStop) {
  ScopedWorkDir dir;
  const fs::path file = dir.path() / "data";
  WriteFile(file, RandomBytes(200000, 8));
  for (const unsigned jobs : {1u, 4u}) {
    ChunkFileOptions options;
    options.jobs = jobs;
    options.segmentSize = 16384;
    const FileCut shorter = CutFile(file, 300000, kSmall, options);
    EXPECT_FALSE(shorter.result.ok);
    EXPECT_EQ(shorter.result.error, 0);
    std::atomic<bool> stop{true};
    options.stop = &stop;
    const FileCut stopped = CutFile(file, 200000, kSmall, options);
    EXPECT_FALSE(stopped.result.ok);
    EXPECT_TRUE(stopped.result.stopped);
  }
  std::FILE* writeOnly = std::fopen(file.c_str(), "ab");
  ASSERT_NE(writeOnly, nullptr);
  const ChunkFileResult r = ChunkFile(writeOnly, 200000, kSmall, {}, [](const Chunk&) {});
  std::fclose(writeOnly);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error, 0);
}

TEST(ChunkRule, UsableRules) {
  EXPECT_EQ(ChunkRuleProblem(kDefaultChunkRule), nullptr);
  EXPECT_EQ(ChunkRuleProblem(kSmall), nullptr);
  for (const ChunkRule bad : {ChunkRule{63, 1024, 4096}, ChunkRule{256, 1000, 4096}, ChunkRule{2048, 1024, 4096},
                              ChunkRule{256, 8192, 4096}, ChunkRule{256, 1024, kMaxChunkSize + 1},
                              ChunkRule{64, 128, 4096}}) {
    EXPECT_NE(ChunkRuleProblem(bad), nullptr) << bad.minSize << "/" << bad.avgSize << "/" << bad.maxSize;
  }
}

// ---- chunk lists ----

std::string ListOf(const std::string& data, const ChunkRule& rule = kSmall) {
  ChunkListHeader h{rule, data.size(), 0, Sha256Digest::FromHex(Sha(data)).value()};
  std::string entries;
  for (const Cut& c : CutWhole(data, rule)) {
    ++h.count;
    entries += EncodeChunkEntry({c.offset, c.size, c.size - (c.size > 100 ? 7u : 0u), *Sha256Digest::FromHex(c.sha)});
  }
  return EncodeChunkListHeader(h) + entries;
}

TEST(ChunkList, RoundTrip) {
  const std::string data = MixedContent(200000, 9);
  std::string why;
  const std::optional<ChunkList> list = ParseChunkList(ListOf(data), why);
  ASSERT_TRUE(list) << why;
  EXPECT_EQ(list->header.rule, kSmall);
  EXPECT_EQ(list->header.fileSize, data.size());
  EXPECT_EQ(list->header.fileSha256.Hex(), Sha(data));
  const std::vector<Cut> cuts = CutWhole(data);
  ASSERT_EQ(list->chunks.size(), cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(list->chunks[i].offset, cuts[i].offset);
    EXPECT_EQ(list->chunks[i].size, cuts[i].size);
    EXPECT_EQ(list->chunks[i].sha256.Hex(), cuts[i].sha);
    EXPECT_EQ(list->chunks[i].IsCompressed(), cuts[i].size > 100);
  }
  // The compact form holds the same entries (without offsets).
  const std::string bytes = ListOf(data);
  const std::optional<CheckedChunkList> compact =
      CheckedChunkList::Check(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), why);
  ASSERT_TRUE(compact) << why;
  EXPECT_EQ(compact->header().fileSha256, list->header.fileSha256);
  ASSERT_EQ(compact->size(), cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ((*compact)[i].size, list->chunks[i].size);
    EXPECT_EQ((*compact)[i].storedSize, list->chunks[i].storedSize);
    EXPECT_EQ((*compact)[i].sha256, list->chunks[i].sha256);
  }
  EXPECT_EQ(ChunkStorePath(list->chunks[0].sha256), "chunks/" + cuts[0].sha);
  EXPECT_EQ(ChunkListStorePath(list->chunks[0].sha256), "chunks/" + cuts[0].sha + ".list");
}

void PutU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Every rule of the format, broken once.
TEST(ChunkList, RefusesWhatBreaksTheFormat) {
  const std::string data = RandomBytes(20000, 10);
  const std::string good = ListOf(data);
  const std::size_t count = (good.size() - kChunkListHeaderSize) / kChunkListEntrySize;
  ASSERT_GE(count, 4u);
  const std::size_t e0 = kChunkListHeaderSize;
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    const char* why;
  };
  const std::vector<Case> cases{
      {"magic", [](std::string& s) { s[0] = 'X'; }, "not a chunk list"},
      {"version", [](std::string& s) { PutU32(s, 8, 2); }, "format"},
      {"rule", [](std::string& s) { PutU32(s, 16, 1000); }, "power of two"},
      {"reserved", [](std::string& s) { s[79] = 1; }, "reserved"},
      {"cut short", [](std::string& s) { s.resize(s.size() - 1); }, "size cannot be"},
      {"header only", [](std::string& s) { s.resize(40); }, "shorter than its header"},
      {"count", [&](std::string& s) { PutU64(s, 32, count + 1); }, "count does not match"},
      {"sizes past the file", [&](std::string& s) { PutU64(s, 24, data.size() - 1); }, "past the end"},
      {"zero size", [&](std::string& s) { PutU32(s, e0, 0); }, "outside 1 to the maximum"},
      {"above maximum", [&](std::string& s) { PutU32(s, e0, kSmall.maxSize + 1); }, "outside 1 to the maximum"},
      {"below minimum", [&](std::string& s) { PutU32(s, e0, kSmall.minSize - 1); }, "below the minimum"},
      {"stored zero", [&](std::string& s) { PutU32(s, e0 + 4, 0); }, "stored size"},
      {"stored larger", [&](std::string& s) { PutU32(s, e0 + 4, kSmall.maxSize + 1); }, "stored size"},
      {"sizes short of the file", [&](std::string& s) { PutU64(s, 24, data.size() + 1); }, "add up"},
      {"huge file size", [&](std::string& s) { PutU64(s, 24, std::uint64_t{1} << 50); }, "too few chunks"},
      {"tiny file size", [&](std::string& s) { PutU64(s, 24, 10); }, "too many chunks"},
  };
  for (const Case& c : cases) {
    std::string spoilt = good;
    c.spoil(spoilt);
    std::string why;
    EXPECT_FALSE(ParseChunkList(spoilt, why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_FALSE(CheckedChunkList::Check(std::vector<std::uint8_t>(spoilt.begin(), spoilt.end()), why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
  EXPECT_FALSE(IsPlausibleChunkListSize(kMaxChunkListSize + kChunkListEntrySize));
  EXPECT_TRUE(IsPlausibleChunkListSize(kChunkListHeaderSize));
  // The largest file that may be cut has a list within the cap even when every chunk is of
  // the minimum size.
  for (const ChunkRule& rule : {kDefaultChunkRule, kSmall}) {
    const std::uint64_t largest = MaxChunkedFileSize(rule);
    const std::uint64_t worstCount = (largest + rule.minSize - 1) / rule.minSize;
    EXPECT_TRUE(IsPlausibleChunkListSize(kChunkListHeaderSize + worstCount * kChunkListEntrySize));
    EXPECT_FALSE(IsPlausibleChunkListSize(kChunkListHeaderSize + (worstCount + 2) * kChunkListEntrySize));
  }
}

// The delta builds of a run share one memory limit: a share waits for room, a share larger
// than the limit is refused at once, and a stop ends a wait.
TEST(DeltaMemory, SharesWaitForRoomAndNeverPassTheLimit) {
  using namespace std::chrono_literals;
  DeltaMemory memory(100);
  EXPECT_FALSE(memory.Take(101, {}));
  DeltaMemory::Share first = memory.Take(60, {});
  ASSERT_TRUE(first);
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    DeltaMemory::Share share = memory.Take(50, {});
    second = static_cast<bool>(share);
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(second.load()) << "60 + 50 passed the limit of 100";
  first = DeltaMemory::Share();  // given back
  waiter.join();
  EXPECT_TRUE(second.load());

  DeltaMemory::Share held = memory.Take(100, {});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  EXPECT_FALSE(memory.Take(1, [&] { return stop.load(); }));
  stopper.join();

  // The figure the documentation gives: a 14 GiB file cut at the default rule's average
  // fits the run's limit, a 15 GiB one does not.
  auto listOf = [](std::uint64_t size) { return kChunkListHeaderSize + size / kDefaultChunkRule.avgSize * kChunkListEntrySize; };
  EXPECT_LE(DeltaMemoryFor(listOf(14ull << 30)), kDeltaMemoryLimit);
  EXPECT_GT(DeltaMemoryFor(listOf(15ull << 30)), kDeltaMemoryLimit);
}

}  // namespace
}  // namespace hv
