#include "ui/fonts.h"

#include <cstdint>
#include <fstream>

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

// Merges the first candidate that loads when `wanted`, else only tests for one.
bool ProvideScript(ImFontAtlas& atlas, const std::vector<FontFace>& faces, float size, const ImWchar* ranges,
                   bool wanted) {
  for (const FontFace& face : faces) {
    if (wanted ? AddFace(atlas, face, size, ranges, true) : FontFileLoads(face)) return true;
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
  // Noto CJK draws its glyphs smaller inside the em square than DejaVu draws Latin ones.
  c.mergeSize = 20.0f;
  return c;
}

void LoadUiFonts(ImFontAtlas& atlas, const std::string& language, const FontCandidates& candidates) {
  bool based = false;
  for (const FontFace& face : candidates.base) {
    if (AddFace(atlas, face, kBaseSize, kBaseRanges, false)) {
      based = true;
      break;
    }
  }
  if (!based) atlas.AddFontDefault();
  ChineseFontLoaded = false;
  KoreanFontLoaded = false;
  KoreanFontLoaded = ProvideScript(atlas, candidates.korean, candidates.mergeSize, kKoreanRanges, language == "ko");
  ChineseFontLoaded = ProvideScript(atlas, candidates.chinese, candidates.mergeSize, kChineseRanges, language == "cn");
}

}  // namespace hv::ui
