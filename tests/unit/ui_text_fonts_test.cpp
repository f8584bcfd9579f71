// Label upper-casing and the UI font files.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "support/test_support.h"
#include "ui/fonts.h"
#include "ui/text.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Upper, ChangesLettersOfLatinAndCyrillicAndKeepsEverythingElse) {
  struct Case {
    std::string in, out;
  };
  // Most letters here sit 0x20 above their capitals, but ё (U+0451) sits 0x50 above Ё (U+0401). ÷
  // (U+00F7) lies among the lower-case Latin letters, and a plain shift by 0x20 would turn it into
  // × (U+00D7).
  const Case cases[] = {
      {"play", "PLAY"},
      {"Download / stop", "DOWNLOAD / STOP"},
      {"actualización", "ACTUALIZACIÓN"},
      {"instalação", "INSTALAÇÃO"},
      {"Установить", "УСТАНОВИТЬ"},
      {"ёжик", "ЁЖИК"},
      {"÷", "÷"},
      {"업데이트", "업데이트"},
      {"安装", "安装"},
      {"v1.0 – ok", "V1.0 – OK"},
      {std::string("a\xC3") + "b", std::string("A\xC3") + "B"},  // a cut sequence is copied as it is
      {"\xC1\xA1", "\xC1\xA1"},                                   // so is an overlong "a"
  };
  for (const Case& c : cases) EXPECT_EQ(ui::Utf8Upper(c.in), c.out) << c.in;
}

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

TEST(UiFonts, AFaceLoadsOnlyWhenTheFileHoldsIt) {
  if (!fs::exists(kDejaVu) || !fs::exists(kNotoCjk)) GTEST_SKIP() << "fonts-dejavu-core / fonts-noto-cjk not installed";
  ScopedWorkDir dir;
  WriteFile("not-a-font.ttf", "hello, this is text and no font at all");
  struct Case {
    std::string path;
    int face;
    bool loads;
  };
  // The .ttc is a collection, so the face index matters: 1 and 2 load, 40 is past its end. The
  // .ttf answers to face 0 but not to face 1.
  const Case cases[] = {
      {kDejaVu, 0, true},   {kDejaVu, 1, false},         {kNotoCjk, 1, true},
      {kNotoCjk, 2, true},  {kNotoCjk, 40, false},       {"not-a-font.ttf", 0, false},
      {"missing.ttf", 0, false}, {dir.str(), 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::FontFileLoads({c.path, c.face}), c.loads) << c.path << " face " << c.face;
}

// Builds the atlas for `language` and tells which of the probe glyphs it holds.
struct AtlasProbe {
  bool hangul = false, han = false, cyrillic = false;
};
// Glyphs merged into a font are found in that font, so looking at the first one is enough. The
// answers leave as plain bools because the atlas and its fonts end with this call.
AtlasProbe Build(const std::string& language, const ui::FontCandidates& candidates) {
  ImFontAtlas atlas;
  ui::LoadUiFonts(atlas, language, candidates);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the atlas, which fills the glyph tables; the lookups have to come
  // after it.
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  ImFont* font = atlas.Fonts[0];
  // The probes are 가, 中 and Ж. The lookup without fallback gives null for an absent glyph, where
  // the ordinary one would hand back a substitute and make the probe true.
  return {font->FindGlyphNoFallback(0xAC00) != nullptr, font->FindGlyphNoFallback(0x4E2D) != nullptr,
          font->FindGlyphNoFallback(0x0416) != nullptr};
}

TEST(UiFonts, CjkGlyphsAreMergedOnlyForTheirLanguageWhileTheFlagsTellWhatCouldBeShown) {
  if (!fs::exists(kDejaVu) || !fs::exists(kNotoCjk)) GTEST_SKIP() << "fonts-dejavu-core / fonts-noto-cjk not installed";
  const ui::FontCandidates system = ui::PlatformFontCandidates();
  struct Case {
    std::string language;
    bool hangul, han;
  };
  for (const Case& c : {Case{"en", false, false}, Case{"ko", true, false}, Case{"cn", false, true}}) {
    SCOPED_TRACE(c.language);
    const AtlasProbe p = Build(c.language, system);
    EXPECT_EQ(p.hangul, c.hangul);
    EXPECT_EQ(p.han, c.han);
    EXPECT_TRUE(p.cyrillic) << "the base font carries the Russian letters";
    // The flags are expected true in all three rounds, also for "en", where neither glyph is in
    // the atlas.
    EXPECT_TRUE(ui::KoreanFontLoaded);
    EXPECT_TRUE(ui::ChineseFontLoaded);
  }

  ui::FontCandidates noCjk = system;
  noCjk.korean = {{"/nonexistent/NotoSansCJK-Regular.ttc", 1}};
  // Two candidates must fail before one loads: a path that does not exist, then a face index
  // DejaVu does not have.
  noCjk.chinese = {{"/nonexistent/msyh.ttc"}, {kDejaVu, 3}, {kNotoCjk, 2}};
  const AtlasProbe p = Build("cn", noCjk);
  // This flag was true after the rounds above, so a load has to clear it as well as set it.
  EXPECT_FALSE(ui::KoreanFontLoaded);
  EXPECT_TRUE(ui::ChineseFontLoaded) << "the first candidate that loads is taken";
  EXPECT_TRUE(p.han);
}

// Hangul and Han beside Latin: with the em squares matched, a glyph's advance over a DejaVu
// digit's (0.636 em: 1303 of 2048 units) is its advance in ems (Han 1.0, Hangul 0.92 in
// Noto CJK) / 0.636. At a fixed merge size, Noto's taller lines drew them about 10 % small.
TEST(UiFonts, CjkGlyphsDrawAtTheSizeOfTheLatinTextBesideThem) {
  ASSERT_TRUE(fs::exists(kDejaVu) && fs::exists(kNotoCjk)) << "fonts-dejavu-core / fonts-noto-cjk not installed";
  struct Case {
    std::string language;
    ImWchar glyph;
    double ems;
  };
  for (const Case& c : {Case{"cn", 0x4E2D, 1.0}, Case{"ko", 0xAC00, 0.92}}) {
    const std::string& language = c.language;
    const ImWchar glyph = c.glyph;
    SCOPED_TRACE(language);
    ImFontAtlas atlas;
    ui::LoadUiFonts(atlas, language, ui::PlatformFontCandidates());
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    const ImFont* font = atlas.Fonts[0];
    const ImFontGlyph* wide = font->FindGlyphNoFallback(glyph);
    const ImFontGlyph* digit = font->FindGlyphNoFallback('0');
    ASSERT_TRUE(wide && digit);
    // Han: 2048 / 1303 = 1.572. Hangul: 0.92 times that, 1.446. A Han glyph drawn 10 % small would
    // give about 1.415, well outside the 0.04 allowed.
    EXPECT_NEAR(wide->AdvanceX / digit->AdvanceX, c.ems * 2048.0 / 1303.0, 0.04);
  }
}

}  // namespace
}  // namespace hv::test
