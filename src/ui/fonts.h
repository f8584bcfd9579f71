#pragma once
// The UI font: one 18-pixel base font with Latin and Cyrillic, and the Korean or Chinese
// glyphs merged in from system fonts when the launcher language needs them.

#include <string>
#include <vector>

struct ImFontAtlas;

namespace hv::ui {

// True when a Chinese / Korean font exists and loads, so that the language can be shown.
// Written by LoadUiFonts before the first frame, read afterwards.
extern bool ChineseFontLoaded;
extern bool KoreanFontLoaded;

struct FontFace {
  std::string path;
  int face = 0;  // index inside a font collection (.ttc)
};

struct FontCandidates {
  std::vector<FontFace> base;
  std::vector<FontFace> korean;
  std::vector<FontFace> chinese;
  // Pixel size of the merged CJK faces when their metrics cannot be read; otherwise they
  // are merged at the size whose em square matches the base font's.
  float mergeSize = 18.0f;
};

// This system's font files (Windows: its Fonts folder; Linux: DejaVu and Noto CJK).
FontCandidates PlatformFontCandidates();

// Fills the atlas and sets ChineseFontLoaded and KoreanFontLoaded. The CJK glyphs (tens of
// thousands) are merged only for the language that needs them ("ko", "cn"), so that the
// other languages start quickly; a switch to such a language later rebuilds the atlas
// with this call.
void LoadUiFonts(ImFontAtlas& atlas, const std::string& language,
                 const FontCandidates& candidates = PlatformFontCandidates());

// Whether the file exists and holds a usable font face at `face` (a TrueType/OpenType
// file, or a collection with that many faces).
bool FontFileLoads(const FontFace& font);

}  // namespace hv::ui
