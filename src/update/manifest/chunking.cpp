#include "update/manifest/chunking.h"


#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/os.h"

namespace hv {
namespace {

// The gear table is part of the published format: the first 256 outputs of SplitMix64
// seeded with 0. Publisher and launcher must cut alike.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0;
  for (std::uint64_t& v : table) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// The top `bits` bits: those that depend on the last 64 bytes.
constexpr std::uint64_t TopBits(int bits) { return bits >= 64 ? ~0ULL : ~(~0ULL >> bits); }

}  // namespace

const char* ChunkRuleProblem(const ChunkRule& r) {
  if (r.minSize < 64) return "the minimum size is below 64 bytes";
  if (r.avgSize < 256 || !std::has_single_bit(r.avgSize)) return "the average size is not a power of two from 256";
  if (r.minSize > r.avgSize || r.avgSize > r.maxSize) return "the sizes are not minimum <= average <= maximum";
  if (r.maxSize > kMaxChunkSize) return "the maximum size is above 4 MiB";
  return nullptr;
}

CutFinder::CutFinder(const ChunkRule& rule)
    : hashFrom_(rule.minSize - 64),
      testFrom_(rule.minSize - 1),
      smallUntil_(rule.avgSize - 1),
      forcedAt_(rule.maxSize - 1) {
  const int bits = std::countr_zero(rule.avgSize);
  strictMask_ = TopBits(bits + 2);
  looseMask_ = TopBits(bits - 2);
}

std::size_t CutFinder::Scan(const unsigned char* p, std::size_t n, bool& cut) {
  const std::uint64_t start = len_;
  const std::uint64_t end = start + n;
  std::uint64_t o = std::max(start, std::min(end, hashFrom_));
  std::uint64_t h = hash_;
  auto cutAfter = [&](std::uint64_t offset) {
    len_ = 0;
    hash_ = 0;
    cut = true;
    return static_cast<std::size_t>(offset + 1 - start);
  };
  for (const std::uint64_t stop = std::min(end, testFrom_); o < stop; ++o) h = (h << 1) + kGear[p[o - start]];
  for (const std::uint64_t stop = std::min(end, smallUntil_); o < stop; ++o) {
    h = (h << 1) + kGear[p[o - start]];
    if ((h & strictMask_) == 0) return cutAfter(o);
  }
  for (const std::uint64_t stop = std::min(end, forcedAt_); o < stop; ++o) {
    h = (h << 1) + kGear[p[o - start]];
    if ((h & looseMask_) == 0) return cutAfter(o);
  }
  if (o == forcedAt_ && o < end) return cutAfter(o);
  cut = false;
  len_ = end;
  hash_ = h;
  return n;
}

Chunker::Chunker(const ChunkRule& rule, OnChunk onChunk, bool wantBytes, std::uint64_t offset)
    : finder_(rule), onChunk_(std::move(onChunk)), wantBytes_(wantBytes), offset_(offset) {
  if (wantBytes_) buffer_.reserve(rule.maxSize);
}

Chunker::~Chunker() = default;

void Chunker::Push(std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    bool cut = false;
    const std::size_t k = finder_.Scan(p, n, cut);
    sha_.Update(p, k);
    const bool began = pending_ == 0;  // the chunk began inside this piece
    pending_ += k;
    if (cut && (began || !wantBytes_)) {
      Emit({p, k});
    } else if (wantBytes_) {
      buffer_.insert(buffer_.end(), p, p + k);
      if (cut) Emit(buffer_);
    }
    p += k;
    n -= k;
  }
}

void Chunker::Finish() {
  if (pending_ > 0) Emit(buffer_);
}

void Chunker::Emit(std::span<const unsigned char> whole) {
  unsigned char digest[32];
  // An OpenSSL failure here is an allocation failure: nothing later could be trusted.
  if (!sha_.FinishInto(digest)) throw std::bad_alloc();
  const Chunk chunk{offset_, static_cast<std::uint32_t>(pending_), Sha256Digest::FromBytes(digest)};
  offset_ += pending_;
  pending_ = 0;
  onChunk_(chunk, wantBytes_ ? whole : std::span<const unsigned char>{});
  buffer_.clear();
}

namespace {

std::uint64_t End(const Chunk& c) { return c.offset + c.size; }

// Cuts from `start`, taken as the start of a chunk, until a chunk ends at or past `until`
// (or at the end of the file, `size`), reading into `buffer`.
ChunkFileResult CutRange(std::FILE* file, std::uint64_t start, std::uint64_t until, std::uint64_t size,
                         const ChunkRule& rule, const ChunkFileOptions& options, std::vector<unsigned char>& buffer,
                         const std::function<void(const Chunk&)>& onChunk) {
  bool reached = false;
  Chunker chunker(
      rule,
      [&](const Chunk& c, std::span<const unsigned char>) {
        if (reached) return;  // past what was asked for, within the last block read
        onChunk(c);
        reached = End(c) >= until;
      },
      false, start);
  ChunkFileResult r;
  for (std::uint64_t at = start; at < size && !reached;) {
    if (options.stop && options.stop->load()) {
      r.stopped = true;
      return r;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    const std::int64_t got = os::ReadAt(file, at, buffer.data(), want, r.error);
    if (got <= 0) return r;  // a read error, or the file ended early
    if (options.bytesRead) options.bytesRead->fetch_add(static_cast<std::uint64_t>(got));
    chunker.Push({buffer.data(), static_cast<std::size_t>(got)});
    at += static_cast<std::uint64_t>(got);
  }
  if (!reached) chunker.Finish();
  r.ok = true;
  return r;
}

// The segments' own cuttings, joined into the one true sequence. `cursor` is where the
// chunks handed on so far end (a true cut), `tail` the true chunks found past it.
class SegmentMerge {
 public:
  SegmentMerge(const std::function<void(const Chunk&)>& out, std::uint64_t size) : out_(out), size_(size) {}

  // `chunks` were cut from `start` as if a chunk began there; `segmentEnd` is where the
  // segment ends. Returns false when they never meet the true cuts (the caller then cuts
  // again from cursor(), after the tail was handed on by Flush).
  bool Join(std::uint64_t start, std::vector<Chunk>& chunks, std::uint64_t segmentEnd) {
    std::size_t from = 0;
    if (cursor_ != start || !tail_.empty()) {
      std::size_t meet = tail_.size();
      for (std::size_t i = 0; i < tail_.size() && meet == tail_.size(); ++i) {
        auto it = std::lower_bound(chunks.begin(), chunks.end(), End(tail_[i]),
                                   [](const Chunk& c, std::uint64_t end) { return End(c) < end; });
        if (it != chunks.end() && End(*it) == End(tail_[i])) {
          meet = i;
          from = static_cast<std::size_t>(it - chunks.begin()) + 1;
        }
      }
      if (meet == tail_.size()) {
        if (tail_.empty() || End(tail_.back()) != size_) return false;
        Flush();  // the true cuts already reach the end of the file
        return true;
      }
      for (std::size_t i = 0; i <= meet; ++i) Hand(tail_[i]);
      tail_.clear();
    }
    Adopt(chunks, from, segmentEnd);
    return true;
  }

  // True chunks from `from` on: handed on up to the segment's end, the rest kept.
  void Adopt(const std::vector<Chunk>& chunks, std::size_t from, std::uint64_t segmentEnd) {
    for (std::size_t i = from; i < chunks.size(); ++i) {
      if (tail_.empty() && End(chunks[i]) <= segmentEnd) {
        Hand(chunks[i]);
      } else {
        tail_.push_back(chunks[i]);
      }
    }
  }

  void Flush() {
    for (const Chunk& c : tail_) Hand(c);
    tail_.clear();
  }

  std::uint64_t cursor() const { return cursor_; }
  bool complete() const { return cursor_ == size_; }

 private:
  void Hand(const Chunk& c) {
    out_(c);
    cursor_ = End(c);
  }

  const std::function<void(const Chunk&)>& out_;
  std::uint64_t size_;
  std::uint64_t cursor_ = 0;
  std::vector<Chunk> tail_;
};

struct SegmentResult {
  bool done = false;
  ChunkFileResult result;
  std::vector<Chunk> chunks;
};

}  // namespace

ChunkFileResult ChunkFile(std::FILE* file, std::uint64_t size, const ChunkRule& rule,
                          const ChunkFileOptions& options, const std::function<void(const Chunk&)>& onChunk) {
  const std::uint64_t segment = std::max<std::uint64_t>(options.segmentSize, 1);
  const std::uint64_t count = (size + segment - 1) / segment;
  const std::size_t block = std::max<std::size_t>(options.readBlock, 4096);
  // The calling thread reads only alone, or to cut a segment again: its buffer waits till then.
  std::vector<unsigned char> buffer;
  if (options.jobs <= 1 || count <= 1) {
    buffer.resize(block);
    return CutRange(file, 0, size, size, rule, options, buffer, onChunk);
  }

  const std::size_t window = 2 * options.jobs;  // segments cut ahead of the merge, at most
  std::vector<SegmentResult> segments(static_cast<std::size_t>(count));
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t merged = 0;
  bool quit = false;
  std::size_t next = 0;
  auto segmentEnd = [&](std::size_t k) { return std::min(size, (k + 1) * segment); };
  auto until = [&](std::size_t k) { return std::min(size, segmentEnd(k) + options.overlap); };

  auto worker = [&] {
    std::vector<unsigned char> own(block);
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return quit || next >= segments.size() || next < merged + window; });
      if (quit || next >= segments.size()) return;
      const std::size_t k = next++;
      lock.unlock();
      std::vector<Chunk> chunks;
      const ChunkFileResult r = CutRange(file, k * segment, until(k), size, rule, options, own,
                                         [&](const Chunk& c) { chunks.push_back(c); });
      lock.lock();
      segments[k].result = r;
      segments[k].chunks = std::move(chunks);
      segments[k].done = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < options.jobs; ++t) threads.emplace_back(worker);
  auto joinAll = [&] {
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
  };

  SegmentMerge merge(onChunk, size);
  std::optional<ChunkFileResult> failure;
  for (std::size_t k = 0; k < segments.size() && !merge.complete() && !failure; ++k) {
    SegmentResult got;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return segments[k].done; });
      got = std::move(segments[k]);
    }
    if (!got.result.ok) {
      failure = got.result;
    } else if (!merge.Join(k * segment, got.chunks, segmentEnd(k))) {
      // No meeting point within the overlap: this segment is cut again from the last true cut.
      merge.Flush();
      buffer.resize(block);
      std::vector<Chunk> again;
      const ChunkFileResult r = CutRange(file, merge.cursor(), std::max(until(k), merge.cursor()), size, rule,
                                         options, buffer, [&](const Chunk& c) { again.push_back(c); });
      if (r.ok) {
        merge.Adopt(again, 0, segmentEnd(k));
      } else {
        failure = r;
      }
    }
    {
      std::lock_guard lock(mutex);
      merged = k + 1;
    }
    changed.notify_all();
  }
  joinAll();
  if (failure) return *failure;
  merge.Flush();
  ChunkFileResult done;
  done.ok = merge.complete();
  return done;
}

}  // namespace hv
