/*
 * Keeps the pieces of large files in one folder under their digests, so equal content is stored
 * once. Bytes go in through FileCutter: Feed pushes them to the chunker, whose callback has
 * ChunkStore::Put store each chunk and adds an entry to the list file, and Finish completes that
 * list and hands it to PutList. The map present_ decides what is new, so CarryFrom has to fill it
 * before the first Put. ReadStoredChunk is the way back, undoing the raw DEFLATE that Put may
 * apply.
 */
#include "chunk_store.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "publish_common.h"
#include "publish_files.h"
#include "system/file_helpers.h"
#include "system/hex.h"

namespace hv::publish {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// LoadVersionRecord refuses any other number, so changing this makes the records already written
// unreadable.
constexpr int kRecordFormat = 1;

constexpr std::size_t kProbe = 8192;

// Raw DEFLATE of `bytes` at `level`, whole.
std::string Deflate(std::span<const unsigned char> bytes, int level) {
  z_stream z{};
  // The negative window size selects raw DEFLATE without a zlib header or checksum;
  // ReadStoredChunk must inflate with the same -15.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw PublishError("cannot start compression of a chunk");
  }
  // deflateBound gives room for the worst case, so one Z_FINISH call completes the stream and any
  // result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw PublishError("compression of a chunk failed");
  return out;
}

// For 8192 bytes the form may take at most 8192 - 512 = 7680.
bool SavesASixteenth(std::size_t form, std::size_t size) { return form <= size - size / 16; }

// Raw DEFLATE of a chunk, or "" when it does not save a sixteenth (inflating it would cost
// the launcher more than the bytes saved). Packed or random bytes, most of a large client,
// are told by a fast look at their start, so deflate does not labour through them.
std::string DeflateChunk(std::span<const unsigned char> bytes) {
  const std::span<const unsigned char> probe = bytes.first(std::min(bytes.size(), kProbe));
  // The start speaks for the whole: a chunk whose first 8192 bytes do not shrink enough is stored
  // plain, even if its later bytes would compress.
  if (!SavesASixteenth(Deflate(probe, 1).size(), probe.size())) return {};
  std::string form = Deflate(bytes, Z_DEFAULT_COMPRESSION);
  return SavesASixteenth(form.size(), bytes.size()) ? form : std::string();
}

// Writes under a temporary name in the same folder and then renames, so a half-written piece does
// not appear under its digest.
void WriteNew(const fs::path& temporary, const fs::path& target, const void* data, std::size_t n) {
  Writer out(temporary);
  out.Write(data, n);
  out.Close();
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) throw PublishError(SystemError("cannot move into place", target, ec.value()));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return EncodeHex(d, sizeof d);
}

ChunkStore::ChunkStore(fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw PublishError(SystemError("cannot create", dir_, ec.value()));
}

// Changes present_ without taking the mutex, so it must finish before other threads use the store.
void ChunkStore::CarryFrom(const fs::path& previous) {
  std::error_code ec;
  if (!fs::is_directory(previous, ec)) return;
  for (fs::directory_iterator it(previous, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Narrow(it->path().filename());
    // The version record is left out because it is no piece; SaveVersionRecord writes the new
    // store's own.
    if (name == kVersionsRecord || !it->is_regular_file(ec)) continue;
    const fs::path to = dir_ / it->path().filename();
    std::error_code linkError;
    fs::create_hard_link(it->path(), to, linkError);
    if (linkError && !fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, linkError)) {
      throw PublishError(SystemError("cannot copy", it->path(), linkError.value()));
    }
    // For a compressed chunk this is the size of its form, which is what Put returns when it meets
    // the chunk again.
    present_[name] = it->file_size(ec);
  }
  if (ec) throw PublishError(SystemError("cannot list", previous, ec.value()));
}

// Takes the mutex itself, and that mutex is not recursive: call it only where the lock is not
// held, as Put does.
fs::path ChunkStore::TemporaryName() {
  std::lock_guard lock(mutex_);
  return dir_ / ("tmp-" + std::to_string(++temporaries_));
}

// Answers from the map, not the disk; a chunk list is asked for with its ".list" ending.
bool ChunkStore::Has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return present_.count(name) != 0;
}

// Looks the name up, deflates without the lock so that threads compress side by side, then claims
// the name under the lock and writes the file after releasing it.
std::uint32_t ChunkStore::Put(const Sha256Digest& sha, std::span<const unsigned char> bytes) {
  const std::string name = sha.Hex();
  {
    std::lock_guard lock(mutex_);
    if (auto it = present_.find(name); it != present_.end()) return static_cast<std::uint32_t>(it->second);
  }
  const std::string form = DeflateChunk(bytes);
  const std::size_t stored = form.empty() ? bytes.size() : form.size();
  {
    // The same bytes always deflate alike, so a thread that lost the race has the size too.
    std::lock_guard lock(mutex_);
    // The emplace is the claim: one thread gets true and writes, the others return, perhaps before
    // the file exists. If that write fails, the exception makes Publish discard the whole building
    // folder.
    if (!present_.emplace(name, stored).second) return static_cast<std::uint32_t>(stored);
    ++newChunks_;
    newBytes_ += stored;
  }
  const fs::path temporary = TemporaryName();
  if (form.empty()) {
    WriteNew(temporary, dir_ / name, bytes.data(), bytes.size());
  } else {
    WriteNew(temporary, dir_ / name, form.data(), form.size());
  }
  return static_cast<std::uint32_t>(stored);
}

void ChunkStore::PutList(const fs::path& temporary, const Sha256Digest& sha) {
  const std::string name = sha.Hex() + ".list";
  std::error_code ec;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    // Two files with equal content produce the same list and so the same name; the later copy is
    // deleted below.
    fresh = present_.emplace(name, fs::file_size(temporary, ec)).second;
  }
  if (!fresh) {
    fs::remove(temporary, ec);
    return;
  }
  fs::rename(temporary, dir_ / name, ec);
  if (ec) throw PublishError(SystemError("cannot move into place", dir_ / name, ec.value()));
}

// The chunker's callback holds `this`, so a cutter must stay where it was constructed. temporary_
// is declared before list_ because the stream is opened with that path.
FileCutter::FileCutter(ChunkStore& store, const ChunkRule& rule, std::string name)
    : store_(store),
      rule_(rule),
      name_(std::move(name)),
      temporary_(store.TemporaryName()),
      list_(temporary_, std::ios::binary | std::ios::trunc),
      chunker_(
          rule,
          [this](const Chunk& c, std::span<const unsigned char> bytes) {
            const std::uint32_t stored = store_.Put(c.sha256, bytes);
            const std::string entry = EncodeChunkEntry({c.offset, c.size, stored, c.sha256});
            list_.write(entry.data(), static_cast<std::streamsize>(entry.size()));
            ++count_;
          },
          true) {
  if (!list_) throw PublishError(SystemError("cannot create", temporary_, errno));
  // The chunk count and the file's digest are known only at the end, so zero bytes hold the
  // header's place until Finish writes over them; the encoded header must have exactly this size.
  const std::string placeholder(kChunkListHeaderSize, '\0');
  list_.write(placeholder.data(), static_cast<std::streamsize>(placeholder.size()));
}

void FileCutter::Feed(const char* data, std::size_t n) {
  chunker_.Push({reinterpret_cast<const unsigned char*>(data), n});
}

ChunkListRef FileCutter::Finish(std::uint64_t fileSize, const std::string& fileSha256) {
  // Has to come before end() and count_ are read, since the last chunk may still be handed to the
  // callback here.
  chunker_.Finish();
  // The file is hashed in the read that cut it, unless its form had to be dropped and it
  // was copied again: a file that changed in between would get chunks of other bytes.
  if (chunker_.end() != fileSize) throw PublishError(name_ + " changed while it was read; publish again");
  const std::optional<Sha256Digest> fileDigest = Sha256Digest::FromHex(fileSha256);
  if (!fileDigest) throw PublishError("no digest for the chunk list of " + name_);
  const std::string header = EncodeChunkListHeader({rule_, fileSize, count_, *fileDigest});
  list_.seekp(0);
  list_.write(header.data(), static_cast<std::streamsize>(header.size()));
  list_.close();
  // Stream errors stick, so this one check also covers the entries written by the callback and the
  // flush in close().
  if (!list_) throw PublishError(SystemError("cannot write", temporary_, errno));
  // Hashed only now, with the real header in place, because the list is stored under the digest of
  // its final bytes.
  const Written w = HashFile(temporary_);
  ChunkListRef ref{w.size, *Sha256Digest::FromHex(w.sha256)};
  store_.PutList(temporary_, ref.sha256);
  return ref;
}

// A missing record is an empty history, while a damaged one gives nullopt, on which RecordVersion
// warns and begins again. Every failure inside the try, including a missing key or a wrong type,
// ends up in `why`.
std::optional<std::vector<VersionRecord>> LoadVersionRecord(const fs::path& storeDir, std::string& why) {
  std::error_code ec;
  const fs::path path = storeDir / kVersionsRecord;
  if (!fs::exists(path, ec)) return std::vector<VersionRecord>{};
  const std::optional<std::string> text = ReadWholeFile(Narrow(path));
  try {
    if (!text) throw std::runtime_error("cannot be read");
    const json doc = json::parse(*text);
    if (doc.at("format").get<int>() != kRecordFormat) throw std::runtime_error("unknown format");
    std::vector<VersionRecord> out;
    for (const json& v : doc.at("versions")) {
      VersionRecord r{v.at("version").get<std::string>(), v.at("lists").get<std::vector<std::string>>()};
      for (const std::string& list : r.lists) {
        // One bad digest refuses the whole record rather than dropping that list unnoticed.
        if (!Sha256Digest::FromHex(list)) throw std::runtime_error("a list digest is not 64 hex digits");
      }
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    why = Narrow(path) + ": " + e.what();
    return std::nullopt;
  }
}

void SaveVersionRecord(const fs::path& storeDir, const std::vector<VersionRecord>& record) {
  json versions = json::array();
  for (const VersionRecord& r : record) versions.push_back({{"version", r.version}, {"lists", r.lists}});
  const json doc = {{"format", kRecordFormat}, {"versions", std::move(versions)}};
  if (!hv::WriteFileAtomically(storeDir / kVersionsRecord, doc.dump(1) + "\n")) {
    throw PublishError(SystemError("cannot write", storeDir / kVersionsRecord, errno));
  }
}

std::optional<std::string> ReadStoredChunk(const fs::path& file, const ChunkEntry& entry, std::string& why) {
  std::error_code ec;
  const std::uintmax_t onDisk = fs::file_size(file, ec);
  if (ec) {
    why = "missing";
    return std::nullopt;
  }
  // Compared before reading, so a file of the wrong size is not loaded into memory.
  if (onDisk != entry.storedSize) {
    why = std::to_string(onDisk) + " bytes, the chunk list says " + std::to_string(entry.storedSize);
    return std::nullopt;
  }
  std::optional<std::string> stored = ReadWholeFile(Narrow(file));
  // The size is checked again because the file may have changed since it was measured.
  if (!stored || stored->size() != entry.storedSize) {
    why = "cannot be read";
    return std::nullopt;
  }
  if (!entry.IsCompressed()) return stored;
  std::string plain(entry.size + 1, '\0');  // one byte more: a longer stream shows
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw PublishError("cannot start decompression");
  z.next_in = reinterpret_cast<Bytef*>(stored->data());
  z.avail_in = static_cast<uInt>(stored->size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(plain.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = plain.size() - z.avail_out;
  // All three must hold: the stream reached its end, no stored bytes follow it, and the length
  // fits. For an entry of 1000 bytes the buffer has 1001, so a longer stream fills the spare byte
  // and fails.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && produced == entry.size;
  inflateEnd(&z);
  if (!whole) {
    why = "does not inflate to its " + std::to_string(entry.size) + " bytes";
    return std::nullopt;
  }
  plain.resize(entry.size);
  return plain;
}

}  // namespace hv::publish
