#include "net/downloader.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/log.h"
#include "platform/os.h"
#include "system/file_helpers.h"

namespace hv {

namespace {

CURL* H(void* handle) { return static_cast<CURL*>(handle); }

struct ProgressContext {
  Downloader* downloader;
  const ProgressCallback* progress;  // may be null or hold an empty function
};

int ProgressHook(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<ProgressContext*>(data);
  if (ctx->downloader->StopRequested()) return 1;  // libcurl ends the transfer with 42
  if (ctx->progress && *ctx->progress) {
    (*ctx->progress)(static_cast<double>(dlnow), static_cast<double>(dltotal));
  }
  return 0;
}

size_t FileSink(char* ptr, size_t size, size_t nmemb, void* userdata) {
  // The stream is not checked here: the callers verify every finished file.
  static_cast<std::ofstream*>(userdata)->write(ptr, static_cast<std::streamsize>(size * nmemb));
  return size * nmemb;
}

size_t BufferSink(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* buffer = static_cast<std::vector<std::uint8_t>*>(userdata);
  buffer->insert(buffer->end(), reinterpret_cast<std::uint8_t*>(ptr), reinterpret_cast<std::uint8_t*>(ptr) + size * nmemb);
  return size * nmemb;
}

size_t StringSink(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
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
                         long timeout, const Sink& sink, std::int64_t resumeOffset, void* progressContext) {
  CURL* h = H(handle_);
  // Reset, not recreate: the handle keeps its connection cache between transfers.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "GameLauncher/1.0");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink.write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink.data);
  if (resumeOffset > 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressHook);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, progressContext);
}

int Downloader::Perform() {
  CURL* h = H(handle_);
  const CURLcode code = curl_easy_perform(h);
  lastCurlCode_ = 0;
  lastHttpStatus_ = 0;
  lastBytes_ = 0;
  long status = 0;
  curl_off_t bytes = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  lastCurlCode_ = static_cast<std::int32_t>(code);
  lastHttpStatus_ = static_cast<std::int32_t>(status);
  lastBytes_ = static_cast<std::int64_t>(bytes);
  return code;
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
                                            const TransferOptions& options) {
  // Resume from whatever an earlier attempt left. Something that is not a regular file
  // there cannot be resumed; opening it below fails and reports it.
  const auto fsTemp = os::ToFsPath(tempPath);
  std::error_code ec;
  std::int64_t offset = 0;
  if (std::filesystem::is_regular_file(fsTemp, ec)) {
    const auto size = std::filesystem::file_size(fsTemp, ec);
    if (!ec) offset = static_cast<std::int64_t>(size);
  }

  std::ofstream out(fsTemp, std::ios::binary | std::ios::app);
  if (!out.is_open()) {
    ClearReadOnlyAlongPath(tempPath);
    const std::string targetDir = ParentDir(targetPath);
    if (!targetDir.empty()) ClearReadOnlyAlongPath(targetDir);
    out.clear();
    out.open(fsTemp, std::ios::binary | std::ios::app);
  }
  if (!out.is_open()) {
    LogLine("[ERROR] failed to open temp file for download: " + tempPath);
    return Attempt::OpenFailed;
  }

  ProgressContext ctx{this, &progress};
  Prepare(url, 8, options.lowSpeedLimit, options.lowSpeedTime, options.timeout, {FileSink, &out}, offset, &ctx);
  Perform();
  out.close();

  // A server that cannot continue the partial file either ignores the range (libcurl
  // refuses with 33) or answers 416, which libcurl lets through as success for a resumed
  // request. Neither can ever succeed with this temporary file.
  if (offset > 0 && (lastCurlCode_ == CURLE_RANGE_ERROR || lastHttpStatus_ == 416)) return Attempt::RangeRejected;
  return Attempt::Transferred;
}

bool Downloader::DownloadFile(const std::string& url, const std::string& targetPath, const std::string& tempPath,
                              const ProgressCallback& progress, const TransferOptions& options) {
  if (!EnsureHandle()) return false;
  LogLine("[INFO] DownloadFile url=" + url + " target=" + targetPath);
  const std::string temp = tempPath.empty() ? targetPath + ".tmp" : tempPath;

  const std::string targetDir = ParentDir(targetPath);
  if (!targetDir.empty() && !EnsureDirectory(targetDir)) {
    LogLine("[ERROR] failed to create download directory: " + targetDir);
    return false;
  }
  const std::string tempDir = ParentDir(temp);
  if (!tempDir.empty() && !EnsureDirectory(tempDir)) {
    LogLine("[ERROR] failed to create temp download directory: " + tempDir);
    return false;
  }

  Attempt attempt = FileAttempt(url, targetPath, temp, progress, options);
  if (attempt == Attempt::RangeRejected) {
    LogLine("[WARN] server ignored resume range, restarting download url=" + url);
    std::error_code ec;
    std::filesystem::remove(os::ToFsPath(temp), ec);
    attempt = FileAttempt(url, targetPath, temp, progress, options);
  }
  if (attempt == Attempt::OpenFailed) return false;

  if (lastCurlCode_ == CURLE_OK && attempt == Attempt::Transferred) {
    ClearReadOnlyAlongPath(targetPath);
    try {
      std::filesystem::rename(os::ToFsPath(temp), os::ToFsPath(targetPath));
    } catch (const std::filesystem::filesystem_error& e) {
      LogLine(std::string("[ERROR] failed to rename downloaded file: ") + e.what());
      std::cerr << "Failed to rename file: " << e.what() << std::endl;
      return false;
    }
    LogLine("[INFO] download completed: " + targetPath);
    return true;
  }

  if (lastCurlCode_ == CURLE_ABORTED_BY_CALLBACK && StopRequested()) {
    LogLine("[WARN] file download aborted by stop request url=" + url + " target=" + targetPath +
            " bytes=" + std::to_string(lastBytes_));
  }
  LogLine("[ERROR] download failed url=" + url + " " + TransferSummary());
  std::cerr << "Curl error: " << curl_easy_strerror(static_cast<CURLcode>(lastCurlCode_)) << std::endl;
  return false;
}

bool Downloader::DownloadFile(const std::string& url, const std::string& targetPath, const ProgressCallback& progress,
                              const TransferOptions& options) {
  return DownloadFile(url, targetPath, std::string(), progress, options);
}

bool Downloader::DownloadToMemory(const std::string& url, std::vector<std::uint8_t>& buffer,
                                  const ProgressCallback& progress, const TransferOptions& options) {
  if (!EnsureHandle()) return false;
  buffer.clear();
  LogLine("[INFO] DownloadToMemory url=" + url);
  ProgressContext ctx{this, &progress};
  Prepare(url, 8, options.lowSpeedLimit, options.lowSpeedTime, options.timeout, {BufferSink, &buffer}, 0, &ctx);
  if (Perform() == CURLE_OK) return true;

  if (lastCurlCode_ == CURLE_ABORTED_BY_CALLBACK && StopRequested()) {
    LogLine("[WARN] memory download aborted by stop request url=" + url + " bytes=" + std::to_string(lastBytes_));
  }
  LogLine("[ERROR] memory download failed url=" + url + " " + TransferSummary());
  return false;
}

std::string Downloader::DownloadString(const std::string& url, const StringTransferOptions& options) {
  if (!EnsureHandle()) return {};
  LogLine("[INFO] DownloadString url=" + url);
  std::string body;
  ProgressContext ctx{this, nullptr};
  Prepare(url, options.connectTimeout, options.lowSpeedLimit, options.lowSpeedTime, options.timeout,
          {StringSink, &body}, 0, &ctx);
  if (Perform() == CURLE_OK) {
    LogLine("[INFO] DownloadString success bytes=" + std::to_string(body.size()));
    return body;
  }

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
