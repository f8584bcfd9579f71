#include "update/transfer/chunked_fetch.h"

#include <openssl/sha.h>

#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

Sha256Digest DigestOf(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size, digest);
  return Sha256Digest::FromBytes(digest);
}

struct DigestHash {
  std::size_t operator()(const Sha256Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Where the older copy holds each piece it has, by the piece's digest.
using LocalPieces = std::unordered_map<Sha256Digest, Chunk, DigestHash>;

class ChunkedFetch {
 public:
  ChunkedFetch(Downloader& d, const ChunkedFetchRequest& r) : d_(d), r_(r), f_(*r.file) {}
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
  bool FetchList();
  bool IndexOlderCopy();
  bool OpenTemp();
  // The pieces an earlier build left in the temporary file; what follows them is cut off.
  bool KeepBuiltPrefix();
  bool Append(const std::uint8_t* data, std::size_t size);
  bool BuildPiece(const ChunkEntry& piece);

  Downloader& d_;
  const ChunkedFetchRequest& r_;
  const ManifestFile& f_;
  ChunkedFetchResult result_;
  ChunkList list_;
  LocalPieces local_;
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
  const std::uint64_t before = result_.fetchedBytes;
  const ProgressCallback progress = [&](double received, double) {
    if (r_.progress) r_.progress(static_cast<std::int64_t>(before) + static_cast<std::int64_t>(received));
  };
  for (const std::string& base : r_.mirrors) {
    if (Stopping()) return false;
    const std::string url = ChunkStoreUrl(base, r_.clientId, storePath);
    if (d_.DownloadToMemory(url, out, progress, options) && out.size() <= cap && accept(out)) {
      result_.fetchedBytes += out.size();
      if (r_.progress) r_.progress(static_cast<std::int64_t>(result_.fetchedBytes));
      return true;
    }
    result_.why = "piece not served url=" + url;
  }
  return false;
}

bool ChunkedFetch::FetchList() {
  std::vector<std::uint8_t> bytes;
  const bool fetched = Fetch(ChunkListStorePath(f_.chunk_list_sha256), f_.chunk_list_size, bytes, [&](const auto& b) {
    return b.size() == f_.chunk_list_size && DigestOf(b.data(), b.size()) == f_.chunk_list_sha256;
  });
  if (!fetched) return false;
  std::string why;
  std::optional<ChunkList> list =
      ParseChunkList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), why);
  if (!list) {
    result_.why = "chunk list refused: " + why;
    return false;
  }
  // A list for other bytes than the entry's would build a file that cannot verify.
  if (list->header.fileSize != f_.size || list->header.fileSha256 != f_.sha256) {
    result_.why = "chunk list describes another file";
    return false;
  }
  list_ = std::move(*list);
  result_.chunks = list_.chunks.size();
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
  options.jobs = 2;
  options.stop = r_.stop;
  // Only the pieces the new file uses are kept, so what is held follows the list (bounded
  // by its cap) whatever the size of the older copy and however small the list's rule cuts.
  std::unordered_set<Sha256Digest, DigestHash> wanted;
  for (const ChunkEntry& piece : list_.chunks) wanted.insert(piece.sha256);
  const ChunkFileResult cut = ChunkFile(old_, opened.size, list_.header.rule, options, [&](const Chunk& c) {
    if (wanted.count(c.sha256)) local_.emplace(c.sha256, c);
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

bool ChunkedFetch::KeepBuiltPrefix() {
  std::uint64_t kept = 0;
  int error = 0;
  while (next_ < list_.chunks.size()) {
    const ChunkEntry& piece = list_.chunks[next_];
    if (kept + piece.size > tempSize_) break;
    piece_.resize(piece.size);
    if (!ReadExactlyAt(temp_, kept, piece_.data(), piece.size, error)) break;
    if (DigestOf(piece_.data(), piece.size) != piece.sha256) break;
    whole_.Update(piece_.data(), piece.size);
    kept += piece.size;
    ++next_;
    ++result_.reused;
  }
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
  const auto local = local_.find(piece.sha256);
  int error = 0;
  if (local != local_.end() && local->second.size == piece.size &&
      ReadExactlyAt(old_, local->second.offset, piece_.data(), piece.size, error) &&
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
  if (!FetchList()) return End(Outcome::Unavailable, result_.why);
  if (!IndexOlderCopy()) return End(Outcome::Unavailable, result_.why);
  LogLine("[INFO] chunked transfer client=" + r_.clientId + " file=" + f_.path +
          " chunks=" + std::to_string(list_.chunks.size()) + " localPieces=" + std::to_string(local_.size()));
  if (!OpenTemp() || !KeepBuiltPrefix()) return End(Outcome::LocalFailure);
  for (; next_ < list_.chunks.size(); ++next_) {
    if (Stopping()) return End(Outcome::Stopped);
    result_.outcome = Outcome::LocalFailure;
    if (!BuildPiece(list_.chunks[next_])) return End(result_.outcome, result_.why);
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

std::optional<std::uint64_t> ChunkedFetch::Estimate() {
  if (!FetchList() || !IndexOlderCopy()) return std::nullopt;
  std::uint64_t bytes = result_.fetchedBytes;
  for (const ChunkEntry& piece : list_.chunks) {
    if (!local_.count(piece.sha256)) bytes += piece.storedSize;
  }
  return bytes;
}

}  // namespace

std::optional<std::uint64_t> ChunkedFetchBytes(Downloader& downloader, const ChunkedFetchRequest& request) {
  ChunkedFetch fetch(downloader, request);
  return fetch.Estimate();
}

ChunkedFetchResult FetchByChunks(Downloader& downloader, const ChunkedFetchRequest& request) {
  ChunkedFetch fetch(downloader, request);
  return fetch.Run();
}

}  // namespace hv
