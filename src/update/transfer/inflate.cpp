#include "update/transfer/inflate.h"

#ifdef HV_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "platform/os.h"
#include "update/error_keys.h"

namespace hv {
namespace {

constexpr std::size_t kInputChunk = 256 * 1024;
constexpr std::size_t kOutputChunk = 256 * 1024;

std::string ParentFolderOf(const std::string& path) {
  return os::FromFsPath(os::ToFsPath(path).parent_path());
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(path), ec);
}

}  // namespace

// One raw DEFLATE decoder. Step() decodes from `in` into `out` and reports whether the
// stream has ended, wants to go on, or is damaged (with the library's own code, for the log).
class StreamInflater::Engine {
 public:
  enum class Status { More, End, Damaged };

#ifdef HV_HAVE_ISAL
  static constexpr const char* kName = "isal";
  // What the log shows for a stream that goes on past the expected size, or ends early.
  static constexpr int kTooLongCode = ISAL_OUT_OVERFLOW;
  static constexpr int kTruncatedCode = ISAL_END_INPUT;

  int Reset() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;
    return 0;
  }
  Status Step(const std::uint8_t*& in, std::size_t& inLeft, std::uint8_t* out, std::size_t room, std::size_t& got,
              bool, int& code) {
    state_.next_in = const_cast<std::uint8_t*>(in);
    state_.avail_in = static_cast<std::uint32_t>(inLeft);
    state_.next_out = out;
    state_.avail_out = static_cast<std::uint32_t>(room);
    code = isal_inflate(&state_);
    got = room - state_.avail_out;
    in += inLeft - state_.avail_in;
    inLeft = state_.avail_in;
    if (state_.block_state == ISAL_BLOCK_FINISH) return Status::End;
    return code < 0 ? Status::Damaged : Status::More;
  }

 private:
  inflate_state state_{};
#else
  static constexpr const char* kName = "zlib";
  static constexpr int kTooLongCode = Z_BUF_ERROR;
  static constexpr int kTruncatedCode = Z_BUF_ERROR;

  ~Engine() {
    if (open_) inflateEnd(&zs_);
  }
  int Reset() {
    if (open_) return inflateReset(&zs_);
    const int rc = inflateInit2(&zs_, -15);
    open_ = rc == Z_OK;
    return rc == Z_OK ? 0 : rc;
  }
  Status Step(const std::uint8_t*& in, std::size_t& inLeft, std::uint8_t* out, std::size_t room, std::size_t& got,
              bool last, int& code) {
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = static_cast<uInt>(inLeft);
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(room);
    code = inflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
    got = room - zs_.avail_out;
    in += inLeft - zs_.avail_in;
    inLeft = zs_.avail_in;
    if (code == Z_STREAM_END) return Status::End;
    // Z_BUF_ERROR: no progress without more input (after the last input: truncated).
    if (code == Z_OK || (code == Z_BUF_ERROR && !last)) return Status::More;
    return Status::Damaged;
  }

 private:
  z_stream zs_{};
  bool open_ = false;
#endif
};

const char* InflateBackendName() { return StreamInflater::Engine::kName; }

StreamInflater::StreamInflater(std::string targetPath, std::uint64_t expectedSize, std::string root)
    : target_(std::move(targetPath)),
      temp_(target_ + kExtractTempSuffix),
      expected_(expectedSize),
      root_(std::move(root)) {}

StreamInflater::~StreamInflater() { Abandon(); }

void StreamInflater::CloseOutput() {
  if (output_) std::fclose(output_);
  output_ = nullptr;
}

void StreamInflater::Abandon() {
  if (!output_) return;
  CloseOutput();
  RemoveQuietly(temp_);
}

std::FILE* StreamInflater::TakeOutput() { return std::exchange(output_, nullptr); }

bool StreamInflater::Fail(const std::string& key, const std::string& message, bool damaged) {
  Abandon();
  result_.ok = false;
  result_.errorKey = key;
  damaged_ = damaged;
  LogLine(message);
  return false;
}

// The steps before anything is inflated: the target's folder exists, the volume has room
// for the expected size plus the margin (the output can never exceed the expected size, so
// a nearly full disk receives not a single byte), and a fresh output is open.
bool StreamInflater::Begin() {
  Abandon();
  result_ = InflateResult{};
  damaged_ = false;
  ended_ = false;
  consumed_ = 0;
  produced_ = 0;
  digest_.clear();
  hash_.Reset();
  if (!engine_) engine_ = std::make_unique<Engine>();
  if (const int rc = engine_->Reset(); rc != 0) {
    return Fail("error_download_failed", "[ERROR] failed to initialize decompression for " + target_ + " " +
                                             Engine::kName + "=" + std::to_string(rc), false);
  }
  if (!out_) out_ = std::make_unique<std::uint8_t[]>(kOutputChunk);

  const std::string parent = ParentFolderOf(target_);
  if (!parent.empty() && !EnsureDirectory(parent, root_)) {
    return Fail("error_folder_not_writable", "[ERROR] failed to create extraction directory: " + parent, false);
  }
  const std::uint64_t required =
      expected_ > UINT64_MAX - kExtractionFreeSpaceMargin ? UINT64_MAX : expected_ + kExtractionFreeSpaceMargin;
  const std::uint64_t free = GetFreeDiskSpace(parent.empty() ? std::string(".") : parent);
  if (free != 0 && free < required) {
    return Fail("error_disk_full", "[ERROR] insufficient disk space for extraction target=" + target_ +
                                       " required=" + std::to_string(required) + " available=" + std::to_string(free),
                false);
  }

  // Whatever else stood under the output's name is removed first; a read-only folder is
  // made writable once (nothing at or above the root).
  const auto [base, relative] = SplitBelowRoot(root_, temp_);
  bool removed = false;
  os::OwnFile opened = OpenTempFile(base, relative, os::OwnFileMode::Rewrite, removed);
  if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + temp_);
  if (!opened.file && opened.link.empty() && !opened.inTheWay) {
    ClearReadOnlyAlongPath(temp_, root_);
    if (!parent.empty()) ClearReadOnlyAlongPath(parent, root_);
    opened = OpenTempFile(base, relative, os::OwnFileMode::Rewrite, removed);
  }
  result_.link = opened.link;
  if (!opened.file) {
    return Fail("error_folder_not_writable", "[ERROR] failed to open extracted temp output file: " + temp_, false);
  }
  output_ = opened.file;
  return true;
}

bool StreamInflater::Write(const std::uint8_t* data, std::size_t size) {
  if (std::fwrite(data, 1, size, output_) != size) {
    const int err = os::LastErrorCode();
    return Fail(DiskErrorKey(err), "[ERROR] failed while writing extracted temp output file: " + temp_ +
                                       " bytesAttempted=" + std::to_string(produced_), false);
  }
  hash_.Update(data, size);
  return true;
}

// Decodes all of `data`; with `last` the input ends there. The decoder is never offered
// more than one byte beyond the expected size, so a stream that goes on past it is caught
// with at most that byte decoded.
bool StreamInflater::Run(const std::uint8_t* data, std::size_t size, bool last) {
  if (!output_) return false;
  if (ended_) return true;  // bytes after the end of the stream are not part of the file
  const std::uint8_t* in = data;
  std::size_t left = size;
  while (true) {
    const std::uint64_t room = expected_ - produced_;
    const std::size_t offer = room < kOutputChunk ? static_cast<std::size_t>(room) + 1 : kOutputChunk;
    std::size_t got = 0;
    int code = 0;
    const Engine::Status status = engine_->Step(in, left, out_.get(), offer, got, last, code);
    if (got > room) {
      return Fail("error_download_failed", "[ERROR] decompression failed for " + target_ + " " + Engine::kName + "=" +
                                               std::to_string(Engine::kTooLongCode), true);
    }
    if (got > 0) {
      produced_ += got;
      if (!Write(out_.get(), got)) return false;
    }
    if (status == Engine::Status::End) {
      ended_ = true;
      return true;
    }
    if (status == Engine::Status::Damaged) {
      return Fail("error_download_failed",
                  "[ERROR] decompression failed for " + target_ + " " + Engine::kName + "=" + std::to_string(code), true);
    }
    // Everything handed over is decoded and the output had room to spare: the decoder
    // needs more input.
    if (left == 0 && got < offer) {
      if (!last) return true;
      return Fail("error_download_failed", "[ERROR] decompression failed for " + target_ + " " + Engine::kName + "=" +
                                               std::to_string(Engine::kTruncatedCode), true);
    }
  }
}

bool StreamInflater::Push(const std::uint8_t* data, std::size_t size) {
  consumed_ += size;
  return Run(data, size, false);
}

bool StreamInflater::Finish() {
  if (!output_) return false;
  if (!ended_ && !Run(nullptr, 0, true)) return false;
  if (produced_ != expected_) {
    LogLine("[WARN] decompressed size mismatch for " + target_ + " expected=" + std::to_string(expected_) +
            " actual=" + std::to_string(produced_));
  }
  if (std::fflush(output_) != 0) {
    const int err = os::LastErrorCode();
    return Fail(DiskErrorKey(err), "[ERROR] failed while flushing extracted temp output file: " + temp_ +
                                       " bytesWritten=" + std::to_string(produced_), false);
  }
  digest_ = hash_.Finish();
  result_.ok = true;
  return true;
}

namespace {

// Moves the closed temporary file over the target once it holds every byte produced;
// the temporary file is removed on any failure.
bool PlaceTempFile(const std::string& temp, const std::string& target, std::uint64_t produced,
                   FilePlacement placement, const std::string& root, InflateResult& result) {
  auto fail = [&](const std::string& key, const std::string& message) {
    RemoveQuietly(temp);
    result.errorKey = key;
    LogLine(message);
    return false;
  };
  const std::uint64_t onDisk = GetFileSizeOrZero(temp);
  if (onDisk != produced) {
    return fail("error_disk_write_failed", "[ERROR] extracted temp file size mismatch target=" + target +
                                               " expected=" + std::to_string(produced) +
                                               " actual=" + std::to_string(onDisk));
  }
  if (placement == FilePlacement::KeepInTemp) return true;
  ClearReadOnlyAlongPath(target, root);
  std::error_code replaceError;
  if (!os::ReplaceFile(temp, target, replaceError)) {
    const int err = replaceError.value();
    return fail(DiskErrorKey(err), "[ERROR] failed to replace extracted output file: " + target +
                                       (os::IsWindows() ? " win32=" : " errno=") +
                                       std::to_string(static_cast<unsigned>(err)));
  }
  LogLine("[INFO] extracted file to " + target);
  return true;
}

// The whole road from a finished inflate to the placed file.
InflateResult Conclude(StreamInflater& inflater, const std::string& target, FilePlacement placement,
                       const std::string& root) {
  InflateResult result = inflater.Result();
  if (!inflater.Finish()) return inflater.Result();
  std::FILE* out = inflater.TakeOutput();
  if (std::fclose(out) != 0) {
    const int err = os::LastErrorCode();
    RemoveQuietly(inflater.TempPath());
    result.errorKey = DiskErrorKey(err);
    LogLine("[ERROR] failed while closing extracted temp output file: " + inflater.TempPath());
    return result;
  }
  result.ok = PlaceTempFile(inflater.TempPath(), target, inflater.Produced(), placement, root, result);
  return result;
}

}  // namespace

bool InflateToBuffer(std::span<const std::uint8_t> compressed, std::uint8_t* out, std::size_t size) {
  StreamInflater::Engine engine;
  if (engine.Reset() != 0) return false;
  const std::uint8_t* in = compressed.data();
  std::size_t left = compressed.size();
  std::size_t produced = 0;
  std::uint8_t spare = 0;  // room for one byte past the end, so that a longer stream shows
  while (true) {
    std::uint8_t* at = produced < size ? out + produced : &spare;
    const std::size_t room = produced < size ? size - produced : 1;
    std::size_t got = 0;
    int code = 0;
    const auto status = engine.Step(in, left, at, room, got, true, code);
    if (produced + got > size) return false;
    produced += got;
    if (status == StreamInflater::Engine::Status::End) return produced == size;
    if (status == StreamInflater::Engine::Status::Damaged || (got == 0 && left == 0)) return false;
  }
}

InflateResult InflateToFile(const std::string& compressedPath, const std::string& targetPath,
                            std::uint64_t expectedSize, FilePlacement placement, const std::string& root) {
  // The form is the engine's own temporary file: a link or a hard link there is not read.
  const auto [base, relative] = SplitBelowRoot(root, compressedPath);
  os::OwnFile input = os::OpenOwnFile(base, relative, os::OwnFileMode::Read);
  if (!input.file) {
    InflateResult result;
    result.link = input.link;
    result.errorKey = input.link.empty() ? "error_download_failed" : "error_folder_not_writable";
    LogLine("[ERROR] failed to read compressed input for " + targetPath + " path=" + compressedPath);
    return result;
  }
  StreamInflater inflater(targetPath, expectedSize, root);
  if (!inflater.Begin()) {
    std::fclose(input.file);
    return inflater.Result();
  }
  std::vector<std::uint8_t> buffer(kInputChunk);
  bool fed = true;
  while (fed) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), input.file);
    if (got < buffer.size() && std::ferror(input.file)) {
      inflater.Abandon();
      std::fclose(input.file);
      InflateResult result;
      result.errorKey = "error_download_failed";
      LogLine("[ERROR] failed to read compressed input for " + targetPath + " path=" + compressedPath);
      return result;
    }
    if (got == 0) break;
    fed = inflater.Push(buffer.data(), got);
  }
  std::fclose(input.file);
  if (!fed) return inflater.Result();
  return Conclude(inflater, targetPath, placement, root);
}

InflateResult InflateToFile(std::span<const std::uint8_t> compressed, const std::string& targetPath,
                            std::uint64_t expectedSize) {
  StreamInflater inflater(targetPath, expectedSize);
  if (!inflater.Begin()) return inflater.Result();
  if (!inflater.Push(compressed.data(), compressed.size())) return inflater.Result();
  return Conclude(inflater, targetPath, FilePlacement::MoveOntoTarget, "");
}

}  // namespace hv
