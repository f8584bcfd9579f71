#include "net/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "log/log.h"
#include "net/bandwidth_limit.h"
#include "net/tls_trust.h"
#include "platform/os.h"
#include "system/file_helpers.h"

namespace hv {

namespace {

CURL* H(void* handle) { return static_cast<CURL*>(handle); }

using Clock = std::chrono::steady_clock;

// The longest a chunk waits for budget without looking at the stop flag.
constexpr auto kBudgetWaitSlice = std::chrono::milliseconds(50);
// libcurl's receive buffer for a transfer outside the download budget.
constexpr long kUnpacedBufferSize = 256 * 1024;
// The window over which a paced transfer's speed is judged (libcurl judges over 5 s too).
constexpr auto kSpeedWindow = std::chrono::seconds(5);

// A transfer under the process's download budget. Its chunks wait in the write callback
// until the budget covers them; libcurl would count that wait as the server being slow,
// so the low-speed limit and the overall timeout are checked here instead, on the
// transfer's own time: the time since it started without the time spent waiting.
struct Pacing {
  bool active = false;
  std::int64_t lowSpeedLimit = 0;  // bytes per second
  std::int64_t lowSpeedTime = 0;   // seconds
  std::int64_t timeout = 0;        // seconds, 0 = none
  Clock::time_point start{};
  Clock::duration waited{};
  std::deque<std::pair<Clock::duration, std::int64_t>> samples;  // (own time, bytes)
  std::optional<Clock::duration> slowSince;
  bool timedOut = false;

  Clock::duration OwnTime(Clock::time_point now) const { return now - start - waited; }
  // Records the bytes received so far; false once a limit is exceeded.
  bool Check(Clock::time_point now, std::int64_t received);
};

// The average-rate floor of TransferOptions, judged on the transfer's own time (the same
// clock as Pacing: without budget waits; for an unpaced transfer simply the time since
// it started). Checked for every file and memory transfer, paced or not.
struct RateFloor {
  std::int64_t rate = 0;     // bytes per second, 0 = off
  std::int64_t seconds = 0;  // how long the average may stay below it
  std::optional<Clock::duration> belowSince;
  bool tripped = false;

  // False once the average since the start has been below the floor for the whole window.
  bool Check(Clock::duration own, std::int64_t received);
};

bool RateFloor::Check(Clock::duration own, std::int64_t received) {
  if (rate <= 0 || seconds <= 0) return true;
  const double elapsed = std::chrono::duration<double>(own).count();
  if (elapsed > 0 && static_cast<double>(received) >= static_cast<double>(rate) * elapsed) {
    belowSince.reset();
    return true;
  }
  if (!belowSince) belowSince = own;
  if (own - *belowSince >= std::chrono::seconds(seconds)) return !(tripped = true);
  return true;
}

bool Pacing::Check(Clock::time_point now, std::int64_t received) {
  const Clock::duration own = OwnTime(now);
  if (timeout > 0 && own >= std::chrono::seconds(timeout)) return !(timedOut = true);
  if (lowSpeedLimit <= 0 || lowSpeedTime <= 0) return true;
  samples.emplace_back(own, received);
  while (samples.size() > 2 && own - samples[1].first >= kSpeedWindow) samples.pop_front();
  const auto span = std::chrono::duration<double>(own - samples.front().first).count();
  if (span <= 0) return true;
  const double speed = static_cast<double>(received - samples.front().second) / span;
  if (speed >= static_cast<double>(lowSpeedLimit)) {
    slowSince.reset();
    return true;
  }
  if (!slowSince) slowSince = own;
  if (own - *slowSince >= std::chrono::seconds(lowSpeedTime)) return !(timedOut = true);
  return true;
}

}  // namespace

struct TransferSink {
  std::FILE* file = nullptr;                    // exactly one of the three targets is set
  std::vector<std::uint8_t>* buffer = nullptr;
  std::string* text = nullptr;
  std::int64_t allowed = -1;  // bytes this transfer may deliver; -1: no cap
  std::int64_t received = 0;
  bool capExceeded = false;
  bool writeFailed = false;
  int writeError = 0;  // platform error code of the failed file write
  const std::atomic<bool>* stop = nullptr;  // the downloader's stop flag
  Pacing pacing;
  RateFloor floor;  // set by the caller before Prepare
  // A paced transfer spends most of its time in the write callback, where libcurl makes no
  // progress calls (it reads many chunks per round): the callback reports progress and
  // ends the transfer itself.
  void* handle = nullptr;                   // CURL*, for the expected length
  const ProgressCallback* progress = nullptr;
  bool stoppedInWrite = false;
  TransferTap* tap = nullptr;  // sees what was written to `file`
  bool tapRefused = false;
};

namespace {

struct ProgressContext {
  Downloader* downloader;
  const ProgressCallback* progress;  // may be null or hold an empty function
  TransferSink* sink;
};

int ProgressHook(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<ProgressContext*>(data);
  if (ctx->downloader->StopRequested()) return 1;  // libcurl ends the transfer with 42
  Pacing& pacing = ctx->sink->pacing;
  const Clock::time_point now = Clock::now();
  if (pacing.active && !pacing.Check(now, ctx->sink->received)) return 1;  // reported as 28
  if (!ctx->sink->floor.Check(pacing.OwnTime(now), ctx->sink->received)) return 1;  // reported as 28
  if (ctx->progress && *ctx->progress) {
    (*ctx->progress)(static_cast<double>(dlnow), static_cast<double>(dltotal));
  }
  return 0;
}

// Holds a chunk back until the process's budget covers it; a stop ends the wait (the next
// progress call then aborts the transfer).
void WaitForBudget(TransferSink& sink, std::size_t bytes) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = BandwidthLimit::Process().Reserve(bytes, start);
  for (Clock::time_point now = start; now < until; now = Clock::now()) {
    if (sink.stop && sink.stop->load()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kBudgetWaitSlice));
  }
  sink.pacing.waited += Clock::now() - start;
}

}  // namespace

namespace {

// Every body passes here: libcurl has already decoded any Content-Encoding, so the cap
// counts what would land on disk or in memory. A short count ends the transfer at once.
// (libcurl's own size limit is not used: it judges an error page by its length before its
// status, and a refused range by the whole length.)
size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto& sink = *static_cast<TransferSink*>(userdata);
  const size_t n = size * nmemb;
  if (sink.allowed >= 0 && static_cast<std::int64_t>(n) > sink.allowed - sink.received) {
    sink.capExceeded = true;
    return 0;
  }
  if (sink.pacing.active) {
    WaitForBudget(sink, n);
    if (sink.stop && sink.stop->load()) {
      sink.stoppedInWrite = true;
      return 0;
    }
  }
  if (sink.file) {
    if (std::fwrite(ptr, 1, n, sink.file) != n) {
      sink.writeFailed = true;
      sink.writeError = os::LastErrorCode();
      return 0;
    }
    if (sink.tap) {
      const TransferTap::Verdict verdict = sink.tap->Take(reinterpret_cast<const std::uint8_t*>(ptr), n);
      if (verdict == TransferTap::Verdict::Refuse) {
        sink.tapRefused = true;
        return 0;
      }
      if (verdict == TransferTap::Verdict::LocalError) {
        sink.writeFailed = true;
        sink.writeError = sink.tap->LocalErrorCode();
        return 0;
      }
    }
  } else if (sink.buffer) {
    sink.buffer->insert(sink.buffer->end(), reinterpret_cast<std::uint8_t*>(ptr),
                        reinterpret_cast<std::uint8_t*>(ptr) + n);
  } else {
    sink.text->append(ptr, n);
  }
  sink.received += static_cast<std::int64_t>(n);
  if (sink.pacing.active) {
    const Clock::time_point now = Clock::now();
    if (!sink.pacing.Check(now, sink.received)) return 0;                       // reported as 28
    if (!sink.floor.Check(sink.pacing.OwnTime(now), sink.received)) return 0;  // reported as 28
    if (sink.progress && *sink.progress) {
      curl_off_t expected = -1;
      curl_easy_getinfo(H(sink.handle), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      (*sink.progress)(static_cast<double>(sink.received), static_cast<double>(std::max<curl_off_t>(expected, 0)));
    }
  }
  return n;
}

TransferFailure ClassifyTransfer(CURLcode code, const TransferSink& sink, bool stopRequested) {
  if (code == CURLE_OK) return TransferFailure::None;
  if (sink.capExceeded) return TransferFailure::Integrity;
  if (sink.tapRefused) return TransferFailure::Extraction;
  if (sink.writeFailed) {
    return os::ClassifyDiskError(sink.writeError) == os::DiskErrorKind::DiskFull ? TransferFailure::DiskFull
                                                                                  : TransferFailure::LocalWrite;
  }
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return stopRequested ? TransferFailure::Stopped : TransferFailure::Network;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransferFailure::NameResolution;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferFailure::Timeout;
    case CURLE_HTTP_RETURNED_ERROR:
      return TransferFailure::HttpStatus;
    default:
      return TransferFailure::Network;
  }
}

// The cap that is left for a transfer that appends to `offset` bytes already there.
std::int64_t Allowance(std::int64_t maxBytes, std::int64_t offset) {
  return maxBytes > 0 ? std::max<std::int64_t>(0, maxBytes - offset) : -1;
}

const char* ErrorCodeLabel() { return os::IsWindows() ? " win32=" : " errno="; }

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(path), ec);
}

// The temporary file of a transfer, for appending. Below a write root it is opened
// without following a link (OpenTempFile), and whatever else stood under its name is gone
// afterwards. Elsewhere (the launcher's own downloads) it is opened as named: something
// that is not a regular file there is not resumed, and its open reports it.
os::OwnFile OpenTemp(const std::string& root, const std::string& relative, const std::string& path) {
  if (!root.empty()) {
    bool removed = false;
    os::OwnFile temp = OpenTempFile(root, relative, os::OwnFileMode::Append, removed);
    if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + path);
    return temp;
  }
  os::OwnFile temp;
  const auto fsTemp = os::ToFsPath(path);
  std::error_code ec;
  if (std::filesystem::is_regular_file(fsTemp, ec)) {
    const auto size = std::filesystem::file_size(fsTemp, ec);
    if (!ec) temp.size = static_cast<std::uint64_t>(size);
  }
  temp.file = std::fopen(path.c_str(), "ab");
  if (!temp.file) temp.error = os::LastErrorCode();
  return temp;
}

std::string ParentDir(const std::string& path) {
  return os::FromFsPath(os::ToFsPath(path).parent_path());
}

}  // namespace

CurlGlobalScope::CurlGlobalScope() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlGlobalScope::~CurlGlobalScope() {
  if (ok_) curl_global_cleanup();
}

Downloader::Downloader() : handle_(curl_easy_init()) {}

Downloader::~Downloader() {
  if (handle_) curl_easy_cleanup(H(handle_));
}

bool Downloader::EnsureHandle() {
  if (!handle_) handle_ = curl_easy_init();
  return handle_ != nullptr;
}

void Downloader::Prepare(const std::string& url, long connectTimeout, long lowSpeedLimit, long lowSpeedTime,
                         long timeout, TransferSink& sink, std::int64_t resumeOffset, void* progressContext) {
  CURL* h = H(handle_);
  // Reset, not recreate: the handle keeps its connection cache between transfers.
  curl_easy_reset(h);
  UseSystemTrust(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "GameLauncher/1.0");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // A few redirects, and only to the web: a loop ends quickly and nothing is fetched from
  // a file, FTP or other scheme a hostile server names.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeout);
  const std::int64_t rate = BandwidthLimit::Process().Rate();
  sink.stop = &stopRequested_;
  sink.handle = h;
  sink.progress = static_cast<ProgressContext*>(progressContext)->progress;
  sink.pacing = Pacing{};
  sink.pacing.start = Clock::now();  // the floor's clock too, paced or not
  if (rate > 0) {
    // Paced: the limits are checked on the transfer's own time (see Pacing), and chunks
    // stay small so that the budget is handed out in fine turns.
    sink.pacing.active = true;
    sink.pacing.lowSpeedLimit = lowSpeedLimit;
    sink.pacing.lowSpeedTime = lowSpeedTime;
    sink.pacing.timeout = timeout;
    lowSpeedLimit = 0;
    lowSpeedTime = 0;
    timeout = 0;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::int64_t>(rate / 8, 1024, 16384)));
  } else {
    // Larger pieces for the hash and inflate in the write path: fewer calls per byte.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kUnpacedBufferSize);
  }
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (resumeOffset > 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressHook);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, progressContext);
}

int Downloader::Perform(const TransferSink& sink) {
  CURL* h = H(handle_);
  CURLcode code = curl_easy_perform(h);
  // A paced transfer that its write callback ended reports as libcurl's own checks would.
  if (code != CURLE_OK && sink.stoppedInWrite) code = CURLE_ABORTED_BY_CALLBACK;
  const bool slowByUs = sink.pacing.timedOut || sink.floor.tripped;
  if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR) && slowByUs && !StopRequested()) {
    code = CURLE_OPERATION_TIMEDOUT;
    if (sink.floor.tripped) {
      LogLine("[WARN] transfer below average rate floor bytes=" + std::to_string(sink.received) +
              " minAverageRate=" + std::to_string(sink.floor.rate) +
              " minAverageTime=" + std::to_string(sink.floor.seconds));
    }
  }
  lastCurlCode_ = 0;
  lastHttpStatus_ = 0;
  lastBytes_ = 0;
  lastFailure_ = ClassifyTransfer(code, sink, StopRequested());
  lastWriteError_ = sink.writeFailed ? sink.writeError : 0;
  long status = 0;
  curl_off_t bytes = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  lastCurlCode_ = static_cast<std::int32_t>(code);
  lastHttpStatus_ = static_cast<std::int32_t>(status);
  lastBytes_ = static_cast<std::int64_t>(bytes);
  return code;
}

void Downloader::SetLocalFailure(int platformError) {
  lastFailure_ = os::ClassifyDiskError(platformError) == os::DiskErrorKind::DiskFull ? TransferFailure::DiskFull
                                                                                     : TransferFailure::LocalWrite;
  lastWriteError_ = platformError;
}

void Downloader::LogCapExceeded(const std::string& url, std::int64_t cap) const {
  LogLine("[ERROR] download exceeded size cap url=" + url + " maxBytes=" + std::to_string(cap));
}

std::string Downloader::TransferSummary() const {
  std::string summary = std::string("curl=") + curl_easy_strerror(static_cast<CURLcode>(lastCurlCode_)) +
                        " http=" + std::to_string(lastHttpStatus_) + " bytes=" + std::to_string(lastBytes_);
  char* ip = nullptr;
  if (curl_easy_getinfo(H(handle_), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    summary += " ip=";
    summary += ip;
  }
  return summary;
}

Downloader::Attempt Downloader::FileAttempt(const std::string& url, const std::string& targetPath,
                                            const std::string& tempPath, const ProgressCallback& progress,
                                            const TransferOptions& options, TransferTap* tap) {
  // Resume from whatever an earlier attempt left, measured on the opened file.
  const auto [root, relative] = SplitBelowRoot(writeRoot_, tempPath);
  lastLink_.clear();
  os::OwnFile temp = OpenTemp(root, relative, tempPath);
  if (!temp.file && temp.link.empty() && !temp.inTheWay) {
    ClearReadOnlyAlongPath(tempPath, writeRoot_);
    const std::string targetDir = ParentDir(targetPath);
    if (!targetDir.empty()) ClearReadOnlyAlongPath(targetDir, writeRoot_);
    temp = OpenTemp(root, relative, tempPath);
  }
  // More than the whole file may have can never become the file: start over.
  if (temp.file && options.maxBytes > 0 && static_cast<std::int64_t>(temp.size) > options.maxBytes) {
    LogLine("[WARN] temporary file exceeds size cap, starting over path=" + tempPath +
            " size=" + std::to_string(temp.size) + " maxBytes=" + std::to_string(options.maxBytes));
    std::fclose(temp.file);
    RemoveQuietly(tempPath);
    temp = OpenTemp(root, relative, tempPath);
  }
  if (!temp.file) {
    lastLink_ = temp.link;
    SetLocalFailure(temp.error);
    LogLine("[ERROR] failed to open temp file for download: " + tempPath);
    return Attempt::OpenFailed;
  }
  // Unbuffered: a failing write shows up on the chunk that caused it, not at the close.
  std::setvbuf(temp.file, nullptr, _IONBF, 0);
  if (tap) {
    TransferTap::Verdict verdict = tap->Resume(temp.file, temp.size);
    if (verdict == TransferTap::Verdict::Refuse) {
      // What an earlier attempt left cannot start the file: it starts over.
      LogLine("[WARN] temporary file cannot be resumed, starting over path=" + tempPath +
              " size=" + std::to_string(temp.size));
      std::fclose(temp.file);
      RemoveQuietly(tempPath);
      temp = OpenTemp(root, relative, tempPath);
      if (temp.file) {
        std::setvbuf(temp.file, nullptr, _IONBF, 0);
        verdict = tap->Resume(temp.file, temp.size);
      }
    }
    if (temp.file && verdict != TransferTap::Verdict::Accept) {
      std::fclose(temp.file);
      SetLocalFailure(tap->LocalErrorCode());
      LogLine("[ERROR] failed to resume temp file for download: " + tempPath);
      return Attempt::OpenFailed;
    }
  }
  if (!temp.file) {
    lastLink_ = temp.link;
    SetLocalFailure(temp.error);
    LogLine("[ERROR] failed to open temp file for download: " + tempPath);
    return Attempt::OpenFailed;
  }
  std::FILE* out = temp.file;
  const auto offset = static_cast<std::int64_t>(temp.size);

  TransferSink sink;
  sink.file = out;
  sink.tap = tap;
  sink.allowed = Allowance(options.maxBytes, offset);
  sink.floor.rate = options.minAverageRate;
  sink.floor.seconds = options.minAverageTime;
  ProgressContext ctx{this, &progress, &sink};
  Prepare(url, 8, options.lowSpeedLimit, options.lowSpeedTime, options.timeout, sink, offset, &ctx);
  Perform(sink);
  if (std::fclose(out) != 0 && lastFailure_ == TransferFailure::None) SetLocalFailure(os::LastErrorCode());

  // A server that cannot continue the partial file either ignores the range (libcurl
  // refuses with 33) or answers 416, which libcurl lets through as success for a resumed
  // request. Neither can ever succeed with this temporary file.
  if (offset > 0 && (lastCurlCode_ == CURLE_RANGE_ERROR || lastHttpStatus_ == 416)) return Attempt::RangeRejected;
  return Attempt::Transferred;
}

bool Downloader::DownloadFile(const std::string& url, const std::string& targetPath, const std::string& tempPath,
                              const ProgressCallback& progress, const TransferOptions& options,
                              FilePlacement placement, TransferTap* tap) {
  if (!EnsureHandle()) {
    lastFailure_ = TransferFailure::Network;
    return false;
  }
  LogLine("[INFO] DownloadFile url=" + url + " target=" + targetPath);
  const std::string temp = tempPath.empty() ? targetPath + ".tmp" : tempPath;

  const std::string targetDir = ParentDir(targetPath);
  if (!targetDir.empty() && !EnsureDirectory(targetDir)) {
    SetLocalFailure(0);
    LogLine("[ERROR] failed to create download directory: " + targetDir);
    return false;
  }
  const std::string tempDir = ParentDir(temp);
  if (!tempDir.empty() && !EnsureDirectory(tempDir)) {
    SetLocalFailure(0);
    LogLine("[ERROR] failed to create temp download directory: " + tempDir);
    return false;
  }

  Attempt attempt = FileAttempt(url, targetPath, temp, progress, options, tap);
  if (attempt == Attempt::RangeRejected) {
    LogLine("[WARN] server ignored resume range, restarting download url=" + url);
    RemoveQuietly(temp);
    attempt = FileAttempt(url, targetPath, temp, progress, options, tap);
  }
  if (attempt == Attempt::OpenFailed) return false;

  if (lastFailure_ == TransferFailure::None && attempt == Attempt::Transferred &&
      placement == FilePlacement::KeepInTemp) {
    LogLine("[INFO] download completed: " + temp);
    return true;
  }
  if (lastFailure_ == TransferFailure::None && attempt == Attempt::Transferred) {
    ClearReadOnlyAlongPath(targetPath);
    try {
      std::filesystem::rename(os::ToFsPath(temp), os::ToFsPath(targetPath));
    } catch (const std::filesystem::filesystem_error& e) {
      SetLocalFailure(e.code().value());
      LogLine(std::string("[ERROR] failed to rename downloaded file: ") + e.what());
      EchoToStderr(std::string("Failed to rename file: ") + e.what());
      return false;
    }
    LogLine("[INFO] download completed: " + targetPath);
    return true;
  }

  if (lastFailure_ == TransferFailure::Integrity) {
    // Nothing of an oversized body is kept: the next attempt starts from zero.
    LogCapExceeded(url, options.maxBytes);
    RemoveQuietly(temp);
  } else if (lastFailure_ == TransferFailure::Extraction) {
    // Neither is a body that cannot become the file (its reader said why).
    RemoveQuietly(temp);
  } else if (lastFailure_ == TransferFailure::LocalWrite || lastFailure_ == TransferFailure::DiskFull) {
    LogLine("[ERROR] failed to write temp file for download: " + temp + ErrorCodeLabel() +
            std::to_string(static_cast<unsigned>(lastWriteError_)));
  }
  if (lastCurlCode_ == CURLE_ABORTED_BY_CALLBACK && StopRequested()) {
    LogLine("[WARN] file download aborted by stop request url=" + url + " target=" + targetPath +
            " bytes=" + std::to_string(lastBytes_));
  }
  LogLine("[ERROR] download failed url=" + url + " " + TransferSummary());
  EchoToStderr(std::string("Curl error: ") + curl_easy_strerror(static_cast<CURLcode>(lastCurlCode_)));
  return false;
}

bool Downloader::DownloadFile(const std::string& url, const std::string& targetPath, const ProgressCallback& progress,
                              const TransferOptions& options) {
  return DownloadFile(url, targetPath, std::string(), progress, options);
}

bool Downloader::DownloadToMemory(const std::string& url, std::vector<std::uint8_t>& buffer,
                                  const ProgressCallback& progress, const TransferOptions& options) {
  if (!EnsureHandle()) {
    lastFailure_ = TransferFailure::Network;
    return false;
  }
  buffer.clear();
  LogLine("[INFO] DownloadToMemory url=" + url);
  TransferSink sink;
  sink.buffer = &buffer;
  sink.allowed = Allowance(options.maxBytes, 0);
  sink.floor.rate = options.minAverageRate;
  sink.floor.seconds = options.minAverageTime;
  ProgressContext ctx{this, &progress, &sink};
  Prepare(url, 8, options.lowSpeedLimit, options.lowSpeedTime, options.timeout, sink, 0, &ctx);
  if (Perform(sink) == CURLE_OK) return true;

  if (lastFailure_ == TransferFailure::Integrity) LogCapExceeded(url, options.maxBytes);
  if (lastCurlCode_ == CURLE_ABORTED_BY_CALLBACK && StopRequested()) {
    LogLine("[WARN] memory download aborted by stop request url=" + url + " bytes=" + std::to_string(lastBytes_));
  }
  LogLine("[ERROR] memory download failed url=" + url + " " + TransferSummary());
  return false;
}

std::string Downloader::DownloadString(const std::string& url, const StringTransferOptions& options) {
  if (!EnsureHandle()) {
    lastFailure_ = TransferFailure::Network;
    return {};
  }
  LogLine("[INFO] DownloadString url=" + url);
  std::string body;
  TransferSink sink;
  sink.text = &body;
  sink.allowed = Allowance(options.maxBytes, 0);
  ProgressContext ctx{this, nullptr, &sink};
  Prepare(url, options.connectTimeout, options.lowSpeedLimit, options.lowSpeedTime, options.timeout, sink, 0, &ctx);
  if (Perform(sink) == CURLE_OK) {
    LogLine("[INFO] DownloadString success bytes=" + std::to_string(body.size()));
    return body;
  }

  if (lastFailure_ == TransferFailure::Integrity) LogCapExceeded(url, options.maxBytes);
  if (lastCurlCode_ == CURLE_ABORTED_BY_CALLBACK && StopRequested()) {
    LogLine("[WARN] string download aborted by stop request url=" + url + " bytes=" + std::to_string(lastBytes_));
  }
  LogLine("[ERROR] string download failed url=" + url + " " + TransferSummary());
  return {};
}

void Downloader::RequestStop() {
  LogLine("[INFO] downloader stop requested");
  stopRequested_.exchange(true);
}

bool Downloader::ClearStopRequest() { return stopRequested_.exchange(false); }

bool Downloader::IsSlowTransferTimeout() const {
  return lastCurlCode_ == CURLE_OPERATION_TIMEDOUT && lastHttpStatus_ >= 200 && lastHttpStatus_ <= 299 &&
         lastBytes_ >= 1;
}

}  // namespace hv
