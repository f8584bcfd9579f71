#include "update/transfer/chunked_fetch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/patch_layout.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "update/manifest/chunk_list.h"
#include "update/manifest/chunking.h"
#include "update/transfer/inflate.h"
#include "update/transfer/local_paths.h"

namespace hv {
namespace {

using Outcome = ChunkedFetchResult::Outcome;

// Seconds a piece's average rate may stay below the run's floor (kAverageRateFloor).
constexpr std::int32_t kPieceRateWindow = 10;

Sha256Digest DigestOf(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  return Sha256Digest::FromBytes(digest);
}

constexpr std::uint64_t kNotLocal = ~std::uint64_t{0};

// Orders piece indices of a list by their pieces' digests (read where the list holds them),
// and finds a digest among them.
struct ByDigest {
  const CheckedChunkList& list;
  static bool Less(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 32) < 0; }
  bool operator()(std::uint32_t a, std::uint32_t b) const { return Less(list.DigestBytes(a), list.DigestBytes(b)); }
  bool operator()(std::uint32_t a, const Sha256Digest& d) const { return Less(list.DigestBytes(a), d.data()); }
  bool operator()(const Sha256Digest& d, std::uint32_t b) const { return Less(d.data(), list.DigestBytes(b)); }
};
static_assert(sizeof(std::uint32_t) + sizeof(std::uint64_t) == kDeltaBytesPerPiece - kChunkListEntrySize);

// The whole file's SHA-256, taken on a thread of its own: hashing is the build's longest
// step, and so overlaps the reading and writing of the next pieces. The build fills one of
// a few piece buffers at a time and hands it over once written.
class PipelinedDigest {
 public:
  explicit PipelinedDigest(std::uint32_t maxPiece)
      : slots_(std::max<std::size_t>(2, (1u << 20) / std::max<std::uint32_t>(maxPiece, 1))),
        thread_([this] { Run(); }) {}
  ~PipelinedDigest() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PipelinedDigest(const PipelinedDigest&) = delete;
  PipelinedDigest& operator=(const PipelinedDigest&) = delete;

  // The buffer for the next piece, `size` bytes; until Add, the same one each time.
  std::uint8_t* Buffer(std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ < slots_.size(); });
    Slot& slot = slots_[head_];
    slot.bytes.resize(size);
    return slot.bytes.data();
  }
  // The buffer holds the file's next bytes.
  void Add() {
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % slots_.size();
      ++queued_;
    }
    changed_.notify_all();
  }
  std::string Finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ == 0; });
    return hasher_.Finish();
  }

 private:
  struct Slot {
    std::vector<std::uint8_t> bytes;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return quit_ || queued_ > 0; });
      if (quit_) return;  // a build that ends early needs no digest
      // The slot is the hasher's until it is counted off: the build waits for a free one.
      const std::vector<std::uint8_t>& bytes = slots_[tail_].bytes;
      lock.unlock();
      hasher_.Update(bytes.data(), bytes.size());
      lock.lock();
      tail_ = (tail_ + 1) % slots_.size();
      --queued_;
      changed_.notify_all();
    }
  }

  std::vector<Slot> slots_;
  std::size_t head_ = 0;  // the slot the build fills next
  std::size_t tail_ = 0;  // the slot hashed next
  std::size_t queued_ = 0;
  bool quit_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Sha256Hasher hasher_;
  std::thread thread_;  // last: it starts once the rest is made
};

// Fetches the pieces a build lacks ahead of it, on threads of their own with a downloader
// each, so that the round trips to a distant mirror overlap; the build takes them in file
// order. At most kPiecesAhead pieces wait for the build (each at most the rule's maximum).
class PiecesAhead {
 public:
  static constexpr std::size_t kThreads = kPieceFetchThreads;
  static constexpr std::size_t kPiecesAhead = kPiecesFetchedAhead;
  using FetchOne = std::function<bool(Downloader&, std::size_t index, std::vector<std::uint8_t>& out, std::string& why)>;
  using Release = std::function<void(const std::shared_ptr<Downloader>&)>;

  PiecesAhead(std::vector<std::size_t> missing, std::vector<std::shared_ptr<Downloader>> downloaders, FetchOne fetch,
              Release release)
      : missing_(std::move(missing)), downloaders_(std::move(downloaders)), fetch_(std::move(fetch)),
        release_(std::move(release)) {
    for (const auto& d : downloaders_) threads_.emplace_back([this, d] { Work(*d); });
  }
  // Ends the transfers in flight and waits for its threads.
  ~PiecesAhead() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    for (const auto& d : downloaders_) d->RequestStop();
    for (std::thread& t : threads_) t.join();
    if (release_) {
      for (const auto& d : downloaders_) release_(d);
    }
  }
  PiecesAhead(const PiecesAhead&) = delete;
  PiecesAhead& operator=(const PiecesAhead&) = delete;

  bool Has(std::size_t index) const { return taken_ < missing_.size() && missing_[taken_] == index; }
  // The next missing piece (Has(index)) into `out`: false when no mirror served it (`why`)
  // or `stopping` says so while it waits.
  bool Take(std::size_t index, std::uint8_t* out, std::string& why, const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    if (!Has(index)) return false;
    while (!done_.count(taken_)) {
      if (stopping()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    Done got = std::move(done_[taken_]);
    done_.erase(taken_);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    if (!got.ok) {
      why = got.why;
      return false;
    }
    std::memcpy(out, got.bytes.data(), got.bytes.size());
    return true;
  }

 private:
  struct Done {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string why;
  };

  void Work(Downloader& d) {
    while (true) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || next_ >= missing_.size() || next_ < taken_ + kPiecesAhead; });
        if (quit_ || next_ >= missing_.size()) return;
        at = next_++;
      }
      Done r;
      r.ok = fetch_(d, missing_[at], r.bytes, r.why);
      {
        std::lock_guard lock(mutex_);
        done_[at] = std::move(r);
      }
      changed_.notify_all();
    }
  }

  const std::vector<std::size_t> missing_;  // piece indices, in file order
  const std::vector<std::shared_ptr<Downloader>> downloaders_;
  const FetchOne fetch_;
  const Release release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;               // mutex_: the position in missing_ to fetch next
  std::size_t taken_ = 0;              // mutex_: positions the build has taken
  std::map<std::size_t, Done> done_;   // mutex_: fetched, by position
  bool quit_ = false;                  // mutex_
  std::vector<std::thread> threads_;
};

class ChunkedFetch {
 public:
  ChunkedFetch(Downloader& d, const ChunkedFetchRequest& r) : d_(d), r_(r), f_(*r.file) {
    for (std::size_t m = 0; m < r.mirrors.size(); ++m) order_.push_back(m);
    warned_.assign(r.mirrors.size(), false);
  }
  ~ChunkedFetch() {
    if (old_) std::fclose(old_);
    if (temp_) std::fclose(temp_);
  }

  ChunkedFetchResult Run();
  std::optional<std::uint64_t> Estimate();

 private:
  bool Stopping() const { return (r_.stop && r_.stop->load()) || d_.StopRequested(); }
  ChunkedFetchResult End(Outcome outcome, const std::string& why = "") {
    ahead_.reset();  // its transfers end before the result is read
    result_.outcome = outcome != Outcome::Built && Stopping() ? Outcome::Stopped : outcome;
    result_.why = why;
    result_.fetchedBytes = fetched_.load();
    return result_;
  }
  // Fetches one piece of the store into `out` (at most `cap` bytes) on `d` from the first
  // mirror that serves it whole and `accept` takes; `why` gets the last failure. Callable
  // from the threads that fetch ahead (`live`: the build's own, which reports progress).
  bool Fetch(Downloader& d, const std::string& storePath, std::uint64_t cap, std::vector<std::uint8_t>& out,
             const std::function<bool(const std::vector<std::uint8_t>&)>& accept, std::string& why, bool live);
  // Fetches piece `index` into `out` (its bytes, inflated and checked) on `d`.
  bool FetchPiece(Downloader& d, std::size_t index, std::vector<std::uint8_t>& out, std::string& why, bool live);
  // The mirror at `mirror` (of r_.mirrors) failed a piece on `d`: it goes last in the file's
  // walk, with a line the first time.
  void MirrorFailed(Downloader& d, std::size_t mirror, const std::string& url, bool served);
  // Starts fetching the missing pieces from next_ on ahead of the build, when there are
  // several and the caller gives downloaders for it.
  void StartFetchingAhead();
  // The build's share of the run's delta memory, taken before the list is fetched.
  bool TakeMemory();
  bool FetchList();
  bool IndexOlderCopy();
  // The share, the list and the older copy's index: the road is open.
  bool Prepare() { return TakeMemory() && FetchList() && IndexOlderCopy(); }
  bool OpenTemp();
  // The pieces an earlier build left at the start of `file` (of `size` bytes), each checked
  // against the list and, with `digest`, fed to the whole file's digest: advances next_ past
  // them and returns their length.
  std::uint64_t BuiltPrefix(std::FILE* file, std::uint64_t size, bool digest);
  // The pieces an earlier build left in the temporary file; what follows them is cut off.
  bool KeepBuiltPrefix();
  // The stored size of the pieces from `from` on that the older copy lacks.
  std::uint64_t MissingBytes(std::size_t from) const;
  // Writes the piece in the digest's current buffer and hands it to the digest.
  bool Append(std::size_t size);
  bool BuildPiece(std::size_t index);
  ChunkedFetchResult Discard();

  Downloader& d_;
  const ChunkedFetchRequest& r_;
  const ManifestFile& f_;
  ChunkedFetchResult result_;
  DeltaMemory own_{kDeltaMemoryLimit};  // without the run's
  DeltaMemory::Share memory_;
  CheckedChunkList list_;
  // By piece of the new file: where the older copy holds it, or kNotLocal. Indexing the
  // list rather than the copy keeps 12 bytes a piece, whatever the copy holds.
  std::vector<std::uint64_t> source_;
  std::uint64_t localPieces_ = 0;  // the pieces the older copy was cut into
  std::FILE* old_ = nullptr;
  std::FILE* temp_ = nullptr;
  std::uint64_t tempSize_ = 0;
  std::size_t next_ = 0;  // the first piece still to be written
  std::optional<PipelinedDigest> whole_;
  // A piece fetched on the build's own thread, or read back where no digest takes it.
  std::vector<std::uint8_t> piece_;
  std::mutex walkMutex_;
  std::vector<std::size_t> order_;     // walkMutex_: the walk for the next piece (indices of r_.mirrors)
  std::vector<bool> warned_;           // walkMutex_: by mirror, its failure was logged
  std::atomic<std::uint64_t> fetched_{0};  // bytes transferred for the list and the pieces
  std::unique_ptr<PiecesAhead> ahead_;     // last: its threads use the rest
};

bool ChunkedFetch::Fetch(Downloader& d, const std::string& storePath, std::uint64_t cap,
                         std::vector<std::uint8_t>& out,
                         const std::function<bool(const std::vector<std::uint8_t>&)>& accept, std::string& why,
                         bool live) {
  TransferOptions options = r_.options;
  options.maxBytes = static_cast<std::int64_t>(cap);
  // A piece of at most 256 KiB ends within the floor's window even at a trickle just above
  // the low-speed limit, so the window is short: a mirror that trickles pieces is left after
  // seconds, not after one window per piece.
  if (options.minAverageTime > kPieceRateWindow) options.minAverageTime = kPieceRateWindow;
  // Only a transfer on the build's own thread reports while it runs; pieces fetched ahead are
  // reported as the build takes them.
  const std::uint64_t before = fetched_.load();
  const ProgressCallback progress = [&](double received, double) {
    if (live && r_.progress) r_.progress(static_cast<std::int64_t>(before) + static_cast<std::int64_t>(received));
  };
  // A copy: a failure reorders the walk for the pieces after this one.
  std::vector<std::size_t> walk;
  {
    std::lock_guard lock(walkMutex_);
    walk = order_;
  }
  // A thread fetching ahead is stopped through its own downloader when the build ends: no
  // mirror is to blame for that.
  auto stopped = [&] { return Stopping() || d.StopRequested(); };
  for (const std::size_t m : walk) {
    if (stopped()) return false;
    const std::string url = ChunkStoreUrl(r_.mirrors[m], r_.clientId, storePath);
    const bool served = d.DownloadToMemory(url, out, progress, options) && out.size() <= cap;
    if (served && accept(out)) {
      fetched_ += out.size();
      if (live && r_.progress) r_.progress(static_cast<std::int64_t>(fetched_.load()));
      return true;
    }
    why = std::string(served ? "piece failed verification" : "piece not served") + " url=" + url;
    if (!stopped()) MirrorFailed(d, m, url, served);
  }
  return false;
}

void ChunkedFetch::MirrorFailed(Downloader& d, std::size_t mirror, const std::string& url, bool served) {
  std::lock_guard lock(walkMutex_);
  if (r_.mirrorFailed) r_.mirrorFailed(mirror, d);
  // A mirror that failed a piece is likely to fail the next ones too (a store it lacks,
  // lies, a trickle): the file's later pieces try it last.
  const auto at = std::find(order_.begin(), order_.end(), mirror);
  if (at != order_.end()) std::rotate(at, at + 1, order_.end());
  if (warned_[mirror]) return;
  warned_[mirror] = true;
  LogLine("[WARN] mirror failed a chunk, later pieces try it last client=" + r_.clientId + " file=" + f_.path +
          " url=" + url + " reason=" + (served ? "verification" : "curlCode=" + std::to_string(d.LastCurlCode()) +
                                                                     " httpStatus=" + std::to_string(d.LastHttpStatus())));
}

bool ChunkedFetch::TakeMemory() {
  DeltaMemory& memory = r_.memory ? *r_.memory : own_;
  const std::uint64_t need = DeltaMemoryFor(f_.chunk_list_size);
  memory_ = memory.Take(need, [this] { return Stopping(); });
  if (memory_) return true;
  result_.why = Stopping() ? "stopped" : "chunk list and index need more memory than a run allows need=" + std::to_string(need);
  return false;
}

bool ChunkedFetch::FetchList() {
  std::vector<std::uint8_t> bytes;
  const bool fetched = Fetch(
      d_, ChunkListStorePath(f_.chunk_list_sha256), f_.chunk_list_size, bytes,
      [&](const auto& b) { return b.size() == f_.chunk_list_size && DigestOf(b.data(), b.size()) == f_.chunk_list_sha256; },
      result_.why, true);
  if (!fetched) return false;
  std::string why;
  std::optional<CheckedChunkList> list = CheckedChunkList::Check(std::move(bytes), why);
  if (!list) {
    result_.why = "chunk list refused: " + why;
    return false;
  }
  // A list for other bytes than the entry's would build a file that cannot verify.
  if (list->header().fileSize != f_.size || list->header().fileSha256 != f_.sha256) {
    result_.why = "chunk list describes another file";
    return false;
  }
  list_ = std::move(*list);
  result_.chunks = list_.size();
  return true;
}

bool ChunkedFetch::IndexOlderCopy() {
  const auto [base, relative] = SplitBelowRoot(r_.root, r_.target);
  os::OwnFile opened = os::OpenOwnFile(base, relative, os::OwnFileMode::Read);
  if (!opened.file) {
    result_.why = "no older copy to build from";
    return false;
  }
  old_ = opened.file;
  ChunkFileOptions options;
  // The cut spreads over threads, the whole file's digest cannot: the cut takes four, beside
  // the other workers' files.
  options.jobs = 4;
  options.stop = r_.stop;
  std::vector<std::uint32_t> byDigest(list_.size());
  for (std::uint32_t i = 0; i < byDigest.size(); ++i) byDigest[i] = i;
  const ByDigest order{list_};
  std::sort(byDigest.begin(), byDigest.end(), order);
  source_.assign(list_.size(), kNotLocal);
  const ChunkFileResult cut = ChunkFile(old_, opened.size, list_.header().rule, options, [&](const Chunk& c) {
    ++localPieces_;
    const auto [from, to] = std::equal_range(byDigest.begin(), byDigest.end(), c.sha256, order);
    for (auto it = from; it != to; ++it) {
      if (source_[*it] == kNotLocal && list_[*it].size == c.size) source_[*it] = c.offset;
    }
  });
  if (!cut.ok) {
    result_.why = "older copy could not be read";
    return false;
  }
  return true;
}

bool ChunkedFetch::OpenTemp() {
  const auto [base, relative] = SplitBelowRoot(r_.root, r_.temp);
  bool removed = false;
  os::OwnFile opened = OpenTempFile(base, relative, os::OwnFileMode::Append, removed);
  if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + NormalisedPath(r_.temp));
  if (!opened.file) {
    result_.error = opened.error;
    result_.link = opened.link;
    return false;
  }
  temp_ = opened.file;
  tempSize_ = opened.size;
  return true;
}

std::uint64_t ChunkedFetch::BuiltPrefix(std::FILE* file, std::uint64_t size, bool digest) {
  std::uint64_t kept = 0;
  int error = 0;
  while (next_ < list_.size()) {
    const ChunkEntry piece = list_[next_];
    if (kept + piece.size > size) break;
    std::uint8_t* bytes = nullptr;
    if (digest) {
      bytes = whole_->Buffer(piece.size);
    } else {
      piece_.resize(piece.size);
      bytes = piece_.data();
    }
    if (!ReadExactlyAt(file, kept, bytes, piece.size, error)) break;
    if (DigestOf(bytes, piece.size) != piece.sha256) break;
    if (digest) whole_->Add();
    kept += piece.size;
    ++next_;
    ++result_.reused;
  }
  return kept;
}

bool ChunkedFetch::KeepBuiltPrefix() {
  const std::uint64_t kept = BuiltPrefix(temp_, tempSize_, true);
  int error = 0;
  if (kept == tempSize_) return true;
  if (!os::TruncateOpenFile(temp_, kept, error)) {
    result_.error = error;
    return false;
  }
  return true;
}

// Every piece checked out but the whole does not: the older copy changed while it was
// read. Nothing built is kept, so the whole transfer starts from an empty file.
ChunkedFetchResult ChunkedFetch::Discard() {
  int error = 0;
  if (!os::TruncateOpenFile(temp_, 0, error)) {
    result_.error = error;
    return End(Outcome::LocalFailure);
  }
  return End(Outcome::Unavailable, "built file does not match its entry localSha256=" + result_.digest);
}

bool ChunkedFetch::Append(std::size_t size) {
  if (std::fwrite(whole_->Buffer(size), 1, size, temp_) != size) {
    result_.error = os::LastErrorCode();
    return false;
  }
  whole_->Add();
  return true;
}

// One piece into the temporary file: from the older copy when it has it (and it can still
// be read), else from the store. A local piece is not hashed again: the cut just did, and a
// copy that changed since makes the whole file's digest differ (Run then discards the build).
bool ChunkedFetch::BuildPiece(std::size_t index) {
  const ChunkEntry piece = list_[index];
  std::uint8_t* const out = whole_->Buffer(piece.size);
  int error = 0;
  if (source_[index] != kNotLocal && ReadExactlyAt(old_, source_[index], out, piece.size, error)) {
    ++result_.reused;
    return Append(piece.size);
  }
  // A piece the copy has but could not give is fetched here, the others came ahead.
  const bool ahead = ahead_ && ahead_->Has(index);
  const bool fetched = ahead ? ahead_->Take(index, out, result_.why, [this] { return Stopping(); })
                             : FetchPiece(d_, index, piece_, result_.why, true);
  if (!fetched) {
    result_.outcome = Outcome::Unavailable;
    return false;
  }
  if (!ahead) std::memcpy(out, piece_.data(), piece.size);
  if (ahead && r_.progress) r_.progress(static_cast<std::int64_t>(fetched_.load()));
  return Append(piece.size);
}

void ChunkedFetch::StartFetchingAhead() {
  if (!r_.newDownloader) return;
  std::vector<std::size_t> missing;
  for (std::size_t i = next_; i < list_.size(); ++i) {
    if (source_[i] == kNotLocal) missing.push_back(i);
  }
  if (missing.size() < 2) return;
  std::vector<std::shared_ptr<Downloader>> downloaders;
  for (std::size_t t = 0; t < std::min(PiecesAhead::kThreads, missing.size()); ++t) {
    downloaders.push_back(r_.newDownloader());
  }
  ahead_ = std::make_unique<PiecesAhead>(
      std::move(missing), std::move(downloaders),
      [this](Downloader& d, std::size_t index, std::vector<std::uint8_t>& out, std::string& why) {
        return FetchPiece(d, index, out, why, false);
      },
      r_.releaseDownloader);
}

bool ChunkedFetch::FetchPiece(Downloader& d, std::size_t index, std::vector<std::uint8_t>& out, std::string& why,
                              bool live) {
  const ChunkEntry piece = list_[index];
  out.resize(piece.size);
  std::vector<std::uint8_t> stored;
  return Fetch(
      d, ChunkStorePath(piece.sha256), piece.storedSize, stored,
      [&](const auto& bytes) {
        if (bytes.size() != piece.storedSize) return false;
        if (piece.IsCompressed()) {
          if (!InflateToBuffer(std::span(bytes.data(), bytes.size()), out.data(), piece.size)) return false;
        } else {
          std::memcpy(out.data(), bytes.data(), piece.size);
        }
        return DigestOf(out.data(), piece.size) == piece.sha256;
      },
      why, live);
}

ChunkedFetchResult ChunkedFetch::Run() {
  if (!Prepare()) return End(Outcome::Unavailable, result_.why);
  LogLine("[INFO] chunked transfer client=" + r_.clientId + " file=" + f_.path +
          " chunks=" + std::to_string(list_.size()) + " localPieces=" + std::to_string(localPieces_));
  whole_.emplace(list_.header().rule.maxSize);
  if (!OpenTemp() || !KeepBuiltPrefix()) return End(Outcome::LocalFailure);
  if (r_.planned) r_.planned(fetched_.load() + MissingBytes(next_));
  StartFetchingAhead();
  for (; next_ < list_.size(); ++next_) {
    if (Stopping()) return End(Outcome::Stopped);
    result_.outcome = Outcome::LocalFailure;
    if (!BuildPiece(next_)) return End(result_.outcome, result_.why);
  }
  if (std::fflush(temp_) != 0) {
    result_.error = os::LastErrorCode();
    return End(Outcome::LocalFailure);
  }
  result_.digest = whole_->Finish();
  if (result_.digest != f_.sha256) return Discard();
  result_.handle = std::exchange(temp_, nullptr);
  LogLine("[INFO] chunked transfer built client=" + r_.clientId + " file=" + f_.path +
          " chunks=" + std::to_string(result_.chunks) + " reused=" + std::to_string(result_.reused) +
          " bytesFetched=" + std::to_string(fetched_.load()));
  return End(Outcome::Built);
}

std::uint64_t ChunkedFetch::MissingBytes(std::size_t from) const {
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < list_.size(); ++i) {
    if (source_[i] == kNotLocal) bytes += list_[i].storedSize;
  }
  return bytes;
}

std::optional<std::uint64_t> ChunkedFetch::Estimate() {
  if (!Prepare()) return std::nullopt;
  // What an earlier build left is kept by the next one (read here, never written).
  if (!r_.temp.empty()) {
    const auto [base, relative] = SplitBelowRoot(r_.root, r_.temp);
    os::OwnFile built = os::OpenOwnFile(base, relative, os::OwnFileMode::Read);
    if (built.file) {
      BuiltPrefix(built.file, built.size, false);
      std::fclose(built.file);
    }
  }
  return fetched_.load() + MissingBytes(next_);
}

}  // namespace

DeltaMemory::Share& DeltaMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->Give(bytes_);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

DeltaMemory::Share::~Share() {
  if (owner_) owner_->Give(bytes_);
}

DeltaMemory::Share DeltaMemory::Take(std::uint64_t bytes, const std::function<bool()>& stopping) {
  if (bytes > limit_) return {};
  std::unique_lock lock(mutex_);
  // A stop is noticed within a tenth of a second; a share given back wakes the wait at once.
  while (held_ + bytes > limit_) {
    if (stopping && stopping()) return {};
    freed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  held_ += bytes;
  return Share(this, bytes);
}

void DeltaMemory::Give(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

std::uint64_t DeltaMemoryFor(std::uint64_t listSize) {
  const std::uint64_t pieces = listSize < kChunkListHeaderSize ? 0 : (listSize - kChunkListHeaderSize) / kChunkListEntrySize;
  return kChunkListHeaderSize + pieces * kDeltaBytesPerPiece;
}

std::optional<std::uint64_t> ChunkedFetchBytes(Downloader& downloader, const ChunkedFetchRequest& request) {
  ChunkedFetch fetch(downloader, request);
  return fetch.Estimate();
}

ChunkedFetchResult FetchByChunks(Downloader& downloader, const ChunkedFetchRequest& request) {
  ChunkedFetch fetch(downloader, request);
  return fetch.Run();
}

}  // namespace hv
