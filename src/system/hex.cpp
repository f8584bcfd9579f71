/*
 * Converts hex text to bytes and back, high digit first; decoding stops at the first character
 * HexValue rejects, so a caller gets the whole result or nothing, and both encoders share one
 * loop.
 */
#include "system/hex.h"

namespace hv {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    if (high < 0) return std::nullopt;
    if (i + 1 == hex.size()) {
      out.push_back(static_cast<char>(high));  // a lone last digit is a byte of its own
      break;
    }
    int low = HexValue(hex[i + 1]);
    if (low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because plain char may be signed: a byte like 0xF0 would then be negative and its
  // shift would index before the table.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string EncodeHex(const unsigned char* bytes, std::size_t length) {
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

}  // namespace hv
