#pragma once
// Launcher packages are signed: the publisher's Ed25519 key signs the package bytes, and
// version.json carries the package's SHA-256 (hex) and the signature (base64). The launcher
// holds the public key (settings.bin "update_public_key", base64 of the 32 raw bytes) and
// runs nothing it cannot verify.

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

// What a package was checked against.
struct PackageCheck {
  std::string sha256Hex;     // 64 hex digits (either case)
  std::string signatureB64;  // base64 of a 64-byte Ed25519 signature
  std::string publicKeyB64;  // base64 of a 32-byte Ed25519 public key
};

// True only when the file's SHA-256 equals sha256Hex and the signature verifies over the
// file's bytes with the public key. Otherwise false with a short reason in `why` (missing
// key, malformed member, digest mismatch, bad signature, unreadable file).
bool VerifyPackage(const std::string& path, const PackageCheck& check, std::string& why);

}  // namespace hv
