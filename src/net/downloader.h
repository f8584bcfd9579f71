#pragma once
// The launcher's HTTP(S) client: one libcurl easy handle per object, one attempt per call.
// Retries, mirror fallback and limits belong to the callers; the "last" fields tell them
// how the most recent attempt ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/transfer_failure.h"

namespace hv {

// Keeps libcurl's process-wide state alive: construct one in an entry function before any
// transfer starts (and before any other thread exists), let it die after the last one.
class CurlGlobalScope {
 public:
  CurlGlobalScope();
  ~CurlGlobalScope();
  CurlGlobalScope(const CurlGlobalScope&) = delete;
  CurlGlobalScope& operator=(const CurlGlobalScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Limits for DownloadFile and DownloadToMemory. Zero switches a limit off.
struct TransferOptions {
  std::int32_t lowSpeedLimit = 0;  // bytes per second
  std::int32_t lowSpeedTime = 0;   // seconds below lowSpeedLimit before the transfer fails
  std::int32_t timeout = 0;        // seconds for the whole transfer, 0 = no limit
  // Most bytes the body may have (the whole file for a resumed download, decoded bytes when
  // the server sends a Content-Encoding); 0 = no cap. More fails the transfer.
  std::int64_t maxBytes = 0;
  // The average-rate floor: a transfer whose average rate since it started, on its own time
  // (the waits for the process's download budget left out), stays below minAverageRate for
  // minAverageTime seconds ends as too slow, like a low-speed timeout (libcurl result 28).
  // Unlike lowSpeedLimit it also catches a server that trickles just above that limit.
  std::int32_t minAverageRate = 0;  // bytes per second
  std::int32_t minAverageTime = 0;  // seconds
};

// Limits for DownloadString. Zero switches a limit off (connectTimeout 0: libcurl's default).
struct StringTransferOptions {
  std::int32_t connectTimeout = 0;
  std::int32_t lowSpeedLimit = 0;
  std::int32_t lowSpeedTime = 0;
  std::int32_t timeout = 0;
  std::int64_t maxBytes = 0;  // as in TransferOptions
};

// (bytes received so far, bytes expected) of the running transfer; for a resumed file
// download both count only this transfer's part. Called on the transferring thread.
using ProgressCallback = std::function<void(double downloadedBytes, double totalBytes)>;

// Where a transfer's body goes and what its write callback checked (downloader.cpp).
struct TransferSink;

// Sees, in order, every body byte a file download appends to its temporary file, so that
// the caller can hash or inflate the file while it arrives instead of reading it back.
class TransferTap {
 public:
  enum class Verdict {
    Accept,
    Refuse,      // the bytes cannot become the file (a damaged stream): the body is dropped
    LocalError,  // the tap's own output failed (LocalErrorCode() tells how)
  };
  virtual ~TransferTap() = default;
  // Before a transfer appends to `temp`, which holds `offset` bytes and is open for
  // reading: afterwards the tap has seen exactly those bytes, read from `temp` where it
  // has not seen them already. `temp`'s position does not matter to the writes.
  virtual Verdict Resume(std::FILE* temp, std::uint64_t offset) = 0;
  // The next bytes of the body, already in the temporary file.
  virtual Verdict Take(const std::uint8_t* data, std::size_t size) = 0;
  // Platform error code of the last LocalError (0: unknown).
  virtual int LocalErrorCode() const = 0;
};

// Where a finished file download ends up: moved onto its target, or left complete in its
// temporary file for a caller that verifies it before it replaces anything.
enum class FilePlacement { MoveOntoTarget, KeepInTemp };

class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Downloads into `tempPath` (empty: targetPath + ".tmp"), resuming a partial file left
  // there by an earlier attempt, then moves it onto targetPath. A failed attempt keeps the
  // temporary file for the next one, except when the file went over options.maxBytes (or
  // was over it already): then it is deleted. If a resumed attempt finds that the server
  // cannot serve the rest (range ignored or refused), it starts over from byte 0 once.
  // With FilePlacement::KeepInTemp the finished body stays in the temporary file and the
  // target is not touched. A `tap` sees the body as it is written; when it refuses the
  // bytes the attempt fails as Extraction and the temporary file is deleted.
  bool DownloadFile(const std::string& url, const std::string& targetPath, const std::string& tempPath,
                    const ProgressCallback& progress, const TransferOptions& options,
                    FilePlacement placement = FilePlacement::MoveOntoTarget, TransferTap* tap = nullptr);
  bool DownloadFile(const std::string& url, const std::string& targetPath, const ProgressCallback& progress,
                    const TransferOptions& options);

  // Empties `buffer` and fills it with the body. On failure it keeps what arrived.
  bool DownloadToMemory(const std::string& url, std::vector<std::uint8_t>& buffer, const ProgressCallback& progress,
                        const TransferOptions& options);

  // The body, or "" on any failure (an empty body looks the same).
  std::string DownloadString(const std::string& url, const StringTransferOptions& options);

  // May be called from any thread: aborts the running transfer within about a second and
  // makes every later transfer fail at once until ClearStopRequest.
  void RequestStop();
  // Lowers the stop flag; returns whether it was raised.
  bool ClearStopRequest();

  // The folder the temporary files of later transfers lie below (a client's install
  // folder; empty: none). Every folder below it is opened without following a link, and
  // the read-only retry touches nothing at or above it.
  void SetWriteRoot(const std::string& root) { writeRoot_ = root; }
  // The link the last file transfer met below the write root (nothing was written), or "".
  const std::string& LastLink() const { return lastLink_; }

  // The server answered with 2xx and sent some data, but too slowly (libcurl result 28).
  bool IsSlowTransferTimeout() const;

  // Outcome of the most recent transfer (0 before the first). Read on the transferring thread.
  std::int32_t LastCurlCode() const { return lastCurlCode_; }
  std::int32_t LastHttpStatus() const { return lastHttpStatus_; }
  std::int64_t LastBytes() const { return lastBytes_; }
  bool StopRequested() const { return stopRequested_.load(); }
  // The kind of the last call's failure (None after a success), and for LocalWrite and
  // DiskFull the platform error code of the failed file operation (0 when unknown).
  TransferFailure LastFailure() const { return lastFailure_; }
  int LastWriteError() const { return lastWriteError_; }

 private:
  enum class Attempt { Transferred, OpenFailed, RangeRejected };
  Attempt FileAttempt(const std::string& url, const std::string& targetPath, const std::string& tempPath,
                      const ProgressCallback& progress, const TransferOptions& options, TransferTap* tap);
  bool EnsureHandle();
  // Resets the handle and sets every option of a transfer; a resume offset of 0 asks for
  // the whole body. The sink's allowance caps what this transfer may deliver.
  void Prepare(const std::string& url, long connectTimeout, long lowSpeedLimit, long lowSpeedTime, long timeout,
               TransferSink& sink, std::int64_t resumeOffset, void* progressContext);
  // Performs and records the "last" fields and the kind of failure.
  int Perform(const TransferSink& sink);
  // The cap line, for a body that was larger than allowed.
  void LogCapExceeded(const std::string& url, std::int64_t cap) const;
  // A local file operation failed with this platform error code (0: unknown).
  void SetLocalFailure(int platformError);
  std::string TransferSummary() const;

  std::atomic<bool> stopRequested_{false};
  void* handle_ = nullptr;  // CURL*
  std::int32_t lastCurlCode_ = 0;
  std::int32_t lastHttpStatus_ = 0;
  std::int64_t lastBytes_ = 0;
  TransferFailure lastFailure_ = TransferFailure::None;
  int lastWriteError_ = 0;
  std::string writeRoot_;
  std::string lastLink_;
};

}  // namespace hv
