// Compressed transfer forms of any content. The first two bytes give the expected size
// (so that bombs meet a bound), the rest is the raw DEFLATE stream. A failed call leaves
// the previous target and no temporary file; a success never exceeds the expected size;
// the in-memory and the file form agree.
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "fuzz_support.h"
#include "update/inflate.h"

namespace {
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
    hv::fuzz::Check(hv::LastExtractionErrorKey().empty(), "an error key after a success");
    hv::fuzz::Check(out.bytes.size() <= expected, "inflated past the expected size");
  } else {
    hv::fuzz::Check(!hv::LastExtractionErrorKey().empty(), "a failure without an error key");
    hv::fuzz::Check(out.bytes == kPrevious, "a failed call changed the target");
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const std::uint64_t expected = (std::uint64_t{data[0]} << 8 | data[1]) * 16;  // up to 1 MiB
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  hv::fuzz::WriteBytes("memory.out", kPrevious);
  const Outcome fromMemory = Check("memory.out", hv::InflateToFile(stream, "memory.out", expected), expected);

  hv::fuzz::WriteBytes("in.deflate", std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  hv::fuzz::WriteBytes("file.out", kPrevious);
  const Outcome fromFile = Check("file.out", hv::InflateToFile("in.deflate", "file.out", expected), expected);

  hv::fuzz::Check(fromMemory.ok == fromFile.ok, "the memory and file forms disagree on success");
  hv::fuzz::Check(fromMemory.bytes == fromFile.bytes, "the memory and file forms wrote different bytes");
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
