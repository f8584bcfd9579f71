/*
 * Sends one blocking HTTP POST through a libcurl easy handle that lives for a single call. The
 * shared options go in first and the caller's configure runs last, so it can override them.
 */
#include "telemetry/http_post.h"

#include "net/tls_trust.h"

namespace hv {
namespace {

// libcurl writes a reply to standard output unless someone takes it.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool PostBody(const std::string& url, const std::vector<std::string>& headerLines, const std::string& body,
              const std::function<void(CURL*)>& configure) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  for (const std::string& line : headerLines) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the list is
    // freed through headers, not next.
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return false;
    }
    headers = next;
  }

  UseSystemTrust(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  configure(curl);

  const CURLcode result = curl_easy_perform(curl);
  // Stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK && status >= 200 && status <= 299;
}

}  // namespace hv
