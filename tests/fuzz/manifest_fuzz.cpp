// manifest.json from a patch server: any text must parse or be refused without a crash, and
// a manifest that is taken names only normalised paths inside the install folder, each once.
#include <cstdint>
#include <set>

#include "fuzz_support.h"
#include "system/paths.h"
#include "update/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();  // launcher.log lands in the sandbox
  hv::ManifestRefusal why;
  const std::optional<hv::Manifest> parsed = hv::ParseManifest(hv::fuzz::AsText(data, size), &why);
  if (!parsed) {
    hv::fuzz::Check(!why.reason.empty(), "a refusal without a reason");
    box.Clear();
    return 0;
  }
  const hv::Manifest& m = *parsed;
  std::set<std::string> seen;
  for (const hv::ManifestFile& f : m.files) {
    hv::fuzz::Check(hv::SafeRelativePath(f.path) == f.path, "unsafe or unnormalised path kept: " + f.path);
    hv::fuzz::Check(hv::UncreatablePathReason(f.path) == nullptr, "uncreatable path kept: " + f.path);
    hv::fuzz::Check(seen.insert(f.path).second, "path kept twice: " + f.path);
    hv::fuzz::Check(f.IsDelete() || !f.sha256.empty(), "file without a digest kept: " + f.path);
    (void)f.ServerPath();
    (void)f.TransferSize();
  }
  hv::fuzz::Check(m.run_path.empty() || seen.count(m.run_path) == 1, "run_path names no file: " + m.run_path);
  for (const auto& [key, defs] : m.client_settings) (void)m.ClientSettingsFor(key).size();
  hv::LogManifestParsed(m);
  box.Clear();
  return 0;
}
