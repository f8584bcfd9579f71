// `halvorn-publish keygen --out FILE` and `halvorn-publish sign-launcher --key FILE
// --package ZIP --version V --url URL`: the publisher's Ed25519 key and the signed
// "/launcher/version.json" for a launcher package. The private key never leaves its file
// (created owner-only); the public key printed by keygen goes into settings.bin as
// "update_public_key".
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "platform/os.h"
#include "platform/private_file.h"
#include "update/package_signature.h"

namespace {

constexpr const char* kProgram = "halvorn-publish";

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

int BadInput(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return hv::tool::kExitBadInput;
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "--name value" pairs; every name in `allowed`, each at most once. nullopt after a usage
// error was printed (its exit code in `rc`).
std::optional<std::map<std::string, std::string>> ParseOptions(const hv::tool::Args& args,
                                                                const std::vector<std::string>& allowed,
                                                                const std::string& command, int& rc) {
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    if (!known) {
      rc = hv::tool::UsageError(kProgram, command + ": unexpected argument '" + name + "'");
      return std::nullopt;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      rc = hv::tool::UsageError(kProgram, command + ": " + name + " needs a value");
      return std::nullopt;
    }
    if (values.count(name)) {
      rc = hv::tool::UsageError(kProgram, command + ": " + name + " given twice");
      return std::nullopt;
    }
    values[name] = args[++i];
  }
  for (const std::string& a : allowed) {
    if (!values.count(a)) {
      rc = hv::tool::UsageError(kProgram, command + ": " + a + " is required");
      return std::nullopt;
    }
  }
  return values;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(hv::os::ToFsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string RawPublicKey(EVP_PKEY* key) {
  std::string raw(hv::kEd25519PublicKeySize, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != hv::kEd25519PublicKeySize) {
    return {};
  }
  return raw;
}

int RunKeygen(const hv::tool::Args& args) {
  int rc = 0;
  auto options = ParseOptions(args, {"--out"}, "keygen", rc);
  if (!options) return rc;
  const std::string out = options->at("--out");

  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return BadInput("keygen: cannot generate an Ed25519 key");
  std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return BadInput("keygen: cannot encode the key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  const std::string text(data, static_cast<std::size_t>(size));
  const std::string pub = RawPublicKey(key.get());
  if (pub.empty()) return BadInput("keygen: cannot read the public key");

  // A signing key is never overwritten: losing it would strand every installed launcher.
  int error = 0;
  if (!hv::os::WritePrivateFile(out, text, error)) {
    if (hv::os::IsFileExistsError(error)) return BadInput("keygen: " + out + " exists already; not overwriting it");
    return BadInput("keygen: cannot write " + out + " (error " + std::to_string(error) + ")");
  }
  WriteStdout(hv::EncodeBase64(pub) + "\n");
  return hv::tool::kExitOk;
}

int RunSignLauncher(const hv::tool::Args& args) {
  int rc = 0;
  auto options = ParseOptions(args, {"--key", "--package", "--version", "--url"}, "sign-launcher", rc);
  if (!options) return rc;

  const std::optional<std::string> pemText = ReadWholeFile(options->at("--key"));
  if (!pemText) return BadInput("sign-launcher: cannot read the key file " + options->at("--key"));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pemText->data(), static_cast<int>(pemText->size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return BadInput("sign-launcher: " + options->at("--key") + " is not an Ed25519 private key in PEM");
  }

  const std::optional<std::string> package = ReadWholeFile(options->at("--package"));
  if (!package) return BadInput("sign-launcher: cannot read the package " + options->at("--package"));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(package->data(), package->size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return BadInput("sign-launcher: cannot hash the package");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sha256;
  for (unsigned i = 0; i < digestLength; ++i) {
    sha256 += kHex[digest[i] >> 4];
    sha256 += kHex[digest[i] & 15];
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::string signature(hv::kEd25519SignatureSize, '\0');
  std::size_t signatureLength = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &signatureLength,
                     reinterpret_cast<const unsigned char*>(package->data()), package->size()) != 1 ||
      signatureLength != hv::kEd25519SignatureSize) {
    return BadInput("sign-launcher: cannot sign the package");
  }

  const nlohmann::json doc = {
      {"version", options->at("--version")},
      {"launcher_url", options->at("--url")},
      {"sha256", sha256},
      {"signature", hv::EncodeBase64(signature)},
  };
  WriteStdout(doc.dump(4) + "\n");
  return hv::tool::kExitOk;
}

hv::tool::CommandRegistration keygenRegistration{
    {"keygen", "--out FILE",
     "new Ed25519 signing key as PEM in FILE (owner-only, never overwritten); prints the base64 public key "
     "for settings.bin \"update_public_key\"",
     RunKeygen}};

hv::tool::CommandRegistration signRegistration{
    {"sign-launcher", "--key FILE --package ZIP --version V --url URL",
     "print the signed /launcher/version.json for a launcher package", RunSignLauncher}};

}  // namespace
