#include "telemetry/remote_debug.h"

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "app/log.h"
#include "config/launcher_config.h"
#include "platform/os.h"

namespace hv {
namespace {

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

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

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  for (const std::string& line : {std::string("Content-Type: text/plain; charset=utf-8"),
                                  "X-Halvorn-Source: " + clientId, "X-Halvorn-Stage: " + stage}) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return false;
    }
    headers = next;
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  // The reply is not used; keep it off standard output.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK && status >= 200 && status <= 299;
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
