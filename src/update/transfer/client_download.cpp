#include "update/transfer/client_download.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "net/mirrors.h"
#include "net/patch_layout.h"
#include "platform/file_identity.h"
#include "platform/os.h"
#include "system/file_helpers.h"
#include "system/hex.h"
#include "system/paths.h"
#include "telemetry/telemetry.h"
#include "update/transfer/chunked_fetch.h"
#include "update/error_keys.h"
#include "update/transfer/inflate.h"
#include "update/transfer/local_paths.h"

namespace hv {

TransferOptions TransferOptionsForAttempt(int attempt, bool slowMode) {
  TransferOptions o;
  if (slowMode) {
    o.lowSpeedLimit = 128;
    o.lowSpeedTime = std::min(60 * attempt + 60, 300);
  } else {
    o.lowSpeedLimit = 256;
    o.lowSpeedTime = std::min(20 * attempt + 40, 180);
  }
  o.timeout = 0;
  o.minAverageRate = kAverageRateFloor;
  o.minAverageTime = kAverageRateWindow;
  return o;
}

std::string ProductionBaseUrl(const std::string& base) {
  std::string rest = base;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.pop_back();
  if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, "/dev") == 0) return rest.substr(0, rest.size() - 4);
  const auto pos = rest.find("/dev/");
  if (pos != std::string::npos) return rest.substr(0, pos) + rest.substr(pos + 4);
  return "";
}

std::string MakeFileKey(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeHex(digest, 8);
}

std::string SanitizeReportUrl(const std::string& url) {
  std::string cut = url.substr(0, url.find_first_of("?#"));
  if (cut.size() < 9 || cut.size() > 512) return "";
  if (cut.rfind("https://", 0) != 0) return "";
  if (cut.find_first_of("\r\n\t \\") != std::string::npos) return "";
  const std::string authority = cut.substr(8, cut.find('/', 8) == std::string::npos ? std::string::npos
                                                                                      : cut.find('/', 8) - 8);
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  return cut;
}

std::string CompressedFormPath(const std::string& target, const std::string& manifestVersion) {
  return target + "." + manifestVersion + ".gz.tmp";
}

namespace {

const char* Bool(bool v) { return v ? "true" : "false"; }

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(path), ec);
}

// Gives the worker's slot back when the call ends, whichever way it ends.
struct SlotRelease {
  std::atomic<std::uint64_t>& slots;
  ~SlotRelease() { slots.fetch_sub(1); }
};

// A file is in flight from its start to its end; the largest one left is then shown.
struct InFlight {
  InFlight(ActiveFiles& files, RunReporter& reporter, const ManifestFile& f)
      : files(files), reporter(reporter), path(f.path) {
    files.Started(path, f.TransferSize());
    reporter.SetCurrentFile(files.Largest());
  }
  ~InFlight() {
    files.Ended(path);
    const std::string largest = files.Largest();
    if (!largest.empty()) reporter.SetCurrentFile(largest);
  }
  ActiveFiles& files;
  RunReporter& reporter;
  const std::string path;
};

// Hands the first `bytes` bytes of `file` to `take` in pieces, then leaves the stream at
// its end (a stream open for update is positioned before it is written again). False with
// `error` set on a read error (0 for a short file), or when `take` refuses a piece.
template <typename Take>
bool ReadPrefix(std::FILE* file, std::uint64_t bytes, Take&& take, int& error) {
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(bytes, 256 * 1024));
  for (std::uint64_t at = 0; at < bytes;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - at, buffer.size()));
    if (!ReadExactlyAt(file, at, buffer.data(), want, error) || !take(buffer.data(), want)) return false;
    at += want;
  }
  return std::fseek(file, 0, SEEK_END) == 0;
}

bool SameFile(const std::optional<os::FileIdentity>& a, const std::optional<os::FileIdentity>& b) {
  return a && b && a->volume == b->volume && a->fileNumber == b->fileNumber;
}

// The SHA-256 of a plain file, taken as its bytes reach the temporary file. A transfer
// that resumes the same file continues the digest; any other start reads what the file
// holds once.
class HashingTap : public TransferTap {
 public:
  Verdict Resume(std::FILE* temp, std::uint64_t offset) override {
    const std::optional<os::FileIdentity> file = os::ReadFileIdentity(temp);
    if (SameFile(file, file_) && seen_ == offset) return Verdict::Accept;
    file_ = file;
    hash_.Reset();
    seen_ = 0;
    const bool read = ReadPrefix(temp, offset, [this](const std::uint8_t* data, std::size_t size) {
      Take(data, size);
      return true;
    }, error_);
    return read ? Verdict::Accept : Verdict::LocalError;
  }
  Verdict Take(const std::uint8_t* data, std::size_t size) override {
    hash_.Update(data, size);
    seen_ += size;
    return Verdict::Accept;
  }
  int LocalErrorCode() const override { return error_; }

  // The file's digest; the tap starts over afterwards.
  std::string Finish() {
    seen_ = 0;
    return hash_.Finish();
  }
  std::uint64_t Seen() const { return seen_; }
  const std::optional<os::FileIdentity>& File() const { return file_; }

 private:
  Sha256Hasher hash_;
  std::uint64_t seen_ = 0;
  std::optional<os::FileIdentity> file_;
  int error_ = 0;
};

// A compressed form inflated as it arrives. A transfer that resumes the same form goes on
// where the inflate stands; any other start inflates the form's bytes on disk first, so
// what an earlier run received is not fetched again.
class InflatingTap : public TransferTap {
 public:
  InflatingTap(const std::string& target, std::uint64_t size, const std::string& root)
      : inflater_(target, size, root) {}

  Verdict Resume(std::FILE* temp, std::uint64_t offset) override {
    outputFailed_ = false;
    error_ = 0;
    const std::optional<os::FileIdentity> file = os::ReadFileIdentity(temp);
    if (inflater_.Begun() && SameFile(file, form_) && inflater_.Consumed() == offset) return Verdict::Accept;
    form_ = file;
    if (!inflater_.Begin()) {
      outputFailed_ = true;
      return Verdict::LocalError;
    }
    Verdict verdict = Verdict::Accept;
    const bool read = ReadPrefix(temp, offset, [&](const std::uint8_t* data, std::size_t size) {
      verdict = Take(data, size);
      return verdict == Verdict::Accept;
    }, error_);
    if (!read && verdict == Verdict::Accept) {
      inflater_.Abandon();
      return Verdict::LocalError;
    }
    return verdict;
  }
  Verdict Take(const std::uint8_t* data, std::size_t size) override {
    if (inflater_.Push(data, size)) return Verdict::Accept;
    if (inflater_.StreamDamaged()) return Verdict::Refuse;
    outputFailed_ = true;
    return Verdict::LocalError;
  }
  int LocalErrorCode() const override { return error_; }

  StreamInflater& Inflater() { return inflater_; }
  // The inflated output (not the form) failed in the transfer under way.
  bool OutputFailed() const { return outputFailed_; }

 private:
  StreamInflater inflater_;
  std::optional<os::FileIdentity> form_;
  int error_ = 0;
  bool outputFailed_ = false;
};

// One call of DownloadClientFile: the per-file state and the steps that use it.
class FileDownload {
 public:
  FileDownload(DownloadRunContext& run, const ManifestFile& f, Downloader& d)
      : run_(run),
        u_(run.reporter),
        plan_(run.plan),
        f_(f),
        d_(d),
        target_(LocalFilePath(run.installPath, f.path)),
        inflating_(target_, f.size, run.installPath) {}

  bool Execute();

 private:
  // Why the file ended before its attempts ran out: every mirror failed it the same way.
  enum class Verdict { None, ServerFilesMismatch, EveryMirrorTooSlow };

  void BuildUrls();
  // The mirrors of the next walk, by index in run_.mirrors: the file's own order, with the
  // mirrors that were too slow in this run moved last.
  std::vector<std::size_t> WalkOrder();
  // After a failed transfer from `mirror`: a slow cut-off is counted for the file and the run.
  void NoteTransferFailure(std::size_t mirror, const Downloader& d);
  // The transfer from `mirror` arrived but failed verification: the next attempt starts at
  // the mirror after it.
  void NoteWrongBytes(std::size_t mirror);
  bool EveryMirrorAtLeast(const std::vector<int>& counts, int n) const;
  Verdict Judge() const;
  void FailWithVerdict(Verdict verdict);
  std::string TransferTempPath() const;
  TransferTap& Tap();
  // A temporary file that already holds the whole transfer, read once through the tap.
  // Nullopt: there is none; false: it was there but could not be read.
  std::optional<bool> HaveCompleteTransfer(const std::string& temp);
  bool Transfer(const std::string& temp, const TransferOptions& options);
  // A delta update from the older copy and the chunk store. Nullopt: not possible for this
  // file (it falls back to the whole transfer, for the rest of the run); else whether the
  // attempt succeeded.
  std::optional<bool> TransferByChunks(const TransferOptions& options);
  // After the tap's output failed: its key, or the disk error for Fail to classify.
  void NoteTapFailure();
  // The inflate did not make the file: a damaged form is dropped and fetched again, a
  // disk that refused the inflated bytes ends the file.
  void InflateFailed(const std::string& form);
  // The transfer is complete: the file's size and digest (taken while it arrived) against
  // the manifest, then on to a placer.
  bool VerifyAndHandOff(const std::string& temp);
  // The verified file, open as `handle`, for a placer to move into place.
  void HandOff(const std::string& candidate, std::FILE* handle, const std::string& form, const std::string& digest);
  // Nothing below the install folder is written through a link: a link in the way is not
  // the launcher's, whatever it points at. Sets the key and logs.
  void RefuseLink(const std::string& link);
  bool Attempt(const TransferOptions& options);
  // A local write failed: the file ends at once, since another attempt would meet the same
  // disk. writeError_ holds its errno (-1 when it gave none) when the key is still to be
  // chosen.
  bool WriteFailed() const { return writeError_ != 0 || localFailure_; }
  void Progress(double received, double expected);
  void Account(std::int64_t delta, double fraction);
  // The current attempt's bytes leave the run's progress (the attempt failed or the file
  // is done and counted as finished).
  void DropAttemptBytes();
  // This file counts `bytes` toward the run's whole from now on (its transfer size, or
  // what its delta build fetches), and the whole shown follows.
  void CountAs(std::uint64_t bytes);
  void RecordTransferFailure(const std::string& url, bool allowSkip404, Downloader& d);
  void RecordDownloadIssue(const std::string& kind, const std::string& url, std::int32_t curl,
                           std::int32_t status, std::int64_t bytes);
  void ReportDownloadIssue(const std::string& outcome, int attempts);
  void LowerParallelism();
  bool Fail(int attemptReached);
  bool Stopping() const { return u_.StopRequested() || run_.abort.load(); }

  DownloadRunContext& run_;
  RunReporter& u_;
  const UpdatePlan& plan_;
  const ManifestFile& f_;
  Downloader& d_;
  const std::string target_;
  HashingTap hashing_;        // plain files
  InflatingTap inflating_;    // compressed forms
  std::vector<std::string> urls_;      // by mirror, in run_.mirrors' order
  std::vector<std::string> fallback_;
  std::vector<std::size_t> fallbackMirror_;  // the mirror each fallback URL belongs to
  std::vector<std::size_t> order_;           // the file's walk order (mirror indices)
  std::optional<std::size_t> deliveredBy_;   // the mirror whose transfer this attempt checks
  std::vector<int> wrongBytes_;              // by mirror: deliveries that failed verification
  std::vector<int> slowCutOffs_;             // by mirror: transfers cut off as too slow
  int slowCutOffsTotal_ = 0;
  std::string lastUrl_;
  double reportedBytes_ = 0;
  bool saw404_ = false;
  bool slowMode_ = false;
  std::vector<DownloadIssue> issues_;
  std::int32_t failureCount_ = 0;
  bool issueRecorded_ = false;
  int writeError_ = 0;
  bool localFailure_ = false;
  bool wholeFileOnly_ = false;  // the chunked road failed once: the whole file from then on
  std::uint64_t counted_ = f_.TransferSize();  // what the file counts toward the run's whole
  ProgressCallback progress_;
};

void FileDownload::BuildUrls() {
  const std::string remote = f_.ServerPath();
  for (const auto& base : run_.mirrors) {
    urls_.push_back(ClientFileUrl(base, plan_.clientId, remote, f_.IsCompressed(), plan_.manifestVersion));
    const std::string production = ProductionBaseUrl(base);
    if (!production.empty()) {
      fallback_.push_back(ClientFileUrl(production, plan_.clientId, remote, f_.IsCompressed(), plan_.manifestVersion));
      fallbackMirror_.push_back(urls_.size() - 1);
    }
  }
  for (std::size_t m = 0; m < urls_.size(); ++m) order_.push_back(m);
  wrongBytes_.assign(urls_.size(), 0);
  slowCutOffs_.assign(urls_.size(), 0);
}

std::vector<std::size_t> FileDownload::WalkOrder() {
  std::stable_partition(order_.begin(), order_.end(), [this](std::size_t m) {
    return m >= run_.slowMirrors.size() || !run_.slowMirrors[m].load();
  });
  return order_;
}

void FileDownload::NoteTransferFailure(std::size_t mirror, const Downloader& d) {
  // Cut off by a low-speed limit or the average-rate floor after the server answered: the
  // mirror is reachable, only too slow (a stop request is no verdict on it).
  const bool slow = d.LastCurlCode() == 28 && d.LastHttpStatus() >= 200 && d.LastHttpStatus() <= 299;
  if (!slow || Stopping() || mirror >= slowCutOffs_.size()) return;
  ++slowCutOffs_[mirror];
  ++slowCutOffsTotal_;
  if (mirror < run_.slowMirrors.size() && !run_.slowMirrors[mirror].exchange(true)) {
    LogLine("[WARN] mirror too slow, later files try it last client=" + plan_.clientId +
            " baseUrl=" + run_.mirrors[mirror]);
  }
}

void FileDownload::NoteWrongBytes(std::size_t mirror) {
  if (mirror >= wrongBytes_.size()) return;
  ++wrongBytes_[mirror];
  const auto at = std::find(order_.begin(), order_.end(), mirror);
  if (at != order_.end()) std::rotate(order_.begin(), at + 1, order_.end());
  LogLine("[WARN] mirror served bytes that failed verification client=" + plan_.clientId + " file=" + f_.path +
          " url=" + urls_[mirror] + " failures=" + std::to_string(wrongBytes_[mirror]) +
          " nextUrl=" + urls_[order_.front()]);
}

bool FileDownload::EveryMirrorAtLeast(const std::vector<int>& counts, int n) const {
  return !counts.empty() && std::all_of(counts.begin(), counts.end(), [n](int c) { return c >= n; });
}

FileDownload::Verdict FileDownload::Judge() const {
  if (EveryMirrorAtLeast(wrongBytes_, kWrongBytesPerMirror)) return Verdict::ServerFilesMismatch;
  if (EveryMirrorAtLeast(slowCutOffs_, kSlowCutOffsPerMirror) || slowCutOffsTotal_ >= kMaxSlowCutOffsPerFile) {
    return Verdict::EveryMirrorTooSlow;
  }
  return Verdict::None;
}

void FileDownload::Account(std::int64_t delta, double fraction) {
  if (delta > 0) run_.bytesDone.fetch_add(delta);
  u_.SetFileProgress(fraction);
  // Progress counts what is on its way to being installed; bytes of failed attempts count
  // for the rate only, so progress never runs past the whole.
  const std::int64_t useful = run_.finishedBytes.load() + run_.inFlightBytes.load();
  const std::int64_t total = run_.TotalBytes();
  if (total != 0) {
    u_.SetOverallProgress(std::min(1.0, static_cast<double>(useful) / static_cast<double>(total)));
  }
  const double rate = run_.rate.Add(std::chrono::steady_clock::now(), run_.bytesDone.load());
  if (rate >= 0) {
    u_.SetBytesPerSecond(rate);
    u_.SetSecondsLeft(SecondsLeft(total - useful, rate));
  }
  // Workers start and end files in any order; every report puts the largest one in view.
  const std::string largest = run_.activeFiles.Largest();
  if (!largest.empty()) u_.SetCurrentFile(largest);
}

void FileDownload::DropAttemptBytes() {
  run_.inFlightBytes.fetch_sub(static_cast<std::int64_t>(reportedBytes_));
  reportedBytes_ = 0;
}

void FileDownload::CountAs(std::uint64_t bytes) {
  if (bytes == counted_) return;
  run_.savedBytes.fetch_add(static_cast<std::int64_t>(counted_) - static_cast<std::int64_t>(bytes));
  counted_ = bytes;
  u_.SetRunTotalBytes(run_.TotalBytes());
}

void FileDownload::Progress(double received, double expected) {
  auto delta = static_cast<std::int64_t>(received - reportedBytes_);
  if (delta < 1) {
    delta = 0;
  } else {
    reportedBytes_ = received;
    run_.inFlightBytes.fetch_add(delta);
  }
  Account(delta, expected > 0 ? received / expected : 0.0);
}

void FileDownload::RecordDownloadIssue(const std::string& kind, const std::string& url, std::int32_t curl,
                                       std::int32_t status, std::int64_t bytes) {
  if (u_.StopRequested()) return;
  DownloadIssue issue;
  issue.file_key = MakeFileKey(f_.path);
  issue.failure_kind = kind;
  issue.url = SanitizeReportUrl(url);
  issue.curl_code = curl;
  issue.http_status = status;
  issue.download_bytes = std::clamp<std::int64_t>(bytes, 0, 1000000000000LL);
  ++failureCount_;
  auto same = std::find_if(issues_.begin(), issues_.end(), [&](const DownloadIssue& e) {
    return e.url == issue.url && e.failure_kind == issue.failure_kind && e.curl_code == issue.curl_code &&
           e.http_status == issue.http_status;
  });
  if (same != issues_.end()) {
    ++same->occurrences;
    same->download_bytes = issue.download_bytes;
  } else {
    issue.occurrences = 1;
    issues_.push_back(issue);
  }
  issueRecorded_ = true;
}

void FileDownload::RecordTransferFailure(const std::string& url, bool allowSkip404, Downloader& d) {
  if (u_.StopRequested() || d.StopRequested()) return;
  // A 404 on a development tree is retried on the production tree; that retry reports.
  if (allowSkip404 && d.LastHttpStatus() == 404 && !fallback_.empty()) return;
  const std::int32_t status = std::clamp<std::int32_t>(d.LastHttpStatus(), 0, 599);
  std::string kind = TransferFailureKind(d.LastFailure());
  if (kind.empty()) kind = "network";
  RecordDownloadIssue(kind, url, d.LastCurlCode(), status, d.LastBytes());
}

void FileDownload::ReportDownloadIssue(const std::string& outcome, int attempts) {
  if (u_.StopRequested() || failureCount_ < 5 || issues_.empty()) return;
  auto picked = issues_.begin();
  for (auto it = issues_.begin(); it != issues_.end(); ++it) {
    if (it->occurrences > picked->occurrences) picked = it;
  }
  DownloadIssue issue = *picked;
  issue.outcome = outcome;
  issue.attempts = attempts;
  issue.total_failures = failureCount_;
  if (run_.issueEventsSent.fetch_add(1) < 5) TrackEvent("download_issue", plan_.clientId, "download", "", issue);
}

std::string FileDownload::TransferTempPath() const {
  return f_.IsCompressed() ? CompressedFormPath(target_, plan_.manifestVersion)
                           : PlainTempPath(target_, plan_.manifestVersion);
}

TransferTap& FileDownload::Tap() {
  if (f_.IsCompressed()) return inflating_;
  return hashing_;
}

// A temporary file that already holds the whole transfer (a run that ended between the
// transfer and the move) is checked instead of being fetched again. Only the engine's own
// file counts: a link or a hard-linked file under the name is removed.
std::optional<bool> FileDownload::HaveCompleteTransfer(const std::string& temp) {
  const auto [root, relative] = SplitBelowRoot(run_.installPath, temp);
  bool removed = false;
  const os::OwnFile opened = OpenTempFile(root, relative, os::OwnFileMode::Read, removed);
  if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + NormalisedPath(temp));
  if (!opened.file) return std::nullopt;
  if (opened.size != f_.TransferSize()) {
    std::fclose(opened.file);
    return std::nullopt;
  }
  LogLine("[INFO] complete temporary file found, verifying client=" + plan_.clientId + " file=" + f_.path +
          " path=" + NormalisedPath(temp));
  const TransferTap::Verdict verdict = Tap().Resume(opened.file, opened.size);
  std::fclose(opened.file);
  if (verdict == TransferTap::Verdict::Accept) return true;
  if (verdict == TransferTap::Verdict::Refuse) {
    InflateFailed(temp);
  } else {
    NoteTapFailure();
  }
  return false;
}

// Walks the mirrors (then the production tree after a 404 on a development tree) into the
// resumable temporary file; the target is not touched.
bool FileDownload::Transfer(const std::string& temp, const TransferOptions& options) {
  const bool compressed = f_.IsCompressed();
  std::vector<std::size_t> mirrors = WalkOrder();
  MirrorFileWalk walk;
  for (std::size_t m : mirrors) walk.urls.push_back(urls_[m]);
  walk.targetPath = target_;
  walk.tempPath = temp;
  walk.placement = FilePlacement::KeepInTemp;
  walk.progress = progress_;
  walk.options = options;
  walk.labels = compressed ? kCompressedFormWalk : kFileWalk;
  walk.stop = &u_.StopFlag();
  walk.tap = &Tap();
  // `mirrors` maps the walk's URLs to mirror indices (they differ on the production trees).
  walk.onFailure = [this, &mirrors](std::size_t k, const std::string& url, Downloader& d) {
    RecordTransferFailure(url, true, d);
    NoteTransferFailure(mirrors[k], d);
    // A form that does not inflate ends the attempt, as one that arrived whole and then
    // failed would: the next attempt starts at the next mirror.
    if (d.LastFailure() == TransferFailure::Extraction) deliveredBy_ = mirrors[k];
  };
  // A form that does not inflate, or a disk that refused the bytes, ends the walk: the
  // next mirror would meet the same file or the same disk.
  walk.proceed = [this] {
    const TransferFailure failure = d_.LastFailure();
    return Judge() != Verdict::EveryMirrorTooSlow && failure != TransferFailure::Extraction &&
           failure != TransferFailure::LocalWrite && failure != TransferFailure::DiskFull;
  };
  MirrorFileResult result = DownloadFileFromMirrors(d_, walk);
  lastUrl_ = result.usedUrl;
  saw404_ = result.notFound;
  if (result.ok) deliveredBy_ = mirrors[result.usedIndex];
  if (result.ok || !saw404_ || fallback_.empty() || Stopping() || WriteFailed() ||
      d_.LastFailure() == TransferFailure::Extraction) {
    return result.ok;
  }
  if (Judge() == Verdict::EveryMirrorTooSlow) return false;

  // The production trees, in the order of the walk before.
  std::vector<std::size_t> production;
  walk.urls.clear();
  for (std::size_t m : mirrors) {
    for (std::size_t j = 0; j < fallback_.size(); ++j) {
      if (fallbackMirror_[j] != m) continue;
      walk.urls.push_back(fallback_[j]);
      production.push_back(m);
    }
  }
  mirrors = production;
  LogLine("[INFO] retrying dev payload from production path after HTTP 404 client=" + plan_.clientId +
          " file=" + f_.path + " fallbackUrl=" + walk.urls.front());
  walk.labels = compressed ? kProductionFormWalk : kFileWalk;
  walk.onFailure = [this, &mirrors](std::size_t k, const std::string& url, Downloader& d) {
    RecordTransferFailure(url, false, d);
    NoteTransferFailure(mirrors[k], d);
    if (d.LastFailure() == TransferFailure::Extraction) deliveredBy_ = mirrors[k];
  };
  result = DownloadFileFromMirrors(d_, walk);
  if (!result.usedUrl.empty()) lastUrl_ = result.usedUrl;
  if (result.ok) deliveredBy_ = mirrors[result.usedIndex];
  return result.ok;
}

void FileDownload::NoteTapFailure() {
  if (!f_.IsCompressed()) {
    writeError_ = hashing_.LocalErrorCode() == 0 ? -1 : hashing_.LocalErrorCode();
    return;
  }
  const InflateResult& inflated = inflating_.Inflater().Result();
  if (!inflated.link.empty()) {
    // The folder became a link: nothing more is done through it.
    RefuseLink(inflated.link);
    localFailure_ = true;
    return;
  }
  RecordDownloadIssue("extract", lastUrl_, 0, 0, 0);
  LogLine("[ERROR] extraction failure classified client=" + plan_.clientId + " file=" + f_.path +
          " errorKey=" + inflated.errorKey);
  u_.SetErrorKey(inflated.errorKey.empty() ? "error_disk_write_failed" : inflated.errorKey);
  localFailure_ = true;
}

void FileDownload::InflateFailed(const std::string& form) {
  if (!inflating_.Inflater().StreamDamaged()) {
    NoteTapFailure();
    return;
  }
  // A damaged form is fetched again (from the next mirror), so its key is no verdict yet.
  RemoveQuietly(form);
  RecordDownloadIssue("extract", lastUrl_, 0, 0, 0);
  LogLine("[ERROR] extraction failure classified client=" + plan_.clientId + " file=" + f_.path +
          " errorKey=error_download_failed");
}

void FileDownload::RefuseLink(const std::string& link) {
  u_.SetErrorKey("error_folder_not_writable");
  LogLine("[ERROR] refusing to write through symbolic link client=" + plan_.clientId + " file=" + f_.path +
          " link=" + NormalisedPath(link));
}

// The candidate (the downloaded or inflated temporary file) replaces the target only once
// its size and SHA-256 match the manifest; until then the old file stays. The digest was
// taken from the bytes as they were written, so nothing is read back. The file moved is
// the one those bytes went into: the inflated file stays open from its first byte to its
// move, and a plain file is opened again without following a link and must be the same
// file the transfer wrote. The move goes through folder handles that do not follow links
// either, so neither a link planted under the name nor a folder swapped for a link
// meanwhile can send it elsewhere.
bool FileDownload::VerifyAndHandOff(const std::string& temp) {
  const bool compressed = f_.IsCompressed();
  StreamInflater& inflater = inflating_.Inflater();
  if (compressed && !inflater.Finish()) {
    InflateFailed(temp);
    return false;
  }
  const std::string candidate = compressed ? inflater.TempPath() : temp;
  const std::uint64_t localSize = compressed ? inflater.Produced() : hashing_.Seen();
  const std::string digest = compressed ? inflater.Digest() : hashing_.Finish();
  std::FILE* handle = nullptr;
  if (compressed) {
    handle = inflater.TakeOutput();
  } else {
    const auto [root, relative] = SplitBelowRoot(run_.installPath, candidate);
    bool removed = false;
    os::OwnFile opened = OpenTempFile(root, relative, os::OwnFileMode::Read, removed);
    if (removed) LogLine("[WARN] removed what stood under the temporary name path=" + NormalisedPath(candidate));
    if (!opened.link.empty()) {
      RefuseLink(opened.link);
      localFailure_ = true;
      return false;
    }
    handle = opened.file;
    // Another file under the temporary name is not what the transfer wrote.
    if (handle && !SameFile(os::ReadFileIdentity(handle), hashing_.File())) {
      std::fclose(handle);
      handle = nullptr;
    }
  }
  if (!handle || localSize != f_.size || digest != f_.sha256) {
    if (handle) std::fclose(handle);
    LogLine("[ERROR] downloaded file verification failed client=" + plan_.clientId + " file=" + f_.path +
            " localSize=" + std::to_string(handle ? localSize : 0) + " manifestSize=" + std::to_string(f_.size) +
            " localSha256=" + (handle && !digest.empty() ? digest : std::string("not-computed")) +
            " manifestSha256=" + f_.sha256.Hex());
    RemoveQuietly(candidate);
    // The form that inflated into the wrong bytes is as wrong as they are.
    if (compressed) RemoveQuietly(temp);
    RecordDownloadIssue("integrity", lastUrl_, 0, 0, 0);
    return false;
  }
  HandOff(candidate, handle, compressed ? temp : std::string(), digest);
  return true;
}

void FileDownload::HandOff(const std::string& candidate, std::FILE* handle, const std::string& form,
                           const std::string& digest) {
  VerifiedFile verified;
  verified.file = &f_;
  verified.target = target_;
  verified.candidate = candidate;
  verified.form = form;
  verified.digest = digest;
  verified.handle = handle;
  verified.transferred = counted_;
  run_.placer(std::move(verified));
}

// One attempt: transfer (unless a complete transfer is already there) through the tap that
// hashes or inflates it, verify, hand off. A transfer that arrives and then fails
// verification (a form that does not inflate, or bytes of the wrong size or digest) counts
// against the mirror that sent it.
bool FileDownload::Attempt(const TransferOptions& options) {
  deliveredBy_.reset();
  if (const std::optional<bool> built = TransferByChunks(options)) return *built;
  const std::string temp = TransferTempPath();
  const std::optional<bool> complete = HaveCompleteTransfer(temp);
  if (complete == false) return false;
  if (!complete && !Transfer(temp, options)) {
    const TransferFailure failure = d_.LastFailure();
    if (failure == TransferFailure::Extraction) {
      InflateFailed(temp);
    } else if (f_.IsCompressed() && inflating_.OutputFailed()) {
      // The inflated output failed, not the transfer's own file. What the form holds is
      // kept for the next run; a form that never received a byte is not.
      NoteTapFailure();
      std::error_code ec;
      if (std::filesystem::file_size(os::ToFsPath(temp), ec) == 0 && !ec) RemoveQuietly(temp);
    } else if (failure == TransferFailure::LocalWrite || failure == TransferFailure::DiskFull) {
      // A local write failure ends the file: another attempt would meet the same disk.
      writeError_ = d_.LastWriteError() == 0 ? -1 : d_.LastWriteError();
    }
    if (deliveredBy_ && !WriteFailed()) NoteWrongBytes(*deliveredBy_);
    return false;
  }
  const bool ok = VerifyAndHandOff(temp);
  // No verdict on a mirror when the disk failed, or when the candidate was left by an
  // earlier run rather than fetched now.
  if (!ok && deliveredBy_ && !WriteFailed()) NoteWrongBytes(*deliveredBy_);
  return ok;
}

std::optional<bool> FileDownload::TransferByChunks(const TransferOptions& options) {
  // Only an older copy makes pieces worth fetching one by one; without one the whole
  // (possibly compressed) file is the smaller download.
  std::error_code ec;
  if (wholeFileOnly_ || !f_.HasChunkList() || !std::filesystem::is_regular_file(os::ToFsPath(target_), ec)) {
    return std::nullopt;
  }
  ChunkedFetchRequest request;
  request.root = run_.installPath;
  request.target = target_;
  // A plain file is built where its whole transfer would resume: what the build wrote is a
  // prefix of the new file, which that transfer can go on from.
  request.temp = PlainTempPath(target_, plan_.manifestVersion);
  request.clientId = plan_.clientId;
  request.file = &f_;
  const std::vector<std::size_t> walk = WalkOrder();
  for (std::size_t m : walk) request.mirrors.push_back(run_.mirrors[m]);
  // A piece cut off as too slow marks its mirror for the run's later files, as a whole
  // transfer does.
  request.mirrorFailed = [this, &walk](std::size_t at, const Downloader& d) { NoteTransferFailure(walk[at], d); };
  request.options = options;
  request.stop = &u_.StopFlag();
  request.memory = &run_.deltaMemory;
  request.newDownloader = [this] {
    auto d = std::make_shared<Downloader>();
    u_.RegisterDownloader(d);
    return d;
  };
  request.releaseDownloader = [this](const std::shared_ptr<Downloader>& d) { u_.UnregisterDownloader(d); };
  request.progress = [this](std::int64_t fetched) {
    Progress(static_cast<double>(fetched), static_cast<double>(counted_));
  };
  request.planned = [this](std::uint64_t toFetch) { CountAs(toFetch); };
  ChunkedFetchResult built = FetchByChunks(d_, request);
  using Outcome = ChunkedFetchResult::Outcome;
  // Whatever follows a build that did not finish is a whole transfer.
  if (built.outcome != Outcome::Built) CountAs(f_.TransferSize());
  if (built.outcome == Outcome::Stopped) return false;
  if (built.outcome == Outcome::LocalFailure) {
    if (!built.link.empty()) {
      RefuseLink(built.link);
      localFailure_ = true;
    } else {
      writeError_ = built.error == 0 ? -1 : built.error;
    }
    return false;
  }
  if (built.outcome == Outcome::Unavailable) {
    wholeFileOnly_ = true;
    LogLine("[WARN] chunked transfer unavailable, fetching the whole file client=" + plan_.clientId +
            " file=" + f_.path + " reason=" + built.why);
    // The compressed road does not use the plain temporary name: nothing is left there.
    if (f_.IsCompressed()) RemoveQuietly(request.temp);
    return std::nullopt;
  }
  // Built: the file's size and SHA-256 are the entry's (the build checks its own digest).
  HandOff(request.temp, built.handle, std::string(), built.digest);
  return true;
}

void FileDownload::LowerParallelism() {
  const std::uint64_t previous = run_.failedAttempts.fetch_add(1);
  // The limit only ever goes down; a lost race means another worker lowered it already.
  auto lowerTo = [&](std::uint64_t limit) {
    std::uint64_t current = run_.parallelLimit.load();
    while (limit < current) {
      if (run_.parallelLimit.compare_exchange_weak(current, limit)) return true;
    }
    return false;
  };
  if (previous == 0) {
    if (lowerTo(run_.firstErrorParallel)) {
      LogLine("[WARN] reducing parallel downloads after first error client=" + plan_.clientId + " file=" + f_.path +
              " failedAttempts=1 parallel=" + std::to_string(run_.firstErrorParallel));
    }
  } else if (lowerTo(run_.repeatedErrorParallel)) {
    LogLine("[WARN] reducing parallel downloads after repeated errors client=" + plan_.clientId + " file=" + f_.path +
            " failedAttempts=" + std::to_string(previous + 1) +
            " parallel=" + std::to_string(run_.repeatedErrorParallel));
  }
}

// Every mirror failed the file the same way: the key says so instead of the last transfer's.
void FileDownload::FailWithVerdict(Verdict verdict) {
  const bool mismatch = verdict == Verdict::ServerFilesMismatch;
  const std::string key = mismatch ? "error_server_files_mismatch" : "error_download_timeout";
  if (mismatch) {
    LogLine("[ERROR] every mirror served bytes that do not match the manifest client=" + plan_.clientId +
            " file=" + f_.path + " mirrors=" + std::to_string(urls_.size()) +
            " failuresPerMirror=" + std::to_string(kWrongBytesPerMirror) + " errorKey=" + key);
  } else {
    LogLine("[ERROR] every mirror too slow for client file client=" + plan_.clientId + " file=" + f_.path +
            " mirrors=" + std::to_string(urls_.size()) + " slowCutOffs=" + std::to_string(slowCutOffsTotal_) +
            " errorKey=" + key);
  }
  const std::string kept = u_.SetFirstErrorKey(key);
  if (!kept.empty()) {
    LogLine("[ERROR] preserving classified extraction/write error client=" + plan_.clientId + " file=" + f_.path +
            " errorKey=" + kept);
  }
}

bool FileDownload::Fail(int attemptReached) {
  // A transfer the player's stop cut off failed nothing: no key, no error status.
  if (u_.StopRequested()) {
    LogLine("[INFO] download stopped client=" + plan_.clientId + " file=" + f_.path);
    run_.abort.store(true);
    return false;
  }
  // The transfer met a folder that had become a link before it opened its temporary file.
  if (!d_.LastLink().empty() && u_.ErrorKey().empty()) RefuseLink(d_.LastLink());
  if (!issueRecorded_) {
    RecordDownloadIssue("disk", lastUrl_.empty() ? (urls_.empty() ? std::string() : urls_.front()) : lastUrl_, 0, 0,
                        0);
  }
  std::string kept = u_.ErrorKey();
  const Verdict verdict = Judge();
  if (verdict != Verdict::None) {
    FailWithVerdict(verdict);
  } else if (!kept.empty()) {
    LogLine("[ERROR] preserving classified extraction/write error client=" + plan_.clientId + " file=" + f_.path +
            " errorKey=" + kept);
  } else {
    std::string key = WriteAccessErrorKey(target_);
    const bool fromTransfer = key.empty() && writeError_ == 0;
    if (key.empty()) {
      // A file whose last transfer went through but did not verify failed its integrity.
      TransferFailure failure = writeError_ != 0 ? TransferFailure::LocalWrite : d_.LastFailure();
      if (failure == TransferFailure::None) failure = TransferFailure::Integrity;
      key = TransferFailureErrorKey(failure, d_.LastCurlCode(), writeError_);
      if (!fromTransfer) {
        LogLine("[ERROR] write failure classified client=" + plan_.clientId + " file=" + f_.path +
                (os::IsWindows() ? " win32=" : " errno=") + std::to_string(static_cast<unsigned>(writeError_)) +
                " errorKey=" + key);
      }
    }
    // Several workers can fail at once; the first key to land is the one the user sees.
    kept = u_.SetFirstErrorKey(key);
    if (!kept.empty()) {
      LogLine("[ERROR] preserving classified extraction/write error client=" + plan_.clientId + " file=" + f_.path +
              " errorKey=" + kept);
    } else if (fromTransfer) {
      LogLine("[ERROR] download failure classified client=" + plan_.clientId + " file=" + f_.path +
              " curlCode=" + std::to_string(d_.LastCurlCode()) + " responseCode=" +
              std::to_string(d_.LastHttpStatus()) + " bytes=" + std::to_string(d_.LastBytes()) +
              " errorKey=" + key);
    }
  }
  run_.abort.store(true);
  u_.SetStatus(UpdaterStatus::STATUS_ERROR);
  LogLine("[ERROR] failed to download client file=" + f_.path);
  ReportDownloadIssue("failed", attemptReached);
  return false;
}

bool FileDownload::Execute() {
  SlotRelease release{run_.activeSlots};
  InFlight inFlight(run_.activeFiles, u_, f_);

  // The transfer's temporary files lie below the install folder; the folder chain is
  // checked again whenever one is opened or moved.
  d_.SetWriteRoot(run_.installPath);
  const std::string link = LinkBelow(run_.installPath, f_.path);
  if (!link.empty()) {
    RefuseLink(link);
    run_.abort.store(true);
    u_.SetStatus(UpdaterStatus::STATUS_ERROR);
    return false;
  }

  // The target's folder; a path that would leave the install folder is refused the same way.
  const std::string parent = os::FromFsPath(os::ToFsPath(target_).parent_path());
  if (!SafeRelativePath(f_.path) || (!parent.empty() && !EnsureDirectory(parent, run_.installPath))) {
    std::string key = WriteAccessErrorKey(parent);
    if (key.empty()) key = "error_folder_not_writable";
    u_.SetErrorKey(key);
    run_.abort.store(true);
    u_.SetStatus(UpdaterStatus::STATUS_ERROR);
    LogLine("[ERROR] failed to create directory client=" + plan_.clientId + " path=" + parent);
    return false;
  }

  const std::string remote = f_.ServerPath();
  const std::uint64_t transferSize = f_.TransferSize();
  LogLine("[INFO] downloading client file=" + f_.path + " compressed=" + Bool(f_.IsCompressed()) +
          " manifestSize=" + std::to_string(f_.size) + " transferSize=" + std::to_string(transferSize) +
          " remotePath=" + remote + " manifestVersion=" + plan_.manifestVersion);
  BuildUrls();
  LogLine("[INFO] download mirror set client=" + plan_.clientId + " file=" + f_.path +
          " mirrorCount=" + std::to_string(urls_.size()) + " primaryUrl=" + (urls_.empty() ? "" : urls_.front()));

  progress_ = [this](double received, double expected) { Progress(received, expected); };

  const int maxAttempts = run_.maxAttempts;
  int attempt = 0;
  bool succeeded = false;
  for (int a = 1; a <= maxAttempts; ++a) {
    if (Stopping()) break;
    attempt = a;
    saw404_ = false;
    DropAttemptBytes();
    u_.SetFileProgress(0.0);

    TransferOptions options = TransferOptionsForAttempt(a, slowMode_);
    options.maxBytes = std::max<std::int64_t>(static_cast<std::int64_t>(transferSize), 1);  // 0 would mean no cap
    LogLine("[INFO] transfer options client file=" + f_.path + " attempt=" + std::to_string(a) + "/" +
            std::to_string(maxAttempts) + " lowSpeedLimit=" + std::to_string(options.lowSpeedLimit) +
            " lowSpeedTime=" + std::to_string(options.lowSpeedTime) +
            " absoluteTimeout=" + std::to_string(options.timeout));
    options = u_.AdjustTransfer(options);

    bool ok = false;
    try {
      ok = Attempt(options);
      if (!ok && d_.LastCurlCode() == 28 && (slowMode_ || d_.LastBytes() > 0)) slowMode_ = true;
    } catch (const std::exception& e) {
      // A failing status query of the file system ends this attempt, not the process.
      LogLine("[ERROR] file system error client=" + plan_.clientId + " file=" + f_.path + " error=" + e.what());
      RecordDownloadIssue("disk", lastUrl_, 0, 0, 0);
      ok = false;
    }
    if (ok) {
      succeeded = true;
      break;
    }
    if (WriteFailed()) break;

    LowerParallelism();
    LogLine("[WARN] download attempt failed client file=" + f_.path + " attempt=" + std::to_string(a) + "/" +
            std::to_string(maxAttempts));
    // Every mirror has failed the file the same way often enough: more attempts would only
    // repeat it.
    if (Judge() != Verdict::None) break;
    if (a < maxAttempts) {
      const std::int64_t waitMs = static_cast<std::int64_t>(a) * (slowMode_ ? 1500 : 750);
      LogLine("[INFO] retry backoff client file=" + f_.path + " waitMs=" + std::to_string(waitMs));
      u_.Sleep(std::chrono::milliseconds(waitMs));
    }
  }

  if (!succeeded) {
    DropAttemptBytes();
    return Fail(attempt);
  }

  // Done: account what the progress callbacks did not report.
  ReportDownloadIssue("recovered", attempt);
  const auto remaining = static_cast<std::int64_t>(static_cast<double>(counted_) - reportedBytes_);
  run_.finishedBytes.fetch_add(static_cast<std::int64_t>(counted_));
  DropAttemptBytes();
  if (remaining > 0) Account(remaining, 1.0);
  return true;
}

}  // namespace

void PlaceVerifiedFile(DownloadRunContext& run, VerifiedFile& v) {
  RunReporter& u = run.reporter;
  const ManifestFile& f = *v.file;
  const std::string& clientId = run.plan.clientId;
  auto fail = [&] {
    run.abort.store(true);
    u.SetStatus(UpdaterStatus::STATUS_ERROR);
    LogLine("[ERROR] failed to download client file=" + f.path);
  };
  // A read-only target is freed only when it has no other name: rename needs no write
  // access to the file itself, and a hard link's attribute belongs to its other names too.
  ClearReadOnlyAlongPath(v.target, run.installPath);
  const auto [root, relative] = SplitBelowRoot(run.installPath, v.candidate);
  const auto slash = relative.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const std::string fromName = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string toName = os::FromFsPath(os::ToFsPath(v.target).filename());
  std::string link;
  std::error_code ec;
  const bool placed =
      os::ReplaceFileBelow(root, folder, fromName, toName, v.handle, link, ec, os::FolderSync::Later);
  std::fclose(v.handle);
  v.handle = nullptr;
  if (!link.empty()) {
    u.SetErrorKey("error_folder_not_writable");
    LogLine("[ERROR] refusing to write through symbolic link client=" + clientId + " file=" + f.path +
            " link=" + NormalisedPath(link));
    return fail();
  }
  if (!placed) {
    const int err = ec.value() == 0 ? -1 : ec.value();
    RemoveQuietly(v.candidate);
    LogLine("[ERROR] failed to move verified file into place client=" + clientId + " file=" + f.path +
            " path=" + NormalisedPath(v.target) + (os::IsWindows() ? " win32=" : " errno=") +
            std::to_string(static_cast<unsigned>(err)));
    std::string key = WriteAccessErrorKey(v.target);
    if (key.empty()) {
      key = DiskErrorKey(err);
      LogLine("[ERROR] write failure classified client=" + clientId + " file=" + f.path +
              (os::IsWindows() ? " win32=" : " errno=") + std::to_string(static_cast<unsigned>(err)) +
              " errorKey=" + key);
    }
    const std::string kept = u.SetFirstErrorKey(key);
    if (!kept.empty()) {
      LogLine("[ERROR] preserving classified extraction/write error client=" + clientId + " file=" + f.path +
              " errorKey=" + kept);
    }
    return fail();
  }
  LogLine("[INFO] downloaded file verified client=" + clientId + " file=" + f.path +
          " size=" + std::to_string(f.size) + " sha256=" + v.digest);
  // The form is kept until its file is in place, so that a run killed before the move
  // inflates it again instead of fetching it.
  if (!v.form.empty()) RemoveQuietly(v.form);
  {
    std::lock_guard<std::mutex> lock(run.placedMutex);
    run.placedFolders.insert(folder);
  }
  if (f.size >= kHashCacheMinSize) {
    std::lock_guard<std::mutex> lock(run.hashCacheMutex);
    run.hashCache.RecordFile(f.path, v.target, f.size, v.digest);
  }
  u.AddCompletedBytes(static_cast<std::int64_t>(v.transferred));
  LogLine("[INFO] finished client file=" + f.path);
}

bool DownloadClientFile(DownloadRunContext& run, const ManifestFile& file, Downloader& downloader) {
  FileDownload call(run, file, downloader);
  return call.Execute();
}

}  // namespace hv
