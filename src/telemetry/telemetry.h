#pragma once
// Anonymous activation telemetry: what the rest of the launcher calls.
//
// Callers on any thread hand an event to TrackEvent; it is validated, queued and posted
// by one background thread. Nothing here blocks for the network, logs or throws: an
// event that is invalid, arrives while telemetry is off, or cannot be delivered is
// dropped without a word.

#include <cstdint>
#include <optional>
#include <string>

namespace hv {

// One kind of failure of one client file, as the download code records it. The field
// names are the JSON keys under which the event carries them.
struct DownloadIssue {
  std::string outcome;       // empty while recording; "recovered" or "failed" when reported
  std::string file_key;      // 16 lower-case hex digits identifying the file
  std::string failure_kind;  // "http", "network", "disk", "integrity" or "extract"
  std::string url;           // sanitised report URL (https, no query, no credentials)
  std::int32_t curl_code = 0;
  std::int32_t http_status = 0;      // 0..599, 0 when none
  std::int64_t download_bytes = 0;   // 0..1'000'000'000'000
  std::int32_t attempts = 0;         // attempt number at which the file ended
  std::int32_t occurrences = 0;      // how often this same failure happened
  std::int32_t total_failures = 0;   // all failures recorded for the file
};

// Starts the process-wide telemetry client: reads (or creates) the per-user install id
// and the endpoint from the deployment settings, and starts the sender thread. Without
// an install id or an endpoint, telemetry stays off for the whole run. Call once, after
// the configuration has been loaded. A second call does nothing.
void StartTelemetry();

// Stops the sender thread and drops every event still queued. Waits for an event that
// is being sent (bounded by its time-outs). Must not be called from the sender thread.
void StopTelemetry();

// Queues one event. Event types, phases and error codes are the fixed vocabulary of the
// activation endpoint; `issue` is given exactly for "download_issue". Returns at once.
void TrackEvent(const std::string& eventType, const std::string& clientVariant,
                const std::string& phase, const std::string& errorCode,
                const std::optional<DownloadIssue>& issue = std::nullopt);

}  // namespace hv
