#pragma once
// The chunk list of a published file: the side file that tells a launcher how the file is
// cut (chunking.h) and where each piece sits in the client's chunk store. A manifest entry
// names it by its size and SHA-256 ("chunk_list_size", "chunk_list_sha256"); it is served as
// "chunks/<sha256>.list" and each chunk as "chunks/<sha256 of the chunk's bytes>".
//
// Binary, little-endian, 80 bytes of header and 40 bytes per chunk:
//
//   0   8  "HVCHUNKS"
//   8   4  format version, 1
//   12  4  minimum chunk size (the cut rule the file was cut with)
//   16  4  average chunk size
//   20  4  maximum chunk size
//   24  8  size of the file
//   32  8  number of chunks
//   40  32 SHA-256 of the file
//   72  8  zero
//   80     per chunk, in file order: 4 size, 4 stored size, 32 SHA-256 of its bytes
//
// A chunk's offset is the sum of the sizes before it, so the pieces are contiguous by
// construction. The stored size is that of the file in the store: equal to the size, the
// bytes as they are; smaller, their raw-DEFLATE form (kept only where it is smaller).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest/chunking.h"
#include "update/manifest/manifest.h"

namespace hv {

inline constexpr std::size_t kChunkListHeaderSize = 80;
inline constexpr std::size_t kChunkListEntrySize = 40;
// A side file is fetched whole before any chunk; a hostile one can make a launcher fetch or
// hold no more than this (the cap every manifest has too).
inline constexpr std::uint64_t kMaxChunkListSize = 64u << 20;

struct ChunkListHeader {
  ChunkRule rule;
  std::uint64_t fileSize = 0;
  std::uint64_t count = 0;
  Sha256Digest fileSha256;
};

struct ChunkEntry {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t storedSize = 0;
  Sha256Digest sha256;

  bool IsCompressed() const { return storedSize < size; }
};

// The store paths below the client folder.
std::string ChunkStorePath(const Sha256Digest& chunk);      // "chunks/<hex>"
std::string ChunkListStorePath(const Sha256Digest& list);   // "chunks/<hex>.list"

// True when a manifest's "chunk_list_size" can be that of a chunk list at all.
bool IsPlausibleChunkListSize(std::uint64_t size);

// The largest file whose chunk list stays within kMaxChunkListSize however it is cut
// (about 53 GiB with the default rule); larger files are published whole only.
std::uint64_t MaxChunkedFileSize(const ChunkRule& rule);

// ---- writing ----

std::string EncodeChunkListHeader(const ChunkListHeader& header);
std::string EncodeChunkEntry(const ChunkEntry& entry);

// ---- reading ----

// Checks a side file piece by piece with memory that does not grow with the file: the
// header first, then each entry in order, then Finish. Every rule of the format is
// checked: the magic and version, a usable rule, a count that matches the side file's size
// (`totalSize`, known from the manifest or the file), every size from 1 to the maximum and
// from the minimum except the last, a stored size from 1 to the size, and sizes that add up
// to the file's size. `why` gets the first rule broken.
class ChunkListReader {
 public:
  // `header` is the first kChunkListHeaderSize bytes.
  static std::optional<ChunkListReader> Open(std::string_view header, std::uint64_t totalSize, std::string& why);

  const ChunkListHeader& header() const { return header_; }
  bool AtEnd() const { return index_ == header_.count; }
  // `bytes` is the next kChunkListEntrySize bytes.
  std::optional<ChunkEntry> Next(std::string_view bytes, std::string& why);
  // After the last entry: the sizes add up.
  bool Finish(std::string& why) const;

 private:
  ChunkListHeader header_;
  std::uint64_t index_ = 0;
  std::uint64_t offset_ = 0;
};

struct ChunkList {
  ChunkListHeader header;
  std::vector<ChunkEntry> chunks;
};

// A whole side file held in memory, checked as ChunkListReader checks it.
std::optional<ChunkList> ParseChunkList(std::string_view bytes, std::string& why);

// A whole side file held in memory, checked as ChunkListReader checks it, whose entries are
// decoded from its bytes when asked for: 40 bytes a chunk instead of a ChunkEntry's 48
// beside the bytes it was parsed from. Entries come without their offsets (a caller walks
// them in order).
class CheckedChunkList {
 public:
  static std::optional<CheckedChunkList> Check(std::vector<std::uint8_t> bytes, std::string& why);
  CheckedChunkList() = default;

  const ChunkListHeader& header() const { return header_; }
  std::size_t size() const { return static_cast<std::size_t>(header_.count); }
  ChunkEntry operator[](std::size_t i) const;
  // The 32 bytes of entry i's SHA-256, where the list holds them (for ordering by digest
  // without decoding).
  const std::uint8_t* DigestBytes(std::size_t i) const {
    return bytes_.data() + kChunkListHeaderSize + i * kChunkListEntrySize + 8;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  ChunkListHeader header_;
};

}  // namespace hv
