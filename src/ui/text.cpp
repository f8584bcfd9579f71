/*
 * Looks up catalog texts with a fallback, and upper-cases UTF-8 without a locale by decoding one-
 * and two-byte sequences only. Both look-ups take a text equal to its key as a sign that the
 * catalog has none.
 */
#include "ui/text.h"

#include <cstdint>
#include <cstdio>

namespace hv::ui {
namespace {

char32_t UpperCodePoint(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  // ß (U+00DF) and ÿ (U+00FF) lie outside the range, as neither has its capital 0x20 below.
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return c - 0x20;  // à..þ except ÷
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;                   // а..я
  // These capitals sit 0x50 below: ё U+0451 becomes U+0401.
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;                   // ѐ..џ
  return c;
}

// Letters of the two-byte range (U+0080..U+07FF) stay in it when their case changes.
void AppendTwoByteUtf8(std::string& out, char32_t c) {
  out.push_back(static_cast<char>(0xC0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

}  // namespace

std::string TextOr(const LanguageCatalog& catalog, const std::string& key, const std::string& fallbackKey) {
  std::string text = catalog.Text(key);
  return text == key ? catalog.Text(fallbackKey) : text;
}

std::string TextOrLiteral(const LanguageCatalog& catalog, const std::string& key, const std::string& fallback) {
  std::string text = catalog.Text(key);
  return text == key ? fallback : text;
}

std::string Utf8Upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(UpperCodePoint(b0)));
      ++i;
      continue;
    }
    // A well-formed two-byte sequence covers Latin-1 and Cyrillic; anything else is copied.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // The bytes D1 8F give 0x11 << 6 | 0x0F = U+044F, which becomes U+042F and is written as D0
      // AF.
      const char32_t c = (char32_t{b0 & 0x1Fu} << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      AppendTwoByteUtf8(out, UpperCodePoint(c));
      i += 2;
      continue;
    }
    // Copying a single byte keeps the output exactly as long as the input.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}


}  // namespace hv::ui
