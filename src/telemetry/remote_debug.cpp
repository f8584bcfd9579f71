#include "telemetry/remote_debug.h"

#include <fstream>
#include <sstream>

#include "app/log.h"
#include "config/launcher_config.h"
#include "platform/os.h"
#include "telemetry/http_post.h"

namespace hv {
namespace {

// A header value must stay one header: no line breaks or other control characters.
bool IsSafeHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool UploadRemoteDebugLog(const std::string& url, const std::string& clientId, const std::string& stage) {
  if (!IsSafeHeaderValue(clientId) || !IsSafeHeaderValue(stage)) return false;

  std::string content;
  {
    std::ifstream in(os::ToFsPath("launcher.log"), std::ios::binary);
    if (!in.is_open()) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    content = buffer.str();
  }

  return PostBody(url,
                  {"Content-Type: text/plain; charset=utf-8", "X-Halvorn-Source: " + clientId,
                   "X-Halvorn-Stage: " + stage},
                  content, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); });
}

void ReportRemoteDebugLog(const std::string& clientId, const std::string& stage) {
  LauncherConfig& config = LauncherConfig::Instance();
  if (!config.RemoteDebugActive()) return;
  const bool ok = UploadRemoteDebugLog(config.remote_debug_log_url(), clientId, stage);
  if (ok) {
    LogLine("[INFO] uploaded remote debug log client=" + clientId + " stage=" + stage);
  } else {
    LogLine("[WARN] failed to upload remote debug log client=" + clientId + " stage=" + stage);
  }
}

}  // namespace hv
