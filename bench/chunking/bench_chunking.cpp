// The chunker as the launcher and halvorn-publish use it.
//
//   halvorn-bench-chunking cut FILE [JOBS]   cut and hash FILE (ChunkFile on JOBS threads,
//                                            default 5, the download workers); prints
//                                            chunks, bytes and seconds
//   halvorn-bench-chunking sizes [MIB]       for a few candidate rules, what the edits the
//                                            delta goals name cost on the wire: a 4-byte
//                                            change and 1 KiB inserted in the middle of a
//                                            256 MiB file, 20 regions of 1 MiB rewritten in a
//                                            2 GiB one (MIB scales the larger file: 2048)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "update/manifest/chunk_list.h"
#include "update/manifest/chunking.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums the chunk sizes in the callback and holds the sum against the file length, so a run that
// loses data ends in 1 even if ChunkFile reports ok.
int Cut(const char* path, unsigned jobs) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  std::fseek(f, 0, SEEK_END);
  const auto size = static_cast<std::uint64_t>(ftello(f));
  hv::ChunkFileOptions options;
  options.jobs = jobs;
  std::uint64_t count = 0, bytes = 0;
  // The clock spans ChunkFile alone, reading included, so a file already in the page cache gives a
  // higher rate.
  const auto start = Clock::now();
  const hv::ChunkFileResult r = hv::ChunkFile(f, size, hv::kDefaultChunkRule, options, [&](const hv::Chunk& c) {
    ++count;
    bytes += c.size;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fclose(f);
  if (!r.ok || bytes != size) {
    std::fprintf(stderr, "cutting failed (error %d)\n", r.error);
    return 1;
  }
  std::printf("%llu chunks, %llu bytes, %.3f s, %.0f MiB/s\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / (1 << 20) / seconds);
  return 0;
}

// Incompressible bytes, fast: SplitMix64.
void Fill(std::string& s, std::size_t at, std::size_t n, std::uint64_t seed) {
  // The last round may copy fewer than eight bytes, so n = 4 writes four. The caller keeps at + n
  // within s. Equal seeds give equal bytes, which makes runs comparable.
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(&s[at + i], &z, std::min<std::size_t>(8, n - i));
  }
}

// The set answers whether a chunk is held; the vector keeps file order and repeats, since the
// chunk list is charged for each entry.
struct Cutting {
  std::set<std::string> digests;
  std::vector<std::pair<std::string, std::uint32_t>> chunks;
};

Cutting CutMemory(const std::string& data, const hv::ChunkRule& rule) {
  Cutting out;
  hv::Chunker c(
      rule,
      [&](const hv::Chunk& chunk, std::span<const unsigned char>) {
        out.digests.insert(chunk.sha256.Hex());
        out.chunks.emplace_back(chunk.sha256.Hex(), chunk.size);
      },
      false);
  // The callback fills out during these two calls. Finish comes last, as only it tells the chunker
  // that no more data follows.
  c.Push({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
  c.Finish();
  return out;
}

// What fetching `edited` costs a launcher that holds `old`: its chunk list and the chunks it
// lacks (each once).
void Report(const char* name, const hv::ChunkRule& rule, const Cutting& old, const std::string& edited) {
  const Cutting now = CutMemory(edited, rule);
  std::set<std::string> fetched;
  std::uint64_t bytes = 0;
  for (const auto& [digest, size] : now.chunks) {
    // insert().second is true only at a digest's first appearance. With A held and A, B, B, C in
    // the new list, B and C each add their size once, and fetched ends at two requests.
    if (!old.digests.count(digest) && fetched.insert(digest).second) bytes += size;
  }
  const std::uint64_t list = hv::kChunkListHeaderSize + hv::kChunkListEntrySize * now.chunks.size();
  std::printf("  %-24s %6zu KiB/%-4zu %8llu %10llu %8zu %10.2f\n", name, static_cast<std::size_t>(rule.avgSize >> 10),
              static_cast<std::size_t>(rule.minSize >> 10), static_cast<unsigned long long>(list),
              static_cast<unsigned long long>(bytes), fetched.size(),
              static_cast<double>(list + bytes) / (1 << 20));
}

// Each rule gets the same data and the same edits, so the rows differ only by the rule. At the
// default 2048, the two large strings and the three medium ones need at least 4.75 GiB at once.
int Sizes(std::size_t largeMiB) {
  const std::vector<hv::ChunkRule> rules{{8 << 10, 32 << 10, 128 << 10},
                                         {16 << 10, 64 << 10, 256 << 10},
                                         {32 << 10, 64 << 10, 256 << 10},
                                         {32 << 10, 128 << 10, 512 << 10},
                                         {64 << 10, 256 << 10, 1 << 20}};
  std::printf("  %-24s %-15s %8s %10s %8s %10s\n", "edit", "avg/min", "list B", "chunks B", "requests", "wire MiB");
  std::string medium(256u << 20, '\0');
  // Zeros would cut into repeated chunks, which count once in the digest sets and hide the cost.
  Fill(medium, 0, medium.size(), 1);
  std::string large(largeMiB << 20, '\0');
  Fill(large, 0, large.size(), 2);
  for (const hv::ChunkRule& rule : rules) {
    const Cutting mediumCut = CutMemory(medium, rule);
    std::string flipped = medium;
    Fill(flipped, flipped.size() / 3, 4, 3);
    Report("4 bytes in 256 MiB", rule, mediumCut, flipped);
    std::string inserted = medium;
    std::string block(1024, '\0');
    Fill(block, 0, block.size(), 4);
    // Moves everything after the middle by 1024 bytes, which tests whether cuts follow content:
    // boundaries at fixed offsets would make nearly every later chunk new.
    inserted.insert(inserted.size() / 2, block);
    Report("1 KiB inserted, 256 MiB", rule, mediumCut, inserted);
    const Cutting largeCut = CutMemory(large, rule);
    std::string rewritten = large;
    std::uint64_t seed = 5;
    for (int i = 0; i < 20; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The remainder stays below size - 1 MiB, so at the default size the region ends inside the
      // string. Regions may overlap, so 20 MiB is the upper bound of what is rewritten.
      const std::size_t at = static_cast<std::size_t>((seed >> 16) % (rewritten.size() - (1 << 20)));
      Fill(rewritten, at, 1 << 20, seed);
    }
    Report("20 x 1 MiB in large file", rule, largeCut, rewritten);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing mode becomes "", which matches neither branch and ends in the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cut" && (argc == 3 || argc == 4)) return Cut(argv[2], argc == 4 ? std::stoul(argv[3]) : 5);
  if (mode == "sizes" && argc <= 3) return Sizes(argc == 3 ? std::stoul(argv[2]) : 2048);
  std::fprintf(stderr, "usage: halvorn-bench-chunking cut FILE [JOBS] | sizes [MIB]\n");
  return 2;
}
