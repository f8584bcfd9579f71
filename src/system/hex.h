#pragma once
// Bytes as hexadecimal text and back: file digests, settings.bin payloads, identifiers.
// It sits in the system layer because the file digests (system/file_helpers) are its
// lowest user; the configuration and everything above reach it from here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

// Hex text (upper or lower case, two digits per byte; an odd last digit is one more byte)
// to bytes. nullopt when a character is not a hexadecimal digit.
std::optional<std::string> DecodeHex(std::string_view hex);
// Bytes to lower-case hex text.
std::string EncodeHex(std::string_view bytes);
// The same for a raw buffer (a digest as a crypto library returns it).
std::string EncodeHex(const unsigned char* bytes, std::size_t length);

}  // namespace hv
