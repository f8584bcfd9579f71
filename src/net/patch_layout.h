#pragma once
// Where things live on the patch server, below one mirror's base URL. Every URL the engine
// asks a mirror for is formed here.
//
//   <base>/<client>/manifest.json?probe=<unix time>
//   <base>/<client>/manifest.json.sig?probe=<unix time>   (when manifests are signed)
//   <base>/<client>/<server path>[.gz]?v=<manifest version>  (default server path: files/<path>)
//   <base>/<client>/chunks/<sha256>[.list]                  (pieces of the chunk store)

#include <cstdint>
#include <string>

namespace hv {

// Percent-encodes a relative server path for a URL: every "\" becomes "/", RFC 3986
// unreserved characters and "/" stay, every other byte becomes %XX. Leading separators are
// dropped, so the path always hangs below the client folder.
std::string EncodeServerPath(const std::string& serverPath);

std::string ManifestUrl(const std::string& base, const std::string& clientId, std::int64_t probe);
std::string ManifestSignatureUrl(const std::string& base, const std::string& clientId, std::int64_t probe);

// A piece of the client's chunk store ("chunks/<hex>" or "chunks/<hex>.list"). Its name is
// its content's digest and it is never rewritten, so it carries no version token.
std::string ChunkStoreUrl(const std::string& base, const std::string& clientId, const std::string& storePath);

// The transfer form of a client file: the plain file, or its raw-DEFLATE form with ".gz".
std::string ClientFileUrl(const std::string& base, const std::string& clientId, const std::string& serverPath,
                          bool compressed, const std::string& manifestVersion);

}  // namespace hv
