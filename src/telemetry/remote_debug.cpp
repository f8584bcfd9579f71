#include "telemetry/remote_debug.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "log/log.h"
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

// The whole file, or nullopt when it cannot be opened or a read fails part way (a
// stream copy would hide the error and pass on a cut-off log as the whole one).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string content;
  std::array<char, 64 * 1024> chunk;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    content.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

bool UploadRemoteDebugLog(const std::string& url, const std::string& clientId, const std::string& stage) {
  if (!IsSafeHeaderValue(clientId) || !IsSafeHeaderValue(stage)) return false;

  const std::optional<std::string> content = ReadWholeFile(LogFilePath());
  if (!content) return false;
  return PostBody(url,
                  {"Content-Type: text/plain; charset=utf-8", "X-Halvorn-Source: " + clientId,
                   "X-Halvorn-Stage: " + stage},
                  *content, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); });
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
