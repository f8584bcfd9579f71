/*
 * Checks, queues and delivers telemetry events. Track stamps an event, has BuildEventJson test it
 * against the whitelist and puts the finished JSON in a bounded queue. One sender thread takes out
 * events that are due, posts them without holding the mutex and requeues failures with a growing
 * delay. mutex_ guards the queue, the flags and the install id. Track drops events until Start has
 * succeeded, and Stop discards what is still queued before it joins the thread.
 */
#include "telemetry/telemetry_client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "halvorn/build_config.h"
#include "platform/os.h"
#include "system/hex.h"
#include "telemetry/http_post.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool OneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// Retry times use the steady clock so that a change of the system time cannot shift them.
// SenderLoop turns these values back into steady_clock time points to wait on, so both places must
// keep the same clock.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Checks the shape alone: 20 characters, separators at fixed positions, digits elsewhere. Ranges
// such as month 1 to 12 are not tested; Track passes the output of UtcTimestamp.
bool IsValidOccurredAt(const std::string& t) {
  if (t.size() != 20) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Zero means that this position must hold a digit.
    char expected = 0;
    switch (i) {
      case 4:
      case 7: expected = '-'; break;
      case 10: expected = 'T'; break;
      case 13:
      case 16: expected = ':'; break;
      case 19: expected = 'Z'; break;
      default: break;
    }
    if (expected != 0) {
      if (t[i] != expected) return false;
    } else if (t[i] < '0' || t[i] > '9') {
      return false;
    }
  }
  return true;
}

bool IsValidFileKey(const std::string& key) {
  return key.size() == 16 && std::all_of(key.begin(), key.end(), IsLowerHex);
}

// total_failures counts all failures of the file and occurrences just one kind, so 5 in total with
// 6 occurrences is refused. A default-constructed issue fails too, since its outcome is empty.
bool IsValidIssue(const DownloadIssue& issue) {
  return OneOf(issue.outcome, {"recovered", "failed"}) &&
         OneOf(issue.failure_kind, {"network", "http", "integrity", "extract", "disk"}) &&
         IsValidFileKey(issue.file_key) && IsValidReportUrl(issue.url) &&
         issue.curl_code >= 0 && issue.curl_code <= 999 &&
         issue.http_status >= 0 && issue.http_status <= 599 &&
         issue.download_bytes >= 0 && issue.download_bytes <= 1'000'000'000'000LL &&
         issue.attempts >= 1 && issue.attempts <= 12 &&
         issue.occurrences >= 1 && issue.occurrences <= 1000 &&
         issue.total_failures >= 5 && issue.total_failures <= 1000 &&
         issue.total_failures >= issue.occurrences;
}

// The rows the activation endpoint accepts: which phases and error codes go with which
// event type. Every event except "launcher_open" names one of the two reported clients.
bool IsAllowedCombination(const std::string& type, const std::string& client, const std::string& phase,
                          const std::string& error) {
  if (type == "launcher_open") return client.empty() && phase.empty() && error.empty();
  if (!OneOf(client, {"classic", "interlude"})) return false;
  if (type == "client_download_start" || type == "download_issue") return phase == "download" && error.empty();
  if (type == "patch_start" || type == "patch_ready") {
    return OneOf(phase, {"install", "update", "repair"}) && error.empty();
  }
  // Phases and codes combine freely here, which gives nine accepted pairs.
  if (type == "patch_error") {
    return OneOf(phase, {"check", "download", "configure"}) &&
           OneOf(error, {"patch_failed", "configure_failed", "updater_exception"});
  }
  if (type == "game_launch_attempt") return phase == "launch" && error.empty();
  if (type == "game_launch_error") return phase == "launch" && error == "process_start_failed";
  return false;
}

// Reads the first whitespace-delimited token of an existing install id file.
// nullopt: the file cannot be opened.
std::optional<std::string> ReadInstallIdToken(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  // Stays empty when the file holds nothing but white space. Reading a token also leaves off the
  // newline that GetOrCreateInstallId writes after the id.
  std::string token;
  in >> token;
  return token;
}

// An unopened file and a malformed id both end as an empty string, which Start takes as a reason
// to stay off.
std::string ValidIdFromFile(const fs::path& file) {
  std::optional<std::string> token = ReadInstallIdToken(file);
  if (token && IsValidUuidV4(*token)) return *token;
  return {};
}

}  // namespace

std::string NewUuidV4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xAB turns
  // into 0x4B. It lands at text position 14.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xFF turns into 0xBF. The digit at text
  // position 19 is therefore 8, 9, a or b, as IsValidUuidV4 requires.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out = EncodeHex(bytes.data(), bytes.size());
  // The positions are those of the finished text, so they must be inserted in ascending order:
  // each one already counts the dashes before it. 32 hex digits and 4 dashes make 36 characters.
  for (const std::size_t dash : {8, 13, 18, 23}) out.insert(dash, 1, '-');
  return out;
}

bool IsValidUuidV4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!IsLowerHex(c)) {
      return false;
    }
  }
  return true;
}

bool IsValidReportUrl(const std::string& url) {
  static const std::string kScheme = "https://";
  // The scheme takes 8 characters, so a minimum of 9 leaves at least one after it.
  if (url.size() < 9 || url.size() > 512) return false;
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  if (url.find_first_of("?#\r\n\t \\") != std::string::npos) return false;
  const std::size_t slash = url.find('/', kScheme.size());
  const std::string authority =
      url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  return !authority.empty() && authority.find('@') == std::string::npos &&
         authority.find('\\') == std::string::npos;
}

std::string UtcTimestamp() {
  using namespace std::chrono;
  // Date and time of day both derive from this one clock reading, so they cannot disagree around
  // midnight.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{now - day};
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()));
  // snprintf returns the length it needed, so a value of sizeof buf or more means the text was cut
  // off.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string BuildEventJson(const std::string& eventId, const std::string& installId,
                           const std::string& eventType, const std::string& launcherVersion,
                           const std::string& clientVariant, const std::string& phase,
                           const std::string& errorCode, const std::string& occurredAt,
                           const std::optional<DownloadIssue>& issue) {
  if (!IsValidUuidV4(eventId) || !IsValidUuidV4(installId)) return {};
  if (!OneOf(eventType, {"launcher_open", "client_download_start", "download_issue", "patch_start", "patch_ready",
                         "patch_error", "game_launch_attempt", "game_launch_error"})) {
    return {};
  }
  if (!phase.empty() &&
      !OneOf(phase, {"install", "update", "repair", "check", "download", "configure", "launch"})) {
    return {};
  }
  if (!errorCode.empty() &&
      !OneOf(errorCode, {"patch_failed", "configure_failed", "updater_exception", "process_start_failed"})) {
    return {};
  }
  if (!IsAllowedCombination(eventType, clientVariant, phase, errorCode)) return {};
  if (launcherVersion.empty()) return {};
  if (!IsValidOccurredAt(occurredAt)) return {};
  const bool wantsIssue = eventType == "download_issue";
  // Refuses both mismatches: a download_issue without a record, and a record attached to another
  // event type.
  if (wantsIssue != issue.has_value()) return {};
  if (issue && !IsValidIssue(*issue)) return {};

  try {
    nlohmann::json body = nlohmann::json::object();  // std::map underneath: keys come out sorted
    body["event_id"] = eventId;
    body["install_id"] = installId;
    body["event_type"] = eventType;
    body["launcher_version"] = launcherVersion;
    body["occurred_at"] = occurredAt;
    // Empty optional fields are left out instead of being sent as empty strings, so a
    // launcher_open event carries just the five keys above.
    if (!clientVariant.empty()) body["client_variant"] = clientVariant;
    if (!phase.empty()) body["phase"] = phase;
    if (!errorCode.empty()) body["error_code"] = errorCode;
    if (issue) {
      body["outcome"] = issue->outcome;
      body["failure_kind"] = issue->failure_kind;
      body["file_key"] = issue->file_key;
      body["url"] = issue->url;
      body["curl_code"] = issue->curl_code;
      body["http_status"] = issue->http_status;
      body["download_bytes"] = issue->download_bytes;
      body["attempts"] = issue->attempts;
      body["occurrences"] = issue->occurrences;
      body["total_failures"] = issue->total_failures;
    }
    return body.dump();  // compact; invalid UTF-8 throws and drops the event
  } catch (...) {
    return {};
  }
}

std::string GetOrCreateInstallId(const std::string& dataDir) {
  try {
    if (dataDir.empty()) return {};
    const fs::path dir = os::ToFsPath(dataDir) / "Halvorn";
    const fs::path file = dir / "launcher-install-id";

    // Only a file that is not there at all gets created. One that exists but cannot be
    // read (permissions, a folder in its place) keeps telemetry off and stays as it is,
    // just like one with an invalid id.
    std::error_code ec;
    // A missing file may also set ec, so a not-found error must pass on to the creation below,
    // while other errors end here.
    const fs::file_status st = fs::status(file, ec);
    if (ec && !os::IsNotFoundError(ec)) return {};
    if (fs::exists(st)) return ValidIdFromFile(file);

    const std::string id = NewUuidV4();
    if (id.empty()) return {};
    fs::create_directories(dir, ec);
    if (ec) return {};

    // The random id in the name keeps two processes that start together from writing to the same
    // temporary file. Writing here first means a failed write leaves the final name untouched.
    const fs::path temp = dir / ("launcher-install-id-" + id + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out.is_open()) return {};
      out << id << '\n';
      // Closing explicitly flushes the buffer, so a late write error, such as a full disk, shows
      // up in fail() before the file is moved into place.
      out.close();
      if (out.fail()) {
        fs::remove(temp, ec);
        return {};
      }
    }
    std::error_code moveError;
    if (os::ReplaceFile(os::FromFsPath(temp), os::FromFsPath(file), moveError)) return id;
    fs::remove(temp, ec);
    // The move failed, but another process may have stored its id in the meantime; if that one is
    // valid, it is used.
    return ValidIdFromFile(file);
  } catch (...) {
    return {};
  }
}

bool PostTelemetryEvent(const std::string& endpoint, const std::string& body, const std::string& caFile) {
  return PostBody(endpoint, {"Content-Type: application/json"}, body, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "HalvornLauncher/activation-telemetry");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 750L);
    // Limits the whole transfer, connecting and redirects included, and so also how long Stop can
    // wait for a post in progress.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    // This runs on the sender thread, and libcurl's signal-based time-outs are unsuitable for a
    // program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 2L);
    // Without this, libcurl would follow a 301, 302 or 303 with a GET and lose the event's body.
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  });
}

// ---- TelemetryClient -----------------------------------------------------------------

TelemetryClient& TelemetryClient::Instance() {
  // Never destroyed: callers on detached threads may still track events during exit.
  static TelemetryClient* client = new TelemetryClient();
  return *client;
}

// Destroying a std::thread that is still joinable terminates the process, so the sender has to be
// joined first.
TelemetryClient::~TelemetryClient() { Stop(); }

bool TelemetryClient::Start(const TelemetrySettings& settings) {
  try {
    // Held to the end, so two simultaneous calls cannot both create a sender thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    if (settings.endpoint.empty()) return false;
    std::string id = GetOrCreateInstallId(settings.dataDir);
    if (id.empty()) return false;
    stopping_ = false;
    // The new thread first waits for mutex_, held here, and so sees the finished state. If
    // creating it throws, started_ is still false. The thread gets its own copy of settings.
    sender_ = std::thread(&TelemetryClient::SenderLoop, this, settings);
    installId_ = std::move(id);
    started_ = true;
    return true;
  } catch (...) {
    return false;  // no thread: telemetry stays off
  }
}

void TelemetryClient::Stop() {
  std::thread sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    stopping_ = true;
    queue_.clear();
    // The thread object is moved out under the lock but joined after it is released: the sender
    // needs mutex_ to see stopping_ and return, so joining while holding it would deadlock.
    sender = std::move(sender_);
  }
  wake_.notify_all();
  if (sender.joinable()) sender.join();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  installId_.clear();
}

bool TelemetryClient::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void TelemetryClient::Track(const std::string& eventType, const std::string& clientVariant,
                            const std::string& phase, const std::string& errorCode,
                            const std::optional<DownloadIssue>& issue) {
  try {
    // Id and time are made before taking the lock, which keeps it short and records the moment of
    // the call, not of the delivery.
    const std::string eventId = NewUuidV4();
    const std::string occurredAt = UtcTimestamp();
    if (eventId.empty() || occurredAt.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) return;
    // Built under the lock because installId_ is guarded by it.
    std::string body = BuildEventJson(eventId, installId_, eventType, LAUNCHER_VERSION, clientVariant, phase,
                                      errorCode, occurredAt, issue);
    if (body.empty()) return;
    // With the current time as notBefore, the event is due at once.
    EnqueueLocked(QueuedEvent{std::move(body), 0, SteadyNowNs()});
  } catch (...) {
    return;
  }
  // The lock ended with the try block, so the woken sender does not run into it here.
  wake_.notify_all();
}

// The caller must hold mutex_. A full queue gives up its front entry: with 64 waiting, the next
// event pushes one out. Retries come through here as well and can displace an event in the same
// way.
void TelemetryClient::EnqueueLocked(QueuedEvent event) {
  if (queue_.size() >= TELEMETRY_QUEUE_LIMIT) queue_.pop_front();
  queue_.push_back(std::move(event));
}

// Holds mutex_ except while waiting or posting. The waits need no predicate, because the loop
// checks the flag and the queue again after every wake-up, spurious ones included.
void TelemetryClient::SenderLoop(TelemetrySettings settings) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const std::int64_t now = SteadyNowNs();
    // Takes the first event that is due, not simply the front one, so an event waiting for its
    // retry does not hold up those behind it.
    auto due = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedEvent& e) { return e.notBefore <= now; });
    if (due == queue_.end()) {
      // Nothing is due, so sleep until the earliest retry time; a new event or Stop ends the wait
      // sooner.
      std::int64_t earliest = queue_.front().notBefore;
      for (const QueuedEvent& e : queue_) earliest = std::min(earliest, e.notBefore);
      const auto deadline = std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(earliest)));
      wake_.wait_until(lock, deadline);
      continue;
    }
    // The event leaves the queue before the lock is released. Track may change the queue during
    // the post, which would invalidate the iterator.
    QueuedEvent event = std::move(*due);
    queue_.erase(due);

    // Posting with the lock held would make Track wait for the network.
    lock.unlock();
    bool delivered = false;
    try {
      delivered = PostTelemetryEvent(settings.endpoint, event.body, settings.caFile);
    } catch (...) {
      delivered = false;
    }
    lock.lock();

    // Stop has already cleared the queue, so an event put back now would be left over for a later
    // Start.
    if (!delivered && !stopping_) {
      event.sends += 1;
      if (event.sends < kMaxSends) {
        // The delay counts from now, read before the post: 2 seconds after the first failure, 4
        // after the second. If the first post took 0.75 seconds to fail, 1.25 remain. After the
        // third failure the event is dropped.
        event.notBefore = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryStep * event.sends).count();
        EnqueueLocked(std::move(event));
      }
    }
  }
}

}  // namespace hv
