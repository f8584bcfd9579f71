/*
 * Checks a manifest text against its separate signature file. The key and then the signature are
 * decoded from base64 and measured, and only after both pass does VerifyEd25519 run over the
 * manifest text. The first step that fails writes its reason and ends the check.
 */
#include "update/manifest/manifest_signature.h"

#include <optional>

#include "update/self_update/package_signature.h"

namespace hv {
namespace {

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Whitespace alone gives an empty view; passing npos on to substr would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

bool VerifyManifestSignature(const std::string& manifestText, const std::string& signatureFileText,
                             const std::string& publicKeyB64, std::string& why) {
  why.clear();
  const std::optional<std::string> key = DecodeBase64(publicKeyB64);
  if (!key || key->size() != kEd25519PublicKeySize) {
    why = "manifest_public_key is not base64 of a 32-byte Ed25519 key";
    return false;
  }
  const std::optional<std::string> signature = DecodeBase64(TrimAsciiSpace(signatureFileText));
  if (!signature || signature->size() != kEd25519SignatureSize) {
    why = "signature is missing or not base64 of a 64-byte Ed25519 signature";
    return false;
  }
  // The text goes in untrimmed, since even a changed line ending alters the signed bytes.
  if (!VerifyEd25519(*key, manifestText, *signature)) {
    why = "Ed25519 signature does not match";
    return false;
  }
  return true;
}

}  // namespace hv
