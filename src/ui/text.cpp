#include "ui/text.h"

#include <cstdint>

namespace hv::ui {
namespace {

char32_t UpperCodePoint(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if ((c >= 0x00E0 && c <= 0x00FE && c != 0x00F7)) return c - 0x20;  // à..þ except ÷
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;                   // а..я
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;                   // ѐ..џ
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Only two-byte letters change case here; longer sequences are copied unchanged.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
    if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = (char32_t{b0 & 0x1Fu} << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      AppendUtf8(out, UpperCodePoint(c));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace hv::ui
