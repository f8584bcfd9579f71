#pragma once
// The POST both telemetry transfers make: one libcurl easy handle per call, created and
// released here, the body sent with its length, the reply read and thrown away.

#include <curl/curl.h>

#include <functional>
#include <string>
#include <vector>

namespace hv {

// Posts `body` to `url` with the given header lines. `configure` adds the options that
// differ between callers (time-outs, protocols, TLS). True when the transfer succeeded
// and the server answered 2xx; false also when the handle or the header list cannot be
// made.
bool PostBody(const std::string& url, const std::vector<std::string>& headerLines, const std::string& body,
              const std::function<void(CURL*)>& configure);

}  // namespace hv
