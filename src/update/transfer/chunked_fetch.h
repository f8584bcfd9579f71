#pragma once
// A delta update of one file: the new file is built in its temporary name from the pieces
// an older local copy already holds and the chunks the chunk store has for the rest, so a
// small change to a large file costs a small download.
//
// The file's chunk list comes first (its size and SHA-256 from the manifest entry), then
// the older copy is cut with the list's rule and each of its pieces hashed, then the list
// is walked in order: a piece the copy has is copied, any other is fetched from the mirrors
// in turn, inflated when stored compressed, and checked against its SHA-256. A temporary file
// left by an earlier build holds a prefix of the new file: its whole pieces are checked and
// kept, the rest is cut off. The whole file is hashed as it is written and must be the
// entry's: a copy that changed after it was cut gives another digest, and the build is then
// discarded (Unavailable: the caller takes the whole transfer).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/downloader.h"
#include "update/manifest/manifest.h"

namespace hv {

// Memory the delta builds of one run hold together: each build's chunk list and its index
// (kDeltaBytesPerPiece a piece of the new file, whatever the older copy holds). A build
// takes its share before it fetches its list and waits while other builds hold the rest; a
// file whose share alone passes the limit takes its whole transfer, so a run stays within
// the limit whatever the size of its files (with the default rule, files up to about 14 GiB
// go by chunks).
class DeltaMemory {
 public:
  explicit DeltaMemory(std::uint64_t limit) : limit_(limit) {}

  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&& other) noexcept;
    ~Share();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class DeltaMemory;
    Share(DeltaMemory* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    DeltaMemory* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside the other shares. An empty share when they never can, or
  // when `stopping` says so while it waits.
  Share Take(std::uint64_t bytes, const std::function<bool()>& stopping);

 private:
  void Give(std::uint64_t bytes);

  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;  // mutex_
};

inline constexpr std::uint64_t kDeltaMemoryLimit = 12u << 20;
// A build fetches the pieces it lacks on this many threads of its own, at most this many
// ahead of the piece it writes, so that a distant mirror's round trips overlap.
inline constexpr std::size_t kPieceFetchThreads = 3;
inline constexpr std::size_t kPiecesFetchedAhead = 6;
// A piece's entry as the list holds it (40 bytes), its place in the index by digest (4) and
// where the older copy holds it (8).
inline constexpr std::size_t kDeltaBytesPerPiece = 52;

// The share a build of a file with a chunk list of `listSize` bytes needs.
std::uint64_t DeltaMemoryFor(std::uint64_t listSize);

struct ChunkedFetchRequest {
  std::string root;      // the install folder; `target` and `temp` lie below it
  std::string target;    // the older copy, read only
  std::string temp;      // where the new file is built
  std::string clientId;
  const ManifestFile* file = nullptr;
  std::vector<std::string> mirrors;  // base URLs, in the order to try them
  TransferOptions options;           // limits of every piece's transfer (its cap is set per piece)
  const std::atomic<bool>* stop = nullptr;
  // The run's delta memory (null: a limit of kDeltaMemoryLimit for this call alone).
  DeltaMemory* memory = nullptr;
  // Bytes fetched so far by this call, as they arrive.
  std::function<void(std::int64_t fetched)> progress;
  // Downloaders for fetching pieces ahead of the build, each registered where a stop of the
  // run reaches it, and given back when the build ends (none: pieces one at a time).
  std::function<std::shared_ptr<Downloader>()> newDownloader;
  std::function<void(const std::shared_ptr<Downloader>&)> releaseDownloader;
  // A mirror (by index in `mirrors`) failed a piece's transfer or its check; `downloader`
  // still tells how the transfer ended.
  std::function<void(std::size_t mirror, const Downloader& downloader)> mirrorFailed;
  // Once the older copy is indexed: what the build will fetch in all (the list and the
  // pieces neither the copy nor an earlier build holds, as stored), for the run's total.
  std::function<void(std::uint64_t toFetch)> planned;
};

struct ChunkedFetchResult {
  enum class Outcome {
    Built,         // `handle` holds the whole file; `digest`, its SHA-256, is the entry's
    Unavailable,   // no chunk list or no local copy worth it, a piece no mirror served, or a
                   // built file that is not the entry's (the temporary file is then empty): `why`
    LocalFailure,  // a local read or write failed (`error`, or `link` met below the root)
    Stopped,
  };
  Outcome outcome = Outcome::Unavailable;
  std::FILE* handle = nullptr;  // the temporary file, open; the caller takes it
  std::string digest;
  std::string why;
  int error = 0;
  std::string link;
  std::uint64_t chunks = 0;        // pieces of the new file
  std::uint64_t reused = 0;        // of them taken from the older copy or the temporary file
  std::uint64_t fetchedBytes = 0;  // bytes transferred for the list and the fetched pieces
};

ChunkedFetchResult FetchByChunks(Downloader& downloader, const ChunkedFetchRequest& request);

// What FetchByChunks would transfer (the list and the pieces that neither the older copy
// nor an earlier build in `temp` holds, as stored), found by fetching the list and cutting
// the copy; nothing is written. Nullopt when the file would take its whole transfer instead.
std::optional<std::uint64_t> ChunkedFetchBytes(Downloader& downloader, const ChunkedFetchRequest& request);

}  // namespace hv
