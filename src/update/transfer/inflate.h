#pragma once
// Turns the compressed transfer form of a client file (raw DEFLATE, no zlib or gzip
// wrapper) into the final file. Output goes to target + ".extracttmp" and replaces the
// target only when every byte is on disk, so a failed call leaves an existing target as
// it was. Memory stays bounded by fixed buffers whatever the file size.
//
// The inflate itself is ISA-L's where the build has it (about twice zlib's speed), zlib's
// otherwise; both refuse the same streams.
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
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "net/downloader.h"
#include "system/file_helpers.h"

namespace hv {

// Room kept free on the target volume on top of the inflated size.
inline constexpr std::uint64_t kExtractionFreeSpaceMargin = 67108864;  // 64 MiB

// Suffix of the temporary output file next to the target.
inline constexpr const char* kExtractTempSuffix = ".extracttmp";

// "zlib" or "isal": the inflate the build uses, as the log lines name it.
const char* InflateBackendName();

struct InflateResult {
  bool ok = false;
  std::string errorKey;  // empty on success
  std::string link;      // a folder below the root was a link (its path): nothing was read or written there
  explicit operator bool() const { return ok; }
};

// Inflates a stream handed over piece by piece (as it arrives from the network) into
// target + kExtractTempSuffix, and hashes the inflated bytes on the way, so that nothing
// has to be read back to be verified. The output never grows past the expected size: a
// stream that would produce more fails at once.
// With a `root` (the install folder the target lies below) the output is opened through
// folders that are not links and nothing at or above the root is made writable; whatever
// stands at the output's name is removed first, never followed.
class StreamInflater {
 public:
  StreamInflater(std::string targetPath, std::uint64_t expectedSize, std::string root = "");
  ~StreamInflater();  // an output not taken with TakeOutput is closed and removed
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  // (Re)starts with an empty output: checks the folder and the free space, opens the
  // output and resets the inflate and the digest. False: see Result().
  bool Begin();
  // The next compressed bytes. False: the stream is damaged or longer than expected, or
  // the output could not be written (StreamDamaged() tells which); the output is removed.
  bool Push(const std::uint8_t* data, std::size_t size);
  // The input has ended: true when the stream ended as well and the output holds every
  // inflated byte (flushed, still open). A shorter output than expected is kept with a
  // warning, for the caller's size check to refuse.
  bool Finish();
  // Closes and removes the output.
  void Abandon();

  bool Begun() const { return output_ != nullptr; }
  std::uint64_t Consumed() const { return consumed_; }  // compressed bytes since Begin
  std::uint64_t Produced() const { return produced_; }  // inflated bytes since Begin
  // SHA-256 of the inflated bytes, after a successful Finish.
  const std::string& Digest() const { return digest_; }
  // After a failure: whether the stream itself was at fault (a disk or folder problem is not).
  bool StreamDamaged() const { return damaged_; }
  const InflateResult& Result() const { return result_; }
  const std::string& TempPath() const { return temp_; }
  // The finished output, still open for reading its identity; the caller closes it.
  std::FILE* TakeOutput();

 
  class Engine;  // the decoder (inflate.cpp)

 private:
  bool Fail(const std::string& key, const std::string& message, bool damaged);
  bool Write(const std::uint8_t* data, std::size_t size);
  bool Run(const std::uint8_t* data, std::size_t size, bool last);
  void CloseOutput();

  const std::string target_;
  const std::string temp_;
  const std::uint64_t expected_;
  const std::string root_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::FILE* output_ = nullptr;
  std::uint64_t consumed_ = 0;
  std::uint64_t produced_ = 0;
  bool ended_ = false;
  bool damaged_ = false;
  std::string digest_;
  InflateResult result_;
  Sha256Hasher hash_;
};

// Inflates a whole raw DEFLATE stream held in memory into `out`, which it must fill
// exactly (a stream that is damaged, longer or shorter fails). For the small pieces of the
// chunk store.
bool InflateToBuffer(std::span<const std::uint8_t> compressed, std::uint8_t* out, std::size_t size);

// Inflates the raw DEFLATE stream stored in the file `compressedPath` into `targetPath`.
// `expectedSize` is the manifest size of the final file: a stream that would produce more
// fails; one that produces less is placed with a warning so the caller's size and digest
// check rejects it. True when the target now holds the inflated bytes; with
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
