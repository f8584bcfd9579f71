// version.json from a mirror and the base64 members it carries: the package URLs derived
// from "launcher_url" stay under the mirrors for a relative path, base64 that decodes is
// canonical, and no forged statement ("version", "size", "sha256") and "signature" gets a
// package accepted.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "update/self_update/launcher_update.h"
#include "update/self_update/package_signature.h"

namespace {

const hv::MirrorList kMirrors = {"https://a.example/patch", "https://b.example/", "http://c.example"};
// base64 of 32 bytes: a well-formed public key nobody holds the secret half of.
constexpr const char* kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void CheckBase64(const std::string& text) {
  if (auto bytes = hv::DecodeBase64(text)) {
    hv::fuzz::Check(hv::EncodeBase64(*bytes) == text, "base64 accepted in a non-canonical form: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  const std::string body = hv::fuzz::AsText(data, size);
  CheckBase64(body);

  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return 0;

  auto text = [&doc](const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string url = text("launcher_url");
  const std::vector<std::string> candidates = hv::LauncherPackageCandidates(url, kMirrors);
  hv::fuzz::Check(url.empty() == candidates.empty(), "candidates for an empty url or none for a given one");
  std::set<std::string> seen;
  for (const std::string& c : candidates) {
    hv::fuzz::Check(seen.insert(c).second, "candidate listed twice: " + c);
    if (c == url) continue;
    bool underMirror = false;
    for (const std::string& m : {std::string("https://a.example/patch/"), std::string("https://b.example/"),
                                 std::string("http://c.example/")}) {
      underMirror = underMirror || StartsWith(c, m);
    }
    hv::fuzz::Check(underMirror, "candidate outside the mirrors: " + c);
  }

  const std::string signature = text("signature");
  CheckBase64(signature);
  CheckBase64(text("sha256"));

  hv::fuzz::WriteBytes("launcher_update.zip", body);
  std::optional<std::uint64_t> signedSize;
  if (auto it = doc.find("size"); it != doc.end() && it->is_number_unsigned()) signedSize = it->get<std::uint64_t>();
  hv::PackageCheck check{text("version"), signedSize, text("sha256"), signature, kPublicKey};
  std::string why;
  hv::fuzz::Check(!hv::VerifyPackage("launcher_update.zip", check, why), "a package with a forged signature passed");
  hv::fuzz::Check(!why.empty(), "a refusal without a reason");
  check.publicKeyB64 = text("public_key");
  CheckBase64(check.publicKeyB64);
  why.clear();
  if (hv::VerifyPackage("launcher_update.zip", check, why)) {
    // Only possible with a key the input chose itself: the check must then really hold.
    hv::fuzz::Check(!check.publicKeyB64.empty() && hv::DecodeBase64(check.publicKeyB64).has_value(),
                    "a package passed without a usable key");
  }
  box.Clear();
  return 0;
}
