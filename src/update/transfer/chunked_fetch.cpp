#include "update/transfer/chunked_fetch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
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

// Where the older copy holds a piece, under the first 8 bytes of the piece's digest: 24 bytes
// a piece, so that the index of a copy of many GiB stays within the run's delta memory. Two
// pieces whose digests share those bytes are both kept; a wrong match makes the whole file's
// digest differ, and the build is not used.
struct LocalPiece {
  std::uint64_t key = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};
static_assert(sizeof(LocalPiece) == kDeltaBytesPerLocalPiece);

std::uint64_t KeyOf(const Sha256Digest& digest) {
  std::uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

class ChunkedFetch {
 public:
  ChunkedFetch(Downloader& d, const ChunkedFetchRequest& r) : d_(d), r_(r), f_(*r.file) {
    for (std::size_t m = 0; m < r.mirrors.size(); ++m) order_.push_back(m);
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
    result_.outcome = outcome != Outcome::Built && Stopping() ? Outcome::Stopped : outcome;
    result_.why = why;
    return result_;
  }
  // Fetches one piece of the store into `out` (at most `cap` bytes) from the first mirror
  // that serves it whole and `accept` takes.
  bool Fetch(const std::string& storePath, std::uint64_t cap, std::vector<std::uint8_t>& out,
             const std::function<bool(const std::vector<std::uint8_t>&)>& accept);
  // The mirror at `mirror` (of r_.mirrors) failed a piece: it goes last in the file's walk,
  // with a line the first time.
  void MirrorFailed(std::size_t mirror, const std::string& url, bool served);
  bool FetchList();
  bool OpenOlderCopy();
  // The build's share of the run's delta memory, taken before the list is fetched.
  bool TakeMemory();
  // The older copy opened and indexed against the list: the road is open.
  bool Prepare();
  bool IndexOlderCopy();
  bool OpenTemp();
  // The pieces an earlier build left at the start of `file` (of `size` bytes): advances
  // next_ past them and returns their length.
  std::uint64_t BuiltPrefix(std::FILE* file, std::uint64_t size);
  // The pieces an earlier build left in the temporary file; what follows them is cut off.
  bool KeepBuiltPrefix();
  bool Append(const std::uint8_t* data, std::size_t size);
  bool BuildPiece(const ChunkEntry& piece);
  // The stored size of the pieces from `from` on that the older copy lacks.
  std::uint64_t MissingBytes(std::size_t from) const;
  // Where the older copy holds `piece`, by its digest's key and its size; null: nowhere.
  const LocalPiece* FindLocal(const ChunkEntry& piece) const;

  Downloader& d_;
  const ChunkedFetchRequest& r_;
  const ManifestFile& f_;
  ChunkedFetchResult result_;
  DeltaMemory own_{kDeltaMemoryLimit};  // without the run's
  DeltaMemory::Share memory_;
  CheckedChunkList list_;
  std::vector<LocalPiece> local_;  // sorted by key once the copy is cut
  std::uint64_t oldSize_ = 0;
  std::vector<std::size_t> order_;  // the walk for the next piece (indices of r_.mirrors)
  std::vector<bool> warned_;        // by mirror: its failure was logged
  std::FILE* old_ = nullptr;
  std::FILE* temp_ = nullptr;
  std::uint64_t tempSize_ = 0;
  std::size_t next_ = 0;  // the first piece still to be written
  Sha256Hasher whole_;
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> stored_;
};

bool ChunkedFetch::Fetch(const std::string& storePath, std::uint64_t cap, std::vector<std::uint8_t>& out,
                         const std::function<bool(const std::vector<std::uint8_t>&)>& accept) {
  TransferOptions options = r_.options;
  options.maxBytes = static_cast<std::int64_t>(cap);
  // A piece of at most 256 KiB ends within the floor's window even at a trickle just above
  // the low-speed limit, so the window is short: a mirror that trickles pieces is left after
  // seconds, not after one window per piece.
  if (options.minAverageTime > kPieceRateWindow) options.minAverageTime = kPieceRateWindow;
  const std::uint64_t before = result_.fetchedBytes;
  const ProgressCallback progress = [&](double received, double) {
    if (r_.progress) r_.progress(static_cast<std::int64_t>(before) + static_cast<std::int64_t>(received));
  };
  // A copy: a failure reorders the walk for the pieces after this one.
  const std::vector<std::size_t> walk = order_;
  for (const std::size_t m : walk) {
    if (Stopping()) return false;
    const std::string url = ChunkStoreUrl(r_.mirrors[m], r_.clientId, storePath);
    const bool served = d_.DownloadToMemory(url, out, progress, options) && out.size() <= cap;
    if (served && accept(out)) {
      result_.fetchedBytes += out.size();
      if (r_.progress) r_.progress(static_cast<std::int64_t>(result_.fetchedBytes));
      return true;
    }
    result_.why = std::string(served ? "piece failed verification" : "piece not served") + " url=" + url;
    if (!Stopping()) MirrorFailed(m, url, served);
  }
  return false;
}

void ChunkedFetch::MirrorFailed(std::size_t mirror, const std::string& url, bool served) {
  if (r_.mirrorFailed) r_.mirrorFailed(mirror, d_);
  // A mirror that failed a piece is likely to fail the next ones too (a store it lacks,
  // lies, a trickle): the file's later pieces try it last.
  const auto at = std::find(order_.begin(), order_.end(), mirror);
  if (at != order_.end()) std::rotate(at, at + 1, order_.end());
  if (warned_.size() < r_.mirrors.size()) warned_.resize(r_.mirrors.size(), false);
  if (warned_[mirror]) return;
  warned_[mirror] = true;
  LogLine("[WARN] mirror failed a chunk, later pieces try it last client=" + r_.clientId + " file=" + f_.path +
          " url=" + url + " reason=" + (served ? "verification" : "curlCode=" + std::to_string(d_.LastCurlCode()) +
                                                                     " httpStatus=" + std::to_string(d_.LastHttpStatus())));
}

bool ChunkedFetch::FetchList() {
  std::vector<std::uint8_t> bytes;
  const bool fetched = Fetch(ChunkListStorePath(f_.chunk_list_sha256), f_.chunk_list_size, bytes, [&](const auto& b) {
    return b.size() == f_.chunk_list_size && DigestOf(b.data(), b.size()) == f_.chunk_list_sha256;
  });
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

bool ChunkedFetch::OpenOlderCopy() {
  const auto [base, relative] = SplitBelowRoot(r_.root, r_.target);
  os::OwnFile opened = os::OpenOwnFile(base, relative, os::OwnFileMode::Read);
  if (!opened.file) {
    result_.why = "no older copy to build from";
    return false;
  }
  old_ = opened.file;
  oldSize_ = opened.size;
  return true;
}

bool ChunkedFetch::TakeMemory() {
  DeltaMemory& memory = r_.memory ? *r_.memory : own_;
  const std::uint64_t need = DeltaMemoryFor(f_.chunk_list_size, oldSize_);
  memory_ = memory.Take(need, [this] { return Stopping(); });
  if (memory_) return true;
  result_.why = Stopping() ? "stopped" : "chunk list and index need more memory than a run allows need=" + std::to_string(need);
  return false;
}

bool ChunkedFetch::Prepare() {
  return OpenOlderCopy() && TakeMemory() && FetchList() && IndexOlderCopy();
}

bool ChunkedFetch::IndexOlderCopy() {
  ChunkFileOptions options;
  options.jobs = 2;
  options.stop = r_.stop;
  // The share covers this many pieces; a list cut finer than the default rule indexes a
  // prefix of the copy only.
  const std::uint64_t room = oldSize_ / kDefaultChunkRule.minSize + 1;
  local_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, list_.size() + 1)));
  const ChunkFileResult cut = ChunkFile(old_, oldSize_, list_.header().rule, options, [this, room](const Chunk& c) {
    if (local_.size() >= room) return;
    // Grown by hand: doubling past the share would hold more than it covers.
    if (local_.size() == local_.capacity()) {
      local_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, local_.capacity() * 2 + 1)));
    }
    local_.push_back({KeyOf(c.sha256), c.offset, c.size});
  });
  std::sort(local_.begin(), local_.end(), [](const LocalPiece& a, const LocalPiece& b) { return a.key < b.key; });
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

std::uint64_t ChunkedFetch::BuiltPrefix(std::FILE* file, std::uint64_t size) {
  std::uint64_t kept = 0;
  int error = 0;
  while (next_ < list_.size()) {
    const ChunkEntry piece = list_[next_];
    if (kept + piece.size > size) break;
    piece_.resize(piece.size);
    if (!ReadExactlyAt(file, kept, piece_.data(), piece.size, error)) break;
    if (DigestOf(piece_.data(), piece.size) != piece.sha256) break;
    whole_.Update(piece_.data(), piece.size);
    kept += piece.size;
    ++next_;
    ++result_.reused;
  }
  return kept;
}

bool ChunkedFetch::KeepBuiltPrefix() {
  const std::uint64_t kept = BuiltPrefix(temp_, tempSize_);
  int error = 0;
  if (kept == tempSize_) return true;
  if (!os::TruncateOpenFile(temp_, kept, error)) {
    result_.error = error;
    return false;
  }
  return true;
}

bool ChunkedFetch::Append(const std::uint8_t* data, std::size_t size) {
  if (std::fwrite(data, 1, size, temp_) != size) {
    result_.error = os::LastErrorCode();
    return false;
  }
  whole_.Update(data, size);
  return true;
}

// One piece into the temporary file: from the older copy when it has it (and it still
// reads as it was cut), else from the store.
bool ChunkedFetch::BuildPiece(const ChunkEntry& piece) {
  piece_.resize(piece.size);
  const LocalPiece* local = FindLocal(piece);
  int error = 0;
  if (local && ReadExactlyAt(old_, local->offset, piece_.data(), piece.size, error) &&
      DigestOf(piece_.data(), piece.size) == piece.sha256) {
    ++result_.reused;
    return Append(piece_.data(), piece.size);
  }
  const bool fetched = Fetch(ChunkStorePath(piece.sha256), piece.storedSize, stored_, [&](const auto& bytes) {
    if (bytes.size() != piece.storedSize) return false;
    if (piece.IsCompressed()) {
      if (!InflateToBuffer(std::span(bytes.data(), bytes.size()), piece_.data(), piece.size)) return false;
    } else {
      std::memcpy(piece_.data(), bytes.data(), piece.size);
    }
    return DigestOf(piece_.data(), piece.size) == piece.sha256;
  });
  if (!fetched) {
    result_.outcome = Outcome::Unavailable;
    return false;
  }
  return Append(piece_.data(), piece.size);
}

ChunkedFetchResult ChunkedFetch::Run() {
  if (!Prepare()) return End(Outcome::Unavailable, result_.why);
  LogLine("[INFO] chunked transfer client=" + r_.clientId + " file=" + f_.path +
          " chunks=" + std::to_string(list_.size()) + " localPieces=" + std::to_string(local_.size()));
  if (!OpenTemp() || !KeepBuiltPrefix()) return End(Outcome::LocalFailure);
  if (r_.planned) r_.planned(result_.fetchedBytes + MissingBytes(next_));
  for (; next_ < list_.size(); ++next_) {
    if (Stopping()) return End(Outcome::Stopped);
    result_.outcome = Outcome::LocalFailure;
    if (!BuildPiece(list_[next_])) return End(result_.outcome, result_.why);
  }
  if (std::fflush(temp_) != 0) {
    result_.error = os::LastErrorCode();
    return End(Outcome::LocalFailure);
  }
  result_.digest = whole_.Finish();
  result_.handle = std::exchange(temp_, nullptr);
  LogLine("[INFO] chunked transfer built client=" + r_.clientId + " file=" + f_.path +
          " chunks=" + std::to_string(result_.chunks) + " reused=" + std::to_string(result_.reused) +
          " bytesFetched=" + std::to_string(result_.fetchedBytes));
  return End(Outcome::Built);
}

const LocalPiece* ChunkedFetch::FindLocal(const ChunkEntry& piece) const {
  const std::uint64_t key = KeyOf(piece.sha256);
  auto at = std::lower_bound(local_.begin(), local_.end(), key,
                             [](const LocalPiece& p, std::uint64_t k) { return p.key < k; });
  for (; at != local_.end() && at->key == key; ++at) {
    if (at->size == piece.size) return &*at;
  }
  return nullptr;
}

std::uint64_t ChunkedFetch::MissingBytes(std::size_t from) const {
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < list_.size(); ++i) {
    const ChunkEntry piece = list_[i];
    if (!FindLocal(piece)) bytes += piece.storedSize;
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
      BuiltPrefix(built.file, built.size);
      std::fclose(built.file);
    }
  }
  return result_.fetchedBytes + MissingBytes(next_);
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

std::uint64_t DeltaMemoryFor(std::uint64_t listSize, std::uint64_t olderCopySize) {
  return listSize + (olderCopySize / kDefaultChunkRule.minSize + 1) * kDeltaBytesPerLocalPiece;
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
