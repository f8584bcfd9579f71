/*
 * Encodes and decodes the binary chunk list, a fixed header followed by fixed-size entries with
 * little-endian integers, which describes how a file is cut into chunks. ChunkListReader does the
 * checking: Open validates the header, Next must then be called once per entry in order, and
 * Finish confirms that none is left. ParseChunkList and CheckedChunkList::Check both drive that
 * sequence; the first keeps decoded entries, the second keeps the raw bytes and decodes an entry
 * on access. Refusals return no value and put the reason in `why`.
 */
#include "update/manifest/chunk_list.h"

#include <cstring>

namespace hv {
namespace {

// Listed as single characters because a string literal would need a ninth element for its
// terminator; sizeof is used as the length written and compared.
constexpr char kMagic[8] = {'H', 'V', 'C', 'H', 'U', 'N', 'K', 'S'};
constexpr std::uint32_t kFormat = 1;

// Writes the lowest byte first whatever the host's byte order: 0x1234 in 4 bytes becomes 34 12 00
// 00. Higher bytes that do not fit `bytes` are dropped.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reverses Put by starting at the highest byte. The caller must have checked that `in` reaches to
// at + bytes. The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over
// the result.
std::uint64_t Get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

Sha256Digest Digest(std::string_view in, std::size_t at) {
  return Sha256Digest::FromBytes(reinterpret_cast<const unsigned char*>(in.data() + at));
}

// Does no checking and leaves `offset` unset, since the offset is not stored but follows from the
// sizes of the chunks before.
ChunkEntry DecodeEntry(std::string_view bytes) {
  ChunkEntry e;
  e.size = static_cast<std::uint32_t>(Get(bytes, 0, 4));
  e.storedSize = static_cast<std::uint32_t>(Get(bytes, 4, 4));
  e.sha256 = Digest(bytes, 8);
  return e;
}

}  // namespace

std::string ChunkStorePath(const Sha256Digest& chunk) { return "chunks/" + chunk.Hex(); }
std::string ChunkListStorePath(const Sha256Digest& list) { return "chunks/" + list.Hex() + ".list"; }

bool IsPlausibleChunkListSize(std::uint64_t size) {
  // The lower bound is tested first so that the unsigned subtraction cannot wrap. A bare header
  // passes, as the list of an empty file.
  return size >= kChunkListHeaderSize && size <= kMaxChunkListSize &&
         (size - kChunkListHeaderSize) % kChunkListEntrySize == 0;
}

std::uint64_t MaxChunkedFileSize(const ChunkRule& rule) {
  // Every chunk but the last holds at least the minimum.
  const std::uint64_t maxCount = (kMaxChunkListSize - kChunkListHeaderSize) / kChunkListEntrySize;
  // The last chunk may be shorter than the minimum, so only maxCount - 1 chunks are counted. With
  // room for 5 entries and a minimum of 100 the result is 400.
  return (maxCount - 1) * rule.minSize;
}

// The fields land at fixed offsets that Open reads back: format 8, rule 12, 16 and 20, file size
// 24, count 32, digest 40, reserved 72, 80 bytes in all. Changing the order or a width here means
// changing Open as well.
std::string EncodeChunkListHeader(const ChunkListHeader& h) {
  std::string out(kMagic, sizeof kMagic);
  Put(out, kFormat, 4);
  Put(out, h.rule.minSize, 4);
  Put(out, h.rule.avgSize, 4);
  Put(out, h.rule.maxSize, 4);
  Put(out, h.fileSize, 8);
  Put(out, h.count, 8);
  out.append(reinterpret_cast<const char*>(h.fileSha256.data()), 32);
  Put(out, 0, 8);
  return out;
}

std::string EncodeChunkEntry(const ChunkEntry& e) {
  std::string out;
  out.reserve(kChunkListEntrySize);
  Put(out, e.size, 4);
  Put(out, e.storedSize, 4);
  out.append(reinterpret_cast<const char*>(e.sha256.data()), 32);
  return out;
}

// `bytes` needs to hold only the header, while `totalSize` is the length of the whole list, so a
// list can be opened before its entries are at hand.
std::optional<ChunkListReader> ChunkListReader::Open(std::string_view bytes, std::uint64_t totalSize,
                                                     std::string& why) {
  auto refuse = [&](const char* what) -> std::optional<ChunkListReader> {
    why = what;
    return std::nullopt;
  };
  if (bytes.size() < kChunkListHeaderSize) return refuse("shorter than its header");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return refuse("not a chunk list");
  if (Get(bytes, 8, 4) != kFormat) return refuse("a chunk list format this launcher does not know");
  ChunkListReader r;
  ChunkListHeader& h = r.header_;
  h.rule = {static_cast<std::uint32_t>(Get(bytes, 12, 4)), static_cast<std::uint32_t>(Get(bytes, 16, 4)),
            static_cast<std::uint32_t>(Get(bytes, 20, 4))};
  h.fileSize = Get(bytes, 24, 8);
  h.count = Get(bytes, 32, 8);
  h.fileSha256 = Digest(bytes, 40);
  if (Get(bytes, 72, 8) != 0) return refuse("reserved header bytes are not zero");
  if (const char* problem = ChunkRuleProblem(h.rule)) return refuse(problem);
  // Must come before the count comparison, whose subtraction would wrap for a size below the
  // header's.
  if (!IsPlausibleChunkListSize(totalSize)) return refuse("its size cannot be that of a chunk list");
  if (h.count != (totalSize - kChunkListHeaderSize) / kChunkListEntrySize) {
    return refuse("the chunk count does not match its size");
  }
  // Every chunk but the last holds at least the minimum, none more than the maximum.
  if (h.fileSize > h.count * h.rule.maxSize) return refuse("too few chunks for the file's size");
  // With a minimum of 100 and 3 chunks, a file of 200 bytes is refused because the first two would
  // leave nothing for the last; 201 passes. The test for zero keeps count - 1 from wrapping.
  if (h.count > 0 && (h.count - 1) * h.rule.minSize >= h.fileSize) return refuse("too many chunks for the file's size");
  if ((h.count == 0) != (h.fileSize == 0)) return refuse("too few chunks for the file's size");
  return r;
}

// Reads the entry at the start of `bytes` and ignores what follows it. The position advances only
// after every check has passed, so a refused entry leaves the reader where it was.
std::optional<ChunkEntry> ChunkListReader::Next(std::string_view bytes, std::string& why) {
  if (AtEnd()) {
    why = "more chunks than the header counts";
    return std::nullopt;
  }
  if (bytes.size() < kChunkListEntrySize) {
    why = "a chunk entry is cut short";
    return std::nullopt;
  }
  ChunkEntry e = DecodeEntry(bytes);
  e.offset = offset_;
  const bool last = index_ + 1 == header_.count;
  std::string problem;
  const std::string at = " (chunk " + std::to_string(index_) + ")";
  if (e.size == 0 || e.size > header_.rule.maxSize) {
    problem = "a chunk size is outside 1 to the maximum" + at;
  } else if (!last && e.size < header_.rule.minSize) {
    problem = "a chunk before the last is below the minimum size" + at;
  } else if (e.storedSize == 0 || e.storedSize > e.size) {
    problem = "a stored size is outside 1 to the chunk's size" + at;
  } else if (e.size > header_.fileSize - offset_) {
    // Compared with the remainder, which cannot wrap because offset_ never passes the file size.
    // In a file of 1000 bytes at offset 900, a chunk of 150 exceeds the remaining 100.
    problem = "the chunks run past the end of the file" + at;
  } else if (last && offset_ + e.size != header_.fileSize) {
    problem = "the chunks do not add up to the file's size";
  }
  if (!problem.empty()) {
    why = problem;
    return std::nullopt;
  }
  offset_ += e.size;
  ++index_;
  return e;
}

// Catches a caller that stopped before the last entry, which Next alone cannot notice.
bool ChunkListReader::Finish(std::string& why) const {
  if (!AtEnd()) {
    why = "fewer chunks than the header counts";
    return false;
  }
  if (offset_ != header_.fileSize) {
    why = "the chunks do not add up to the file's size";
    return false;
  }
  return true;
}

std::optional<ChunkList> ParseChunkList(std::string_view bytes, std::string& why) {
  why.clear();
  std::optional<ChunkListReader> reader = ChunkListReader::Open(bytes, bytes.size(), why);
  if (!reader) return std::nullopt;
  ChunkList list;
  list.header = reader->header();
  // Open has matched the count to the actual number of bytes, so a false count in the header
  // cannot cause a huge reservation.
  list.chunks.reserve(static_cast<std::size_t>(list.header.count));
  for (std::size_t at = kChunkListHeaderSize; !reader->AtEnd(); at += kChunkListEntrySize) {
    std::optional<ChunkEntry> e = reader->Next(bytes.substr(at), why);
    if (!e) return std::nullopt;
    list.chunks.push_back(*e);
  }
  if (!reader->Finish(why)) return std::nullopt;
  return list;
}

std::optional<CheckedChunkList> CheckedChunkList::Check(std::vector<std::uint8_t> bytes, std::string& why) {
  why.clear();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::optional<ChunkListReader> reader = ChunkListReader::Open(text, text.size(), why);
  if (!reader) return std::nullopt;
  for (std::size_t at = kChunkListHeaderSize; !reader->AtEnd(); at += kChunkListEntrySize) {
    // The decoded entry is discarded; only the verdict matters here.
    if (!reader->Next(text.substr(at), why)) return std::nullopt;
  }
  if (!reader->Finish(why)) return std::nullopt;
  CheckedChunkList list;
  list.header_ = reader->header();
  // Moved only after the last check, as `text` and the reader's input are views into this buffer.
  list.bytes_ = std::move(bytes);
  return list;
}

// `i` must be below the header's count, as nothing is checked here. The returned entry's `offset`
// is not filled in; only ChunkListReader::Next does that.
ChunkEntry CheckedChunkList::operator[](std::size_t i) const {
  const std::size_t at = kChunkListHeaderSize + i * kChunkListEntrySize;
  return DecodeEntry(std::string_view(reinterpret_cast<const char*>(bytes_.data()) + at, kChunkListEntrySize));
}

}  // namespace hv
