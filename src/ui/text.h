#pragma once
// Text helpers of the screens: catalog look-ups with fallbacks, and upper-casing of
// translated labels.

#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/language_catalog.h"

namespace hv::ui {

// The text of `key`, or the text of `fallbackKey` when the catalog has none for `key`.
std::string TextOr(const LanguageCatalog& catalog, const std::string& key, const std::string& fallbackKey);
// The text of `key`, or `fallback` when the catalog has none for it.
std::string TextOrLiteral(const LanguageCatalog& catalog, const std::string& key, const std::string& fallback);

// Upper case of UTF-8 text, letter by letter: ASCII, Latin-1 and Cyrillic letters change,
// every other character (CJK, digits, broken sequences) is kept as it is.
std::string Utf8Upper(std::string_view text);

}  // namespace hv::ui
