#pragma once
// Content-defined chunking: where a large file is cut into pieces, so that an edit or an
// insertion changes only the pieces around it, and each piece's SHA-256. halvorn-publish
// cuts every large file it publishes into the client's chunk store; the launcher cuts its
// local copy with the same rule to find the pieces it already holds.
//
// The rule: a gear hash (h = (h << 1) + gear[byte], so its top bits depend on the last 64
// bytes only) is tested at every byte from `minSize` on; below `avgSize` the test needs two
// more zero bits than a plain 1/avg chance, above it two fewer (normalised cutting, which
// keeps sizes close to the average); at `maxSize` the cut is forced. The hash starts 64
// bytes before the first test, so whether a byte is a cut candidate depends on the content
// alone, never on where the chunk began: two cuttings of the same bytes that once cut at the
// same place go on alike. Memory is a fixed buffer whatever the file size.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "system/file_helpers.h"
#include "update/manifest/manifest.h"

namespace hv {

struct ChunkRule {
  std::uint32_t minSize = 0;
  std::uint32_t avgSize = 0;  // a power of two
  std::uint32_t maxSize = 0;

  bool operator==(const ChunkRule&) const = default;
};

// The rule halvorn-publish cuts with (docs/internals.md has the measurements behind it).
inline constexpr ChunkRule kDefaultChunkRule{32 * 1024, 64 * 1024, 256 * 1024};

// No rule may ask for pieces larger than this: every buffer is sized by maxSize.
inline constexpr std::uint32_t kMaxChunkSize = 4u << 20;

// Why `rule` cannot be used (minSize from 64, minSize <= avgSize <= maxSize <= kMaxChunkSize,
// avgSize a power of two from 256), or nullptr when it can.
const char* ChunkRuleProblem(const ChunkRule& rule);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  Sha256Digest sha256;
};

// The cut points alone: a pure function of the bytes since the current chunk began.
class CutFinder {
 public:
  explicit CutFinder(const ChunkRule& rule);  // the rule must be usable

  // Looks at up to `n` bytes and returns how many of them belong to the current chunk;
  // `cut` tells whether the chunk ends after them (the next byte starts a new one).
  std::size_t Scan(const unsigned char* p, std::size_t n, bool& cut);

 private:
  std::uint64_t hashFrom_;    // chunk offset where the hash starts
  std::uint64_t testFrom_;    // first offset tested (a cut there makes a chunk of minSize)
  std::uint64_t smallUntil_;  // offsets below this are tested with the stricter mask
  std::uint64_t forcedAt_;    // the offset that ends a chunk of maxSize
  std::uint64_t strictMask_;
  std::uint64_t looseMask_;
  std::uint64_t len_ = 0;     // bytes of the current chunk seen so far
  std::uint64_t hash_ = 0;
};

// Cuts bytes pushed in pieces of any size. `onChunk` gets each chunk with its bytes (valid
// during the call; empty when the Chunker was made without them): the bytes come straight
// from the pushed piece when the chunk lies inside it, else from a buffer of maxSize bytes.
class Chunker {
 public:
  using OnChunk = std::function<void(const Chunk&, std::span<const unsigned char>)>;

  // `offset` is the file offset of the first byte pushed.
  Chunker(const ChunkRule& rule, OnChunk onChunk, bool wantBytes, std::uint64_t offset = 0);
  ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  void Push(std::span<const unsigned char> bytes);
  // Ends the last chunk (a file's last chunk may be shorter than minSize). An empty input
  // has no chunk.
  void Finish();
  // File offset after the last byte pushed.
  std::uint64_t end() const { return offset_ + pending_; }

 private:
  void Emit(std::span<const unsigned char> whole);

  CutFinder finder_;
  OnChunk onChunk_;
  bool wantBytes_;
  std::uint64_t offset_;       // where the current chunk starts
  std::uint64_t pending_ = 0;  // its bytes so far
  std::vector<unsigned char> buffer_;
  Sha256Hasher sha_;
};

struct ChunkFileOptions {
  unsigned jobs = 1;  // threads that read, cut and hash; 1 runs on the calling thread only
  // Each thread cuts a segment of this many bytes from its start as if a chunk began there,
  // and goes on up to `overlap` bytes past its end; where its cuts meet the true ones from
  // the segment before, the two agree from then on. Content with no cut candidates for
  // longer than `overlap` (long runs of one byte) makes the segment be cut again from the
  // last true cut, so the result is always the one a single pass gives. The cuttings
  // usually meet within a few chunks: whatever overlap they do not need is read twice.
  std::uint64_t segmentSize = 32u << 20;
  std::uint64_t overlap = 1u << 20;
  std::size_t readBlock = 256u << 10;  // bytes per read; each thread holds one such buffer
  const std::atomic<bool>* stop = nullptr;      // raised: the cutting ends, false returned
  std::atomic<std::uint64_t>* bytesRead = nullptr;  // every byte read is added here
};

struct ChunkFileResult {
  bool ok = false;
  bool stopped = false;
  int error = 0;  // platform error code of a failed read; 0 with !ok && !stopped: the file was shorter than `size`
};

// Cuts the first `size` bytes of an open file, read with positioned reads (the stream's
// position is left alone, and the threads share the handle), and hands the chunks to
// `onChunk` in file order on the calling thread. The cuts are exactly those a Chunker fed
// the same bytes makes.
ChunkFileResult ChunkFile(std::FILE* file, std::uint64_t size, const ChunkRule& rule,
                          const ChunkFileOptions& options, const std::function<void(const Chunk&)>& onChunk);

}  // namespace hv
