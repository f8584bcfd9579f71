// `halvorn-publish keygen --out FILE` and `halvorn-publish sign-launcher --key FILE
// --package ZIP --version V --url URL`: the publisher's Ed25519 key and the signed
// "/launcher/version.json" for a launcher package. The private key never leaves its file
// (created owner-only); the public key printed by keygen goes into settings.bin as
// "update_public_key".
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "platform/os.h"
#include "platform/private_file.h"
#include "publish_common.h"
#include "update/self_update/package_signature.h"

namespace {

using hv::publish::BadInput;
using hv::publish::WriteStdout;

// Makes an Ed25519 signing key pair and signs launcher packages, as two subcommands that share no
// state in memory. Keygen builds the PEM text in a memory BIO and reads the public half before it
// touches the disk, then writes the file and prints the base64 key. Signing checks the package,
// loads its bytes and passes them with the key's path to the signing helper, then prints the JSON.
// Each step returns early on failure, so stdout carries a result only on success.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns the key as raw bytes, not text, or an empty string on failure, which callers must test
// for.
std::string RawPublicKey(EVP_PKEY* key) {
  std::string raw(hv::kEd25519PublicKeySize, '\0');
  // In and out: OpenSSL reads the buffer's capacity here and stores the number of bytes written.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != hv::kEd25519PublicKeySize) {
    return {};
  }
  return raw;
}

int RunKeygen(const hv::tool::Args& args) {
  int rc = 0;
  auto options = hv::publish::ParseArgs(args, {{"--out"}}, {}, "keygen", rc);
  if (!options) return rc;
  const std::string out = options->Value("--out");

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return BadInput("keygen: cannot generate an Ed25519 key");
  std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase leave the PEM unencrypted, so its privacy rests on the file's
  // permissions.
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return BadInput("keygen: cannot encode the key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  // The data pointer belongs to the BIO and has no terminating zero, so the text is copied by its
  // explicit size.
  const std::string text(data, static_cast<std::size_t>(size));
  // Read before the file is written, so a failure here leaves no key file behind.
  const std::string pub = RawPublicKey(key.get());
  if (pub.empty()) return BadInput("keygen: cannot read the public key");

  // A signing key is never overwritten: losing it would strand every installed launcher.
  int error = 0;
  if (!hv::os::WritePrivateFile(out, text, error)) {
    if (hv::os::IsFileExistsError(error)) return BadInput("keygen: " + out + " exists already; not overwriting it");
    return BadInput("keygen: cannot write " + out + " (error " + std::to_string(error) + ")");
  }
  // Printed only once the private half is stored. The 32 raw bytes become 44 base64 characters.
  WriteStdout(hv::EncodeBase64(pub) + "\n");
  return hv::tool::kExitOk;
}

int RunSignLauncher(const hv::tool::Args& args) {
  int rc = 0;
  auto options = hv::publish::ParseArgs(args, {{"--key"}, {"--package"}, {"--version"}, {"--url"}}, {},
                                        "sign-launcher", rc);
  if (!options) return rc;
  std::string why;
  // Runs before the signing key is used, so a refused package never gets a signature.
  if (!hv::publish::CheckLauncherPackage(options->Value("--package"), why)) {
    return BadInput("sign-launcher: refusing the package: " + why);
  }
  const std::optional<std::string> package = hv::publish::ReadWholeFile(options->Value("--package"));
  if (!package) return BadInput("sign-launcher: cannot read the package " + options->Value("--package"));
  const auto doc = hv::publish::SignLauncherPackage(options->Value("--key"), *package, options->Value("--version"),
                                                    options->Value("--url"), why);
  if (!doc) return BadInput("sign-launcher: " + why);
  WriteStdout(doc->dump(4) + "\n");
  return hv::tool::kExitOk;
}

// Constructed during static initialization; RunKeygen has internal linkage and is reached through
// this entry.
hv::tool::CommandRegistration keygenRegistration{
    {"keygen", "--out FILE",
     "new Ed25519 signing key as PEM in FILE (owner-only, never overwritten); prints the base64 public key "
     "for settings.bin \"update_public_key\"",
     RunKeygen}};

hv::tool::CommandRegistration signRegistration{
    {"sign-launcher", "--key FILE --package ZIP --version V --url URL",
     "print the signed /launcher/version.json for a launcher package", RunSignLauncher}};

}  // namespace
