#pragma once
// The telemetry client behind TrackEvent: event validation, the install id, the queue
// and its sender thread, and the HTTPS delivery of one event.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "telemetry/telemetry.h"

namespace hv {

inline constexpr std::size_t TELEMETRY_QUEUE_LIMIT = 64;
inline constexpr const char* TELEMETRY_ENDPOINT_PATH = "/wp-json/halvorn/v1/activation/telemetry";

// A fresh random (version 4) UUID in lower-case 8-4-4-4-12 form; empty when the
// cryptographic random generator fails.
std::string NewUuidV4();

// True for exactly the form NewUuidV4 produces (lower case only).
bool IsValidUuidV4(const std::string& text);

// True for a URL that is safe to report: https, 9 to 512 characters, no query, fragment,
// white space or backslash, and an authority without credentials.
bool IsValidReportUrl(const std::string& url);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcTimestamp();

// The event as compact JSON with sorted keys, or empty when any field breaks the
// whitelist: unknown type, phase or error code, a combination the endpoint does not take,
// a client other than "classic"/"interlude", a malformed id or time stamp, or an issue
// record that is missing, unexpected or out of range.
std::string BuildEventJson(const std::string& eventId, const std::string& installId,
                           const std::string& eventType, const std::string& launcherVersion,
                           const std::string& clientVariant, const std::string& phase,
                           const std::string& errorCode, const std::string& occurredAt,
                           const std::optional<DownloadIssue>& issue);

// The per-user install id kept in dataDir/Halvorn/launcher-install-id, created on first
// use. Empty (telemetry off) when dataDir is empty, the file exists but cannot be read or
// does not hold a valid lower-case id (it is then left untouched), or a new one cannot be
// stored.
std::string GetOrCreateInstallId(const std::string& dataDir);

// One POST of `body` to `endpoint`, HTTPS only (redirects too), with certificate and host
// verification. `caFile` empty: the system's trust store. True when the server answered
// 2xx.
bool PostTelemetryEvent(const std::string& endpoint, const std::string& body,
                        const std::string& caFile = "");

struct TelemetrySettings {
  std::string endpoint;  // full URL of the activation endpoint; empty: telemetry stays off
  std::string dataDir;   // the folder that holds "Halvorn/launcher-install-id"
  std::string caFile;    // trust anchors for the endpoint; empty: the system store
};

class TelemetryClient {
 public:
  // The process-wide client, created on first use and kept until the process ends.
  static TelemetryClient& Instance();

  TelemetryClient() = default;
  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  // True when the client runs (now or already before the call).
  bool Start(const TelemetrySettings& settings);
  void Stop();
  void Track(const std::string& eventType, const std::string& clientVariant, const std::string& phase,
             const std::string& errorCode, const std::optional<DownloadIssue>& issue);
  bool Started() const;

  // Delays before the second and third delivery attempt: retryStep x failed sends.
  static constexpr std::chrono::seconds kRetryStep{2};
  static constexpr std::uint32_t kMaxSends = 3;

 private:
  struct QueuedEvent {
    std::string body;
    std::uint32_t sends = 0;
    std::int64_t notBefore = 0;  // steady clock, nanoseconds
  };

  void SenderLoop(TelemetrySettings settings);
  void EnqueueLocked(QueuedEvent event);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedEvent> queue_;
  std::thread sender_;
  std::string installId_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace hv
