#include "update/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "update/error_keys.h"

namespace hv {
namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 256 * 1024;

// Supplies the next piece of the compressed stream. Returns the number of bytes placed in
// `buffer` (0 at the end); false on a read error.
using ChunkReader = std::function<bool(std::uint8_t* buffer, std::size_t capacity, std::size_t& got)>;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string ParentFolderOf(const std::string& path) {
  return os::FromFsPath(os::ToFsPath(path).parent_path());
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(path), ec);
}

// Owns a raw inflate stream; ends it once, either explicitly or on scope exit.
class InflateStreamOwner {
 public:
  int Init() {
    int rc = inflateInit2(&zs_, -15);
    open_ = rc == Z_OK;
    return rc;
  }
  int End() {
    if (!open_) return Z_OK;
    open_ = false;
    return inflateEnd(&zs_);
  }
  ~InflateStreamOwner() { End(); }
  z_stream& z() { return zs_; }

 private:
  z_stream zs_{};
  bool open_ = false;
};

bool Fail(std::string& failure, const std::string& key, const std::string& message) {
  failure = key;
  LogLine(message);
  return false;
}

// Steps before anything is read: the target's folder exists and the volume has room for
// the expected size plus the margin. The inflated file can never exceed the expected size
// (a longer stream is refused), so checking against it up front keeps a nearly full disk
// from receiving a single byte.
bool PrepareTargetFolder(const std::string& target, const std::string& parent, const std::string& root,
                         std::uint64_t expectedSize, std::string& failure) {
  if (!parent.empty() && !EnsureDirectory(parent, root)) {
    return Fail(failure, "error_folder_not_writable", "[ERROR] failed to create extraction directory: " + parent);
  }
  const std::uint64_t required = expectedSize > UINT64_MAX - kExtractionFreeSpaceMargin
                                     ? UINT64_MAX
                                     : expectedSize + kExtractionFreeSpaceMargin;
  const std::uint64_t free = GetFreeDiskSpace(parent.empty() ? std::string(".") : parent);
  if (free != 0 && free < required) {
    return Fail(failure, "error_disk_full", "[ERROR] insufficient disk space for extraction target=" + target +
                                       " required=" + std::to_string(required) +
                                       " available=" + std::to_string(free));
  }
  return true;
}

// A fresh temporary output file, opened without following a link; whatever else stood
// under its name is removed first, and a read-only folder is made writable once (nothing
// at or above `root`). A link in the folder chain below `root` sets `link`.
FilePtr OpenTempOutput(const std::string& temp, const std::string& parent, const std::string& root,
                       std::string& link, std::string& failure) {
  const auto [base, relative] = SplitBelowRoot(root, temp);
  bool removed = false;
  os::OwnFile opened = OpenTempFile(base, relative, os::OwnFileMode::Rewrite, removed);
  if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + temp);
  if (!opened.file && opened.link.empty() && !opened.inTheWay) {
    ClearReadOnlyAlongPath(temp, root);
    if (!parent.empty()) ClearReadOnlyAlongPath(parent, root);
    opened = OpenTempFile(base, relative, os::OwnFileMode::Rewrite, removed);
  }
  link = opened.link;
  FilePtr out(opened.file);
  if (!out) Fail(failure, "error_folder_not_writable", "[ERROR] failed to open extracted temp output file: " + temp);
  return out;
}

// Moves the closed temporary file over the target once it holds every byte produced;
// the temporary file is removed on any failure.
bool PlaceTempFile(const std::string& temp, const std::string& target, std::uint64_t produced,
                   FilePlacement placement, const std::string& root, std::string& failure) {
  const std::uint64_t onDisk = GetFileSizeOrZero(temp);
  if (onDisk != produced) {
    RemoveQuietly(temp);
    return Fail(failure, "error_disk_write_failed", "[ERROR] extracted temp file size mismatch target=" + target +
                                               " expected=" + std::to_string(produced) +
                                               " actual=" + std::to_string(onDisk));
  }
  if (placement == FilePlacement::KeepInTemp) return true;
  ClearReadOnlyAlongPath(target, root);
  std::error_code replaceError;
  if (!os::ReplaceFile(temp, target, replaceError)) {
    const int err = replaceError.value();
    RemoveQuietly(temp);
    return Fail(failure, DiskErrorKey(err), "[ERROR] failed to replace extracted output file: " + target +
                                       (os::IsWindows() ? " win32=" : " errno=") +
                                       std::to_string(static_cast<unsigned>(err)));
  }
  LogLine("[INFO] extracted file to " + target);
  return true;
}

// The whole road from compressed stream to placed file. The reader is only called after
// the target folder, the free space and the temporary file are in order, so nothing is
// read from a stream that could not be placed anyway.
bool InflateStream(const ChunkReader& read, const std::string& inputName, const std::string& target,
                   std::uint64_t expectedSize, FilePlacement placement, const std::string& root, InflateResult& result) {
  std::string& failure = result.errorKey;
  InflateStreamOwner stream;
  z_stream& zs = stream.z();
  int rc = stream.Init();
  if (rc != Z_OK) {
    return Fail(failure, "error_download_failed",
                "[ERROR] failed to initialize decompression for " + target + " zlib=" + std::to_string(rc));
  }

  const std::string parent = ParentFolderOf(target);
  if (!PrepareTargetFolder(target, parent, root, expectedSize, failure)) return false;
  const std::string temp = target + kExtractTempSuffix;
  FilePtr out = OpenTempOutput(temp, parent, root, result.link, failure);
  if (!out) return false;

  std::vector<std::uint8_t> inBuf(kInputChunk);
  std::vector<std::uint8_t> outBuf(kOutputChunk);
  std::uint64_t produced = 0;
  bool inputEnded = false;
  int zrc = Z_OK;

  auto abandon = [&](const std::string& key, const std::string& message) {
    out.reset();
    RemoveQuietly(temp);
    return Fail(failure, key, message);
  };

  while (true) {
    if (zs.avail_in == 0 && !inputEnded) {
      std::size_t got = 0;
      if (!read(inBuf.data(), inBuf.size(), got)) {
        return abandon("error_download_failed",
                       "[ERROR] failed to read compressed input for " + target + " path=" + inputName);
      }
      if (got == 0) inputEnded = true;
      zs.next_in = inBuf.data();
      zs.avail_in = static_cast<uInt>(got);
    }

    // Never offer more room than the expected size leaves: a stream that wants to go on
    // past it then stops with Z_BUF_ERROR, as a single call into an exact buffer would.
    const std::uint64_t room = expectedSize - produced;
    const std::size_t offer = room < outBuf.size() ? static_cast<std::size_t>(room) : outBuf.size();
    zs.next_out = outBuf.data();
    zs.avail_out = static_cast<uInt>(offer);

    zrc = inflate(&zs, inputEnded ? Z_FINISH : Z_NO_FLUSH);
    const std::size_t have = offer - zs.avail_out;
    if (have > 0) {
      produced += have;
      if (std::fwrite(outBuf.data(), 1, have, out.get()) != have) {
        const int err = os::LastErrorCode();
        return abandon(DiskErrorKey(err), "[ERROR] failed while writing extracted temp output file: " + temp +
                                              " bytesAttempted=" + std::to_string(produced));
      }
    }

    if (zrc == Z_STREAM_END) break;
    if (zrc == Z_OK) continue;
    // Z_BUF_ERROR here means no progress is possible: the output is full while the stream
    // goes on, or the input ended before the stream did. Anything else is a damaged stream.
    return abandon("error_download_failed", "[ERROR] decompression failed for " + target + " zlib=" + std::to_string(zrc));
  }

  rc = stream.End();
  if (rc != Z_OK) {
    return abandon("error_download_failed",
                   "[ERROR] decompression cleanup failed for " + target + " zlib=" + std::to_string(rc));
  }

  if (produced != expectedSize) {
    LogLine("[WARN] decompressed size mismatch for " + target + " expected=" + std::to_string(expectedSize) +
            " actual=" + std::to_string(produced));
  }

  if (std::fflush(out.get()) != 0) {
    const int err = os::LastErrorCode();
    return abandon(DiskErrorKey(err), "[ERROR] failed while flushing extracted temp output file: " + temp +
                                          " bytesWritten=" + std::to_string(produced));
  }
  std::FILE* raw = out.release();
  if (std::fclose(raw) != 0) {
    const int err = os::LastErrorCode();
    RemoveQuietly(temp);
    return Fail(failure, DiskErrorKey(err), "[ERROR] failed while closing extracted temp output file: " + temp);
  }

  return PlaceTempFile(temp, target, produced, placement, root, failure);
}

}  // namespace

InflateResult InflateToFile(const std::string& compressedPath, const std::string& targetPath,
                            std::uint64_t expectedSize, FilePlacement placement, const std::string& root) {
  InflateResult result;
  std::string& failure = result.errorKey;
  // The form is the engine's own temporary file: a link or a hard link there is not read.
  const auto [base, relative] = SplitBelowRoot(root, compressedPath);
  os::OwnFile input = os::OpenOwnFile(base, relative, os::OwnFileMode::Read);
  FilePtr in(input.file);
  if (!in) {
    result.link = input.link;
    Fail(failure, input.link.empty() ? "error_download_failed" : "error_folder_not_writable",
         "[ERROR] failed to read compressed input for " + targetPath + " path=" + compressedPath);
    return result;
  }
  ChunkReader reader = [&](std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = std::fread(buffer, 1, capacity, in.get());
    return !(got < capacity && std::ferror(in.get()));
  };
  result.ok = InflateStream(reader, compressedPath, targetPath, expectedSize, placement, root, result);
  return result;
}

InflateResult InflateToFile(std::span<const std::uint8_t> compressed, const std::string& targetPath,
                            std::uint64_t expectedSize) {
  InflateResult result;
  std::size_t offset = 0;
  ChunkReader reader = [&](std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = std::min(capacity, compressed.size() - offset);
    std::copy_n(compressed.data() + offset, got, buffer);
    offset += got;
    return true;
  };
  result.ok = InflateStream(reader, "<memory>", targetPath, expectedSize, FilePlacement::MoveOntoTarget, "", result);
  return result;
}

}  // namespace hv
