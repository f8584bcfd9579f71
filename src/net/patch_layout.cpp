/*
 * Builds mirror URLs by joining base, client id and path as text. Only the path goes through
 * EncodeServerPath; base and client id are inserted as they stand, so a base ending in "/" yields
 * a double slash. No state is kept between calls.
 */
#include "net/patch_layout.h"

#include "system/file_helpers.h"

namespace hv {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string ClientFolderUrl(const std::string& base, const std::string& clientId) {
  return base + "/" + clientId + "/";
}

}  // namespace

std::string EncodeServerPath(const std::string& serverPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t first = serverPath.find_first_not_of("/\\");
  std::string out;
  // An empty path, or one of separators only, encodes to nothing, leaving callers with the bare
  // client folder URL.
  if (first == std::string::npos) return out;
  out.reserve(serverPath.size() - first);
  for (std::size_t i = first; i < serverPath.size(); ++i) {
    // Unsigned, because a negative char would index kHex out of range below; byte 0xE9 gives
    // "%E9".
    const auto c = static_cast<unsigned char>(serverPath[i]);
    if (c == '/' || c == '\\') {
      out += '/';
    } else if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // "%" is encoded too, so paths must arrive unencoded: "%20" would become "%2520".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ManifestUrl(const std::string& base, const std::string& clientId, std::int64_t probe) {
  return AppendQueryParameter(ClientFolderUrl(base, clientId) + "manifest.json", "probe", std::to_string(probe));
}

std::string ManifestSignatureUrl(const std::string& base, const std::string& clientId, std::int64_t probe) {
  return AppendQueryParameter(ClientFolderUrl(base, clientId) + "manifest.json.sig", "probe",
                              std::to_string(probe));
}

std::string ChunkStoreUrl(const std::string& base, const std::string& clientId, const std::string& storePath) {
  return ClientFolderUrl(base, clientId) + EncodeServerPath(storePath);
}

std::string ClientFileUrl(const std::string& base, const std::string& clientId, const std::string& serverPath,
                          bool compressed, const std::string& manifestVersion) {
  std::string url = ClientFolderUrl(base, clientId) + EncodeServerPath(serverPath);
  // Added before the query, since the suffix belongs to the path.
  if (compressed) url += ".gz";
  return AppendVersionQuery(url, manifestVersion);
}

}  // namespace hv
