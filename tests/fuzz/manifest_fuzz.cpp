// manifest.json from a patch server: any text must parse without a crash, and every file
// entry that survives must name a path inside the install folder.
#include <cstdint>

#include "fuzz_support.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();  // launcher.log lands in the sandbox
  const hv::Manifest m = hv::ParseManifest(hv::fuzz::AsText(data, size));
  for (const hv::ManifestFile& f : m.files) {
    hv::fuzz::Check(f.path.empty() || (f.path[0] != '/' && f.path[0] != '\\'), "rooted path kept: " + f.path);
    hv::fuzz::Check(f.path.find(':') == std::string::npos, "drive or stream kept: " + f.path);
    std::size_t start = 0;
    while (start <= f.path.size()) {
      std::size_t end = f.path.find_first_of("/\\", start);
      if (end == std::string::npos) end = f.path.size();
      hv::fuzz::Check(f.path.substr(start, end - start) != "..", "climbing path kept: " + f.path);
      start = end + 1;
    }
    (void)f.ServerPath();
    (void)f.TransferSize();
  }
  for (const auto& [key, defs] : m.client_settings) (void)m.ClientSettingsFor(key).size();
  box.Clear();
  return 0;
}
