#pragma once
// Launcher packages are signed: the publisher's Ed25519 key signs a fixed statement naming the
// package's version, size and SHA-256 (see PackageStatement), and version.json carries those
// three and the signature (base64). The launcher holds the public key (settings.bin
// "update_public_key", base64 of the 32 raw bytes) and runs nothing it cannot verify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);
// Strict: the standard alphabet, a length that is a multiple of four, padding only at the
// end, no whitespace, and no stray bits in the last group. nullopt otherwise.
std::optional<std::string> DecodeBase64(std::string_view text);

// True when `publicKeyRaw` (32 bytes) verifies `signatureRaw` (64 bytes) over `message`.
bool VerifyEd25519(std::string_view publicKeyRaw, std::string_view message, std::string_view signatureRaw);

// A launcher version: decimal numbers separated by single dots ("1.0.186.0"), at most 64
// characters.
bool IsDottedVersion(const std::string& text);

// Compares two dotted versions number by number (a missing number counts as 0, so "1.2" and
// "1.2.0" are equal): negative, 0 or positive as `a` is lower than, equal to or higher than
// `b`. nullopt when either is not a dotted version.
std::optional<int> CompareDottedVersions(const std::string& a, const std::string& b);

// True when `a` and `b` name the same version: the same text, or dotted versions that
// CompareDottedVersions finds equal ("1.0.186" and "1.0.186.0").
bool SameVersion(const std::string& a, const std::string& b);

// The exact bytes the publisher signs for a package, one "name=value" line each, in this
// order, every line ending in "\n":
//   "halvorn launcher package"
//   "version=" + version
//   "size=" + size in decimal
//   "sha256=" + the 64 hex digits in lower case
std::string PackageStatement(const std::string& version, std::uint64_t size, const std::string& sha256Hex);

// What a package is checked against: the members of version.json and the launcher's key.
struct PackageCheck {
  std::string version;
  std::optional<std::uint64_t> size;  // nullopt when the member is missing or no integer
  std::string sha256Hex;              // 64 hex digits (either case)
  std::string signatureB64;           // base64 of a 64-byte Ed25519 signature
  std::string publicKeyB64;           // base64 of a 32-byte Ed25519 public key
};

// True only when every member is well formed and the signature verifies over the
// statement with the public key; needs no package, so it runs before the download.
// Otherwise false with a short reason in `why` (missing key, malformed member, bad
// signature).
bool VerifyStatement(const PackageCheck& check, std::string& why);

// True only when the file has exactly the signed size and SHA-256. The file is streamed,
// never held whole in memory, and reading stops once it passes the signed size.
bool VerifyPackageFile(const std::string& path, const PackageCheck& check, std::string& why);

// Both checks, the statement first.
bool VerifyPackage(const std::string& path, const PackageCheck& check, std::string& why);

}  // namespace hv
