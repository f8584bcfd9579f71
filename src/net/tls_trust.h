#pragma once
// Which certificate authorities a TLS transfer trusts.

#include <curl/curl.h>

#include "platform/os.h"

namespace hv {

// Windows: the system certificate store, so the player's own trust applies (roots added by
// policy or by hand, removals too). libcurl there is built on OpenSSL, which brings no
// authorities of its own. Linux: libcurl's default bundle, unchanged.
inline void UseSystemTrust(CURL* handle) {
  if (os::IsWindows()) curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace hv
