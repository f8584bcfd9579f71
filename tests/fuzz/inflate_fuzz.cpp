// Compressed transfer forms of any content. The first two bytes give the expected size
// (low 15 bits, times 16, so that bombs meet a bound); the rest is the raw DEFLATE stream,
// or, with the top bit set, plain bytes that the harness compresses first (zlib itself is
// not instrumented, so mutations of a stream rarely reach its later states). A failed call
// leaves the previous target and no temporary file; a success never exceeds the expected
// size; the in-memory and the file form agree; a well-formed stream comes out exactly.
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "update/transfer/inflate.h"

namespace {

// The key of the last inflate call of this test.
hv::InflateResult gLastResult;
bool Remember(const hv::InflateResult& result) {
  gLastResult = result;
  return result.ok;
}
const std::string& LastErrorKey() { return gLastResult.errorKey; }

constexpr const char* kPrevious = "the previous target\n";

struct Outcome {
  bool ok = false;
  std::string bytes;
};

Outcome Check(const char* target, bool ok, std::uint64_t expected) {
  std::error_code ec;
  hv::fuzz::Check(!std::filesystem::exists(std::string(target) + hv::kExtractTempSuffix, ec),
                  "temporary file left behind");
  Outcome out{ok, hv::fuzz::ReadBytes(target)};
  if (ok) {
    hv::fuzz::Check(LastErrorKey().empty(), "an error key after a success");
    hv::fuzz::Check(out.bytes.size() <= expected, "inflated past the expected size");
  } else {
    hv::fuzz::Check(!LastErrorKey().empty(), "a failure without an error key");
    hv::fuzz::Check(out.bytes == kPrevious, "a failed call changed the target");
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const bool compressHere = (data[0] & 0x80) != 0;
  const std::uint64_t expected = (std::uint64_t{data[0] & 0x7Fu} << 8 | data[1]) * 16;  // below 512 KiB
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  std::vector<std::uint8_t> compressed;
  if (compressHere) {
    z_stream zs{};
    hv::fuzz::Check(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    compressed.resize(deflateBound(&zs, payload.size()));
    zs.next_in = const_cast<std::uint8_t*>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = compressed.data();
    zs.avail_out = static_cast<uInt>(compressed.size());
    hv::fuzz::Check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
    compressed.resize(zs.total_out);
    deflateEnd(&zs);
  }
  const std::span<const std::uint8_t> stream = compressHere ? std::span<const std::uint8_t>(compressed) : payload;

  hv::fuzz::WriteBytes("memory.out", kPrevious);
  const Outcome fromMemory = Check("memory.out", Remember(hv::InflateToFile(stream, "memory.out", expected)), expected);

  hv::fuzz::WriteBytes("in.deflate", std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  hv::fuzz::WriteBytes("file.out", kPrevious);
  const Outcome fromFile = Check("file.out", Remember(hv::InflateToFile("in.deflate", "file.out", expected)), expected);

  hv::fuzz::Check(fromMemory.ok == fromFile.ok, "the memory and file forms disagree on success");
  hv::fuzz::Check(fromMemory.bytes == fromFile.bytes, "the memory and file forms wrote different bytes");
  if (compressHere) {
    hv::fuzz::Check(fromMemory.ok == (payload.size() <= expected), "a well-formed stream judged wrongly");
    if (fromMemory.ok) {
      hv::fuzz::Check(fromMemory.bytes == std::string(payload.begin(), payload.end()), "inflated to other bytes");
    }
  }
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
