#pragma once
// A deployment can sign its manifests: "manifest.json.sig" beside manifest.json holds the
// base64 Ed25519 signature over the exact bytes of manifest.json, made with the private half
// of settings.bin "manifest_public_key". With that key set, a manifest without a valid
// signature is not used, so whoever serves or intercepts a mirror cannot choose what the
// launcher installs and starts.

#include <string>

namespace hv {

// Checks manifest.json text against the text of manifest.json.sig (base64, surrounding ASCII
// whitespace ignored). False with a short reason in `why`.
bool VerifyManifestSignature(const std::string& manifestText, const std::string& signatureFileText,
                             const std::string& publicKeyB64, std::string& why);

}  // namespace hv
