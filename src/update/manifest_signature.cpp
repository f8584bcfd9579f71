/*
 * Holds the Ed25519 check on raw bytes, built on OpenSSL, and the manifest check that feeds it.
 * The manifest check turns the base64 key and signature into raw bytes and reports which step
 * failed, while the raw check answers only yes or no. No state outlives a call.
 */
#include "update/manifest_signature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "update/package_signature.h"

namespace hv {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: " ab\n" has first 1 and last 2, which gives 2
  // characters.
  return text.substr(first, last - first + 1);
}

}  // namespace

bool VerifyEd25519(std::string_view publicKeyRaw, std::string_view message, std::string_view signatureRaw) {
  if (publicKeyRaw.size() != kEd25519PublicKeySize || signatureRaw.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKeyRaw.data()), publicKeyRaw.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest for this key type.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. Zero and negative results (mismatch or error) both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signatureRaw.data()),
                          signatureRaw.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool VerifyManifestSignature(const std::string& manifestText, const std::string& signatureFileText,
                             const std::string& publicKeyB64, std::string& why) {
  why.clear();
  const std::optional<std::string> key = DecodeBase64(publicKeyB64);
  if (!key || key->size() != kEd25519PublicKeySize) {
    why = "manifest_public_key is not base64 of a 32-byte Ed25519 key";
    return false;
  }
  // A 64-byte signature is 88 base64 characters. A trailing newline would make 89, which
  // DecodeBase64 refuses as no multiple of four, so the text is trimmed first.
  const std::optional<std::string> signature = DecodeBase64(TrimAsciiSpace(signatureFileText));
  if (!signature || signature->size() != kEd25519SignatureSize) {
    why = "signature is missing or not base64 of a 64-byte Ed25519 signature";
    return false;
  }
  if (!VerifyEd25519(*key, manifestText, *signature)) {
    why = "Ed25519 signature does not match";
    return false;
  }
  return true;
}

}  // namespace hv
