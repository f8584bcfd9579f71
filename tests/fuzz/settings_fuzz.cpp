// settings.bin: hex text XOR-ed with the deployment key. Any file must decode to a usable
// configuration or to the fallback, and the hex layer must round-trip what it accepts.
#include <cstdint>

#include "config/launcher_config.h"
#include "config/settings_file.h"
#include "system/hex.h"
#include "fuzz_support.h"

namespace {
constexpr const char* kKey = "0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const std::string input = hv::fuzz::AsText(data, size);

  // The input read as the plain JSON the payload unscrambles to.
  std::string why;
  if (auto parsed = hv::ParseDeploymentSettings(input, &why)) {
    hv::fuzz::Check(why.empty(), "a reason given for a success");
    if (!parsed->patch_url.empty()) {
      hv::fuzz::Check(!parsed->mirror_urls.empty() && parsed->mirror_urls.front() == parsed->patch_url,
                      "patch_url is not the first mirror");
    }
  } else {
    hv::fuzz::Check(!why.empty(), "a refusal without a reason");
  }

  // The input read as a settings.bin text.
  const std::string token = hv::FirstToken(input);
  hv::fuzz::Check(token.size() <= input.size(), "token longer than its text");
  if (auto bytes = hv::DecodeHex(token)) {
    hv::fuzz::Check(bytes->size() == (token.size() + 1) / 2, "hex decoded to a wrong length");
    if (token.size() % 2 == 0) {
      const auto again = hv::DecodeHex(hv::EncodeHex(*bytes));
      hv::fuzz::Check(again && *again == *bytes, "hex does not round-trip");
    }
    const auto plain = hv::DecodeSettingsPayload(token, kKey);
    hv::fuzz::Check(plain.has_value(), "payload refused although its hex decodes");
    hv::fuzz::Check(hv::DecodeSettingsPayload(hv::EncodeSettingsPayload(*plain, kKey), kKey) == *plain,
                    "payload does not round-trip");
  }

  // The whole file through the store; it must always end up with a mirror list.
  hv::fuzz::WriteBytes("settings.bin", input);
  hv::LauncherConfig config("config.json", "settings.bin", kKey);
  config.LoadSettingsFile();
  hv::fuzz::Check(!config.MirrorUrls().empty(), "no mirror list after loading settings.bin");
  box.Clear();
  return 0;
}
