// A chunk list from a patch server: any bytes must be taken or refused without a crash, the
// streaming reader and the whole-list parser must agree, and a list that is taken describes
// contiguous pieces within its rule that add up to its file.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/manifest/chunk_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = hv::fuzz::AsText(data, size);
  std::string why;
  const std::optional<hv::ChunkList> list = hv::ParseChunkList(bytes, why);

  // The same bytes piece by piece.
  std::string streamWhy;
  bool streamed = false;
  if (std::optional<hv::ChunkListReader> r = hv::ChunkListReader::Open(bytes, bytes.size(), streamWhy)) {
    std::size_t at = hv::kChunkListHeaderSize;
    bool broken = false;
    while (!r->AtEnd() && !broken) {
      broken = !r->Next(std::string_view(bytes).substr(at), streamWhy);
      at += hv::kChunkListEntrySize;
    }
    streamed = !broken && r->Finish(streamWhy);
  }
  hv::fuzz::Check(streamed == list.has_value(), "the reader and the parser disagree: " + why + " / " + streamWhy);
  if (!list) {
    hv::fuzz::Check(!why.empty(), "a refusal without a reason");
    return 0;
  }
  const hv::ChunkListHeader& h = list->header;
  hv::fuzz::Check(hv::ChunkRuleProblem(h.rule) == nullptr, "a list with an unusable rule taken");
  hv::fuzz::Check(list->chunks.size() == h.count, "the count is not the number of chunks");
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < list->chunks.size(); ++i) {
    const hv::ChunkEntry& c = list->chunks[i];
    hv::fuzz::Check(c.offset == offset, "chunks are not contiguous");
    hv::fuzz::Check(c.size >= 1 && c.size <= h.rule.maxSize, "a chunk size outside the rule");
    hv::fuzz::Check(i + 1 == list->chunks.size() || c.size >= h.rule.minSize, "a short chunk before the last");
    hv::fuzz::Check(c.storedSize >= 1 && c.storedSize <= c.size, "a stored size outside 1 to the size");
    offset += c.size;
  }
  hv::fuzz::Check(offset == h.fileSize, "the chunks do not add up to the file");
  return 0;
}
