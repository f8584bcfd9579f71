#pragma once
// Upload of the launcher log after a failed updater run, for the support staff, when the
// deployment settings switch remote debugging on.

#include <string>

namespace hv {

// Sends the whole current "launcher.log" (the file the log writes, LogFilePath) to `url`
// as a text/plain POST tagged with "X-Halvorn-Source: <clientId>" and "X-Halvorn-Stage:
// <stage>".
// True when the server answered 2xx. A missing log file fails without a request.
bool UploadRemoteDebugLog(const std::string& url, const std::string& clientId, const std::string& stage);

// Does nothing unless remote debugging is active in the configuration (switch on and a
// URL set); otherwise uploads and logs whether the upload succeeded. `stage` names the
// point of failure ("run_status_error", "apply_configured_options", "run_exception",
// "run_exception_unknown").
void ReportRemoteDebugLog(const std::string& clientId, const std::string& stage);

}  // namespace hv
