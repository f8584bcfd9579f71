#include "ui/fonts.h"

#include <cstdint>
#include <fstream>
#include <optional>

#include <imgui.h>

#include "platform/os.h"

namespace hv::ui {

bool ChineseFontLoaded = false;
bool KoreanFontLoaded = false;

namespace {

constexpr float kBaseSize = 18.0f;

// Latin-1 plus the Russian letters (U+0400-U+045F).
const ImWchar kBaseRanges[] = {0x0020, 0x00FF, 0x0400, 0x045F, 0};
const ImWchar kKoreanRanges[] = {0x3131, 0x3163, 0xAC00, 0xD7A3, 0};
const ImWchar kChineseRanges[] = {0x3000, 0x303F, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xFF00, 0xFFEF, 0};

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Adds the face when it loads; a merge goes into the last font added.
bool AddFace(ImFontAtlas& atlas, const FontFace& font, float size, const ImWchar* ranges, bool merge) {
  if (!FontFileLoads(font)) return false;
  ImFontConfig config;
  config.MergeMode = merge;
  config.FontNo = font.face;
  if (merge) config.OversampleH = 1;  // thousands of glyphs: keep the atlas small and quick
  return atlas.AddFontFromFileTTF(font.path.c_str(), size, &config, ranges) != nullptr;
}

std::uint16_t BigEndian16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The face's line height (hhea ascender - descender) in em units: ImGui sizes a font by
// that height, so faces whose lines differ draw their em squares at different sizes.
// nullopt when the tables cannot be read.
std::optional<float> LineHeightInEms(const FontFace& font) {
  std::ifstream in(os::ToFsPath(font.path), std::ios::binary);
  auto read = [&](std::uint64_t offset, unsigned char* into, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(n)));
  };
  unsigned char head[12] = {};
  if (!read(0, head, sizeof head)) return std::nullopt;
  std::uint64_t faceOffset = 0;
  if (BigEndian32(head) == 0x74746366u) {  // "ttcf": the offset table of face `face`
    unsigned char entry[4] = {};
    if (font.face < 0 || !read(12 + 4 * static_cast<std::uint64_t>(font.face), entry, 4)) return std::nullopt;
    faceOffset = BigEndian32(entry);
    if (!read(faceOffset, head, sizeof head)) return std::nullopt;
  }
  const unsigned tables = BigEndian16(head + 4);
  std::optional<float> unitsPerEm, lineHeight;
  for (unsigned i = 0; i < tables && i < 256; ++i) {
    unsigned char record[16] = {};
    if (!read(faceOffset + 12 + 16 * i, record, sizeof record)) return std::nullopt;
    const std::uint32_t tag = BigEndian32(record);
    const std::uint32_t offset = BigEndian32(record + 8);
    unsigned char data[8] = {};
    if (tag == 0x68656164u && read(offset + 18, data, 2)) unitsPerEm = BigEndian16(data);  // "head"
    if (tag == 0x68686561u && read(offset + 4, data, 4)) {                                  // "hhea"
      lineHeight = static_cast<float>(static_cast<std::int16_t>(BigEndian16(data))) -
                   static_cast<float>(static_cast<std::int16_t>(BigEndian16(data + 2)));
    }
  }
  if (!unitsPerEm || !lineHeight || *unitsPerEm <= 0 || *lineHeight <= 0) return std::nullopt;
  return *lineHeight / *unitsPerEm;
}

// The size to merge `face` at so that its em square matches the base font's.
float MatchingMergeSize(const std::optional<float>& baseLineEms, const FontFace& face, float fallback) {
  const std::optional<float> lineEms = LineHeightInEms(face);
  if (!baseLineEms || !lineEms) return fallback;
  return kBaseSize / *baseLineEms * *lineEms;
}

// Merges the first candidate that loads when `wanted`, at the size that matches the base
// font's letters; else only tests for one.
bool ProvideMatchingScript(ImFontAtlas& atlas, const std::vector<FontFace>& faces, const std::optional<float>& base,
                           float fallback, const ImWchar* ranges, bool wanted) {
  for (const FontFace& face : faces) {
    if (!wanted) {
      if (FontFileLoads(face)) return true;
      continue;
    }
    if (AddFace(atlas, face, MatchingMergeSize(base, face, fallback), ranges, true)) return true;
  }
  return false;
}

}  // namespace

bool FontFileLoads(const FontFace& font) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(os::ToFsPath(font.path), ec)) return false;
  std::ifstream in(os::ToFsPath(font.path), std::ios::binary);
  unsigned char head[12] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  const std::uint32_t tag = BigEndian32(head);
  if (tag == 0x74746366u) return font.face >= 0 && BigEndian32(head + 8) > static_cast<std::uint32_t>(font.face);  // "ttcf"
  const bool single = tag == 0x00010000u || tag == 0x4F54544Fu || tag == 0x74727565u;  // TrueType, "OTTO", "true"
  return single && font.face == 0;
}

FontCandidates PlatformFontCandidates() {
  FontCandidates c;
  if (os::IsWindows()) {
    // The launcher folder's own face last, so that Latin and Cyrillic text draws where the
    // system has neither (a bare or a Wine system) instead of ImGui's ASCII-only bitmap font.
    c.base = {{"C:/Windows/Fonts/segoeui.ttf"}, {"C:/Windows/Fonts/arial.ttf"}, {"fonts/DejaVuSans.ttf"}};
    c.korean = {{"C:/Windows/Fonts/malgun.ttf"}};
    c.chinese = {{"C:/Windows/Fonts/msyh.ttc"}, {"C:/Windows/Fonts/simhei.ttf"}, {"C:/Windows/Fonts/simsun.ttc"}};
    return c;
  }
  const std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  c.base = {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
            {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"}};
  c.korean = {{cjk, 1}};
  c.chinese = {{cjk, 2}};
  return c;
}

void LoadUiFonts(ImFontAtlas& atlas, const std::string& language, const FontCandidates& candidates) {
  bool based = false;
  std::optional<float> baseLineEms;
  for (const FontFace& face : candidates.base) {
    if (AddFace(atlas, face, kBaseSize, kBaseRanges, false)) {
      based = true;
      baseLineEms = LineHeightInEms(face);
      break;
    }
  }
  if (!based) atlas.AddFontDefault();
  ChineseFontLoaded = false;
  KoreanFontLoaded = false;
  const float fallback = candidates.mergeSize;
  KoreanFontLoaded =
      ProvideMatchingScript(atlas, candidates.korean, baseLineEms, fallback, kKoreanRanges, language == "ko");
  ChineseFontLoaded =
      ProvideMatchingScript(atlas, candidates.chinese, baseLineEms, fallback, kChineseRanges, language == "cn");
}

}  // namespace hv::ui
