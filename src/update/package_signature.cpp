/*
 * Converts between bytes and strict base64, and checks a downloaded package against an expected
 * SHA-256 and an Ed25519 signature. The package check first validates the key, digest and
 * signature texts, then reads the file once into memory and runs both checks over that one buffer.
 * Each failure leaves a reason for the caller and stops the check.
 */
#include "update/package_signature.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/os.h"

namespace hv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of one base64 character, the inverse of indexing kAlphabet. "=" also
// yields -1, so the decoder has to handle padding before it calls this.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // The cast matters: a negative char passed to isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Binary mode keeps Windows from translating line endings, which would change both the digest and
// the signed bytes. An empty file gives an empty string, while nullopt means it could not be
// opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(os::ToFsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Packs three bytes into 24 bits and emits them as four 6-bit characters, padding the last group
// with "=". "Man" becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ=="; empty input gives an
// empty string.
std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: whitespace, a length that is no multiple of four and misplaced padding all give
// nullopt. Empty text decodes to an empty string rather than nullopt, so callers must still check
// the decoded size.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group. Anywhere else "=" falls
      // through to Sextet, which rejects it.
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = Sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    // For "TQ==" the sextets 19, 16, 0, 0 give 0x4D0000, the single byte "M". "TR==" gives
    // 0x4D1000, whose low 16 bits are not zero, so it is refused.
    const unsigned v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    // The bits that padding drops must be zero, so every value has exactly one encoding.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Returns true only when both the digest and the signature match, and `why` is then empty. The
// text checks come before the file is read, so a bad setting costs no disk access.
bool VerifyPackage(const std::string& path, const PackageCheck& check, std::string& why) {
  why.clear();
  if (check.publicKeyB64.empty()) {
    why = "no update_public_key in settings.bin";
    return false;
  }
  const std::optional<std::string> key = DecodeBase64(check.publicKeyB64);
  if (!key || key->size() != kEd25519PublicKeySize) {
    why = "update_public_key is not base64 of a 32-byte Ed25519 key";
    return false;
  }
  if (!IsHex64(check.sha256Hex)) {
    why = "sha256 is missing or not 64 hex digits";
    return false;
  }
  // Not trimmed here, so surrounding whitespace in the signature text makes the decode fail.
  const std::optional<std::string> signature = DecodeBase64(check.signatureB64);
  if (!signature || signature->size() != kEd25519SignatureSize) {
    why = "signature is missing or not base64 of a 64-byte Ed25519 signature";
    return false;
  }

  // The whole package is held in memory until the function returns.
  const std::optional<std::string> data = ReadWholeFile(path);
  if (!data) {
    why = "cannot read the package";
    return false;
  }
  // Digest of the very bytes the signature is checked over, so the two checks agree.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(data->data(), data->size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    why = "cannot compute the package digest";
    return false;
  }
  std::string actual;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < digestLength; ++i) {
    actual += kHex[digest[i] >> 4];
    actual += kHex[digest[i] & 15];
  }
  // `actual` is built in lower case, so the expected digest is lowered too; IsHex64 accepts either
  // case.
  if (actual != Lower(check.sha256Hex)) {
    why = "sha256 mismatch expected=" + Lower(check.sha256Hex) + " actual=" + actual;
    return false;
  }

  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    why = "cannot load the public key";
    return false;
  }
  // Ed25519 signs the whole message in one pass; there is no streaming form.
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                  signature->size(), reinterpret_cast<const unsigned char*>(data->data()),
                                  data->size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so the test
  // is against 1 and not for zero.
  if (rc != 1) {
    why = "Ed25519 signature does not match";
    return false;
  }
  return true;
}

}  // namespace hv
