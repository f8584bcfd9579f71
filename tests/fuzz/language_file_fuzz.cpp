// languages/<code>.json of any content: loading it on top of English never crashes, and a
// key neither file defines still reads as itself.
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "i18n/language_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  std::filesystem::create_directories("languages");
  hv::fuzz::WriteBytes("languages/en.json", R"({"btn_play":"Play","status_ready":"Ready"})");
  const std::string input = hv::fuzz::AsText(data, size);
  hv::fuzz::WriteBytes("languages/zz.json", input);
  {
    hv::LanguageCatalog catalog;
    catalog.SetLanguage("zz");
    hv::fuzz::Check(catalog.CurrentCode() == "zz", "the language was not switched");
    const std::string text = catalog.Text("btn_play");
    hv::fuzz::Check(!text.empty() || input.find("btn_play") != std::string::npos, "an English label went empty");
    const std::string absent = "hv_fuzz_absent_key";
    hv::fuzz::Check(catalog.Text(absent) == absent || input.find(absent) != std::string::npos,
                    "an unknown key did not read as itself");
  }
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
