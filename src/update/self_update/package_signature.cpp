#include "update/self_update/package_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/os.h"
#include "system/hex.h"

namespace hv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The dotted version's numbers without leading zeros ("007" -> "7", "0" -> "0").
std::vector<std::string> VersionNumbers(const std::string& text) {
  std::vector<std::string> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    std::string number = text.substr(start, end - start);
    const std::size_t first = number.find_first_not_of('0');
    numbers.push_back(first == std::string::npos ? "0" : number.substr(first));
    start = end + 1;
  }
  return numbers;
}

// Compares decimal numbers without leading zeros, of any length.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Lower-case hex of the SHA-256 of at most `limit` + 1 bytes of the file, and how many
// bytes that was; nullopt when it cannot be read.
std::optional<std::string> StreamSha256(const std::string& path, std::uint64_t limit, std::uint64_t& read) {
  std::ifstream in(os::ToFsPath(path), std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(64 * 1024);
  read = 0;
  while (read <= limit && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return std::nullopt;
    read += n;
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  return EncodeHex(digest, length);
}

}  // namespace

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
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = Sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    const unsigned v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    // The bits that padding drops must be zero, so every value has exactly one encoding.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

bool IsDottedVersion(const std::string& text) {
  if (text.empty() || text.size() > 64 || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && text[i - 1] == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

std::optional<int> CompareDottedVersions(const std::string& a, const std::string& b) {
  if (!IsDottedVersion(a) || !IsDottedVersion(b)) return std::nullopt;
  const std::vector<std::string> x = VersionNumbers(a), y = VersionNumbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int c = CompareNumbers(i < x.size() ? x[i] : "0", i < y.size() ? y[i] : "0");
    if (c != 0) return c;
  }
  return 0;
}

bool SameVersion(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::optional<int> order = CompareDottedVersions(a, b);
  return order && *order == 0;
}

std::string PackageStatement(const std::string& version, std::uint64_t size, const std::string& sha256Hex) {
  return "halvorn launcher package\nversion=" + version + "\nsize=" + std::to_string(size) +
         "\nsha256=" + Lower(sha256Hex) + "\n";
}

bool VerifyStatement(const PackageCheck& check, std::string& why) {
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
  if (!IsDottedVersion(check.version)) {
    why = "version is not dot-separated numbers";
    return false;
  }
  if (!check.size || *check.size == 0) {
    why = "size is missing or not a positive integer";
    return false;
  }
  if (!IsHex64(check.sha256Hex)) {
    why = "sha256 is missing or not 64 hex digits";
    return false;
  }
  const std::optional<std::string> signature = DecodeBase64(check.signatureB64);
  if (!signature || signature->size() != kEd25519SignatureSize) {
    why = "signature is missing or not base64 of a 64-byte Ed25519 signature";
    return false;
  }

  if (!VerifyEd25519(*key, PackageStatement(check.version, *check.size, check.sha256Hex), *signature)) {
    why = "Ed25519 signature does not match";
    return false;
  }
  return true;
}

bool VerifyEd25519(std::string_view publicKeyRaw, std::string_view message, std::string_view signatureRaw) {
  if (publicKeyRaw.size() != kEd25519PublicKeySize || signatureRaw.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKeyRaw.data()), publicKeyRaw.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 signs the whole message in one pass; there is no streaming form.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signatureRaw.data()),
                          signatureRaw.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool VerifyPackageFile(const std::string& path, const PackageCheck& check, std::string& why) {
  why.clear();
  if (!check.size || !IsHex64(check.sha256Hex)) {
    why = "size or sha256 missing";
    return false;
  }
  std::uint64_t read = 0;
  const std::optional<std::string> actual = StreamSha256(path, *check.size, read);
  if (!actual) {
    why = "cannot read the package";
    return false;
  }
  if (read != *check.size) {
    why = "size mismatch expected=" + std::to_string(*check.size) +
          (read > *check.size ? " actual=more" : " actual=" + std::to_string(read));
    return false;
  }
  if (*actual != Lower(check.sha256Hex)) {
    why = "sha256 mismatch expected=" + Lower(check.sha256Hex) + " actual=" + *actual;
    return false;
  }
  return true;
}

bool VerifyPackage(const std::string& path, const PackageCheck& check, std::string& why) {
  return VerifyStatement(check, why) && VerifyPackageFile(path, check, why);
}

}  // namespace hv
