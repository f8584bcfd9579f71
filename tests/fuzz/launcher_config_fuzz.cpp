// config.json of any content: Load never fails, its own save can be loaded again, and
// nothing but config.json (and its temporary file) is written.
#include <cstdint>

#include "config/launcher_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  hv::fuzz::WriteBytes("config.json", hv::fuzz::AsText(data, size));
  {
    hv::LauncherConfig config("config.json", "settings.bin", "0123456789abcdef");
    config.Load();
    for (const auto& [id, entry] : config.Clients()) {
      hv::fuzz::Check(entry.id == id, "client entry under another id: " + id);
      hv::fuzz::Check(entry.custom_settings.is_object(), "custom_settings is not an object for " + id);
    }
    (void)config.Language();
    (void)config.LauncherUpdateRetryCount();
    config.Save();
  }
  {
    // What the store wrote is a config.json too.
    hv::LauncherConfig again("config.json", "settings.bin", "0123456789abcdef");
    again.Load();
    (void)again.Clients();
  }
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
