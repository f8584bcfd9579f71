/*
 * Connects the launcher's telemetry calls to the process-wide TelemetryClient, building its
 * settings from the configuration and the per-user data folder.
 */
#include "telemetry/telemetry.h"

#include "config/launcher_config.h"
#include "platform/os.h"
#include "telemetry/telemetry_client.h"

namespace hv {

void StartTelemetry() {
  try {
    TelemetrySettings settings;
    std::string base = LauncherConfig::Instance().TelemetryBaseUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) settings.endpoint = base + TELEMETRY_ENDPOINT_PATH;
    settings.dataDir = os::LocalAppDataDir();
    TelemetryClient::Instance().Start(settings);
  } catch (...) {
    // Telemetry stays off.
  }
}

void StopTelemetry() { TelemetryClient::Instance().Stop(); }

void TrackEvent(const std::string& eventType, const std::string& clientVariant, const std::string& phase,
                const std::string& errorCode, const std::optional<DownloadIssue>& issue) {
  TelemetryClient::Instance().Track(eventType, clientVariant, phase, errorCode, issue);
}

}  // namespace hv
