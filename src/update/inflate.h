#pragma once
// Turns the compressed transfer form of a client file (raw DEFLATE, no zlib or gzip
// wrapper) into the final file. Output goes to target + ".extracttmp" and replaces the
// target only when every byte is on disk, so a failed call leaves an existing target as
// it was. Memory stays bounded by a fixed buffer whatever the file size.
//
// On failure the result carries a language-catalog error key:
//   "error_download_failed"     inflate could not start, the stream is damaged, wrapped,
//                               truncated or longer than expected, or the input cannot be read
//   "error_folder_not_writable" the target's folder cannot be created or the temporary
//                               file cannot be opened
//   "error_disk_full"           less free space than the expected size plus 64 MiB
//   DiskErrorKey(errno)         writing, flushing, closing or the final replace failed
//   "error_disk_write_failed"   the temporary file does not have the inflated size

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/downloader.h"

namespace hv {

// Room kept free on the target volume on top of the inflated size.
inline constexpr std::uint64_t kExtractionFreeSpaceMargin = 67108864;  // 64 MiB

// Suffix of the temporary output file next to the target.
inline constexpr const char* kExtractTempSuffix = ".extracttmp";

struct InflateResult {
  bool ok = false;
  std::string errorKey;  // empty on success
  std::string link;      // a folder below the root was a link (its path): nothing was read or written there
  explicit operator bool() const { return ok; }
};

// Inflates the raw DEFLATE stream stored in the file `compressedPath` into `targetPath`.
// `expectedSize` is the manifest size of the final file: a stream that would produce more
// fails (zlib -5); one that produces less is placed with a warning so the caller's size and
// digest check rejects it. True when the target now holds the inflated bytes; with
// FilePlacement::KeepInTemp they stay in targetPath + kExtractTempSuffix and the target is
// not touched, for a caller that verifies them first.
// With a `root` (the install folder both paths lie below) the input and the temporary
// output are opened through folders that are not links, and nothing at or above it is
// made writable; a link met sets `link` with "error_folder_not_writable". Neither file is
// ever opened through a link at its own name: the input is refused, whatever stands at the
// output's name is removed first.
// Only the final size query may raise std::filesystem::filesystem_error.
InflateResult InflateToFile(const std::string& compressedPath, const std::string& targetPath,
                            std::uint64_t expectedSize, FilePlacement placement = FilePlacement::MoveOntoTarget,
                            const std::string& root = "");

// The same for a transfer form already held in memory.
InflateResult InflateToFile(std::span<const std::uint8_t> compressed, const std::string& targetPath,
                            std::uint64_t expectedSize);

}  // namespace hv
