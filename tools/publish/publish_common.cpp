/*
 * Parses command lines against option tables, reads files whole, and handles launcher packages:
 * one function builds a signed version document, another checks that a package can be unpacked.
 * SignLauncherPackage hashes the package bytes, has SignWithKeyFile sign a statement about them
 * and puts the results into one JSON object. CheckLauncherPackage works on a path and signs
 * nothing, so a caller that wants both has to call both. The signing and checking functions report
 * failure through `why`, while ParseArgs prints its own error and sets `rc`.
 */
#include "publish_common.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/os.h"
#include "system/hex.h"
#include "update/self_update/package_signature.h"
#include "update/archives/zip_extract.h"

namespace hv::publish {
namespace {

// With these deleters the OpenSSL objects in SignWithKeyFile are freed on each of its early
// returns.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The result points into `specs`, so it holds only while that vector lives unchanged.
const OptionSpec* FindSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& s : specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A zip file begins with a local file header, or with the end record when it is empty.
bool LooksLikeZip(const std::string& path) {
  std::ifstream in(hv::os::ToFsPath(path), std::ios::binary);
  char head[4] = {};
  // A file shorter than four bytes fails this read and counts as no zip.
  if (!in.read(head, sizeof head)) return false;
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == '\x03' && head[3] == '\x04') || (head[2] == '\x05' && head[3] == '\x06'));
}

}  // namespace

int BadInput(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return hv::tool::kExitBadInput;
}

// Writes by length, so a NUL byte in the text does not cut it short.
void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<ParsedArgs> ParseArgs(const hv::tool::Args& args, const std::vector<OptionSpec>& specs,
                                    const std::vector<std::string>& positionalNames, const std::string& command,
                                    int& rc) {
  // Sets `rc` only on an error; after a successful parse it still has the caller's value.
  auto usage = [&](const std::string& message) {
    rc = hv::tool::UsageError(kProgram, command + ": " + message);
    return std::nullopt;
  };
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single dash makes no option: "-x" is stored as a positional, while a bare "--" is looked
    // up like an option name.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (parsed.positionals.size() >= positionalNames.size()) return usage("unexpected argument '" + arg + "'");
      parsed.positionals.push_back(arg);
      continue;
    }
    const OptionSpec* spec = FindSpec(specs, arg);
    if (!spec) return usage("unexpected argument '" + arg + "'");
    if (parsed.Has(arg) && !spec->repeatable) return usage(arg + " given twice");
    if (!spec->takesValue) {
      parsed.flags.insert(arg);
      continue;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) return usage(arg + " needs a value");
    // For a repeatable option given as "--url a --url b", `values` ends with "b" and `lists` with
    // "a", "b". The ++i steps over the value, so the loop does not take it for an argument of its
    // own.
    parsed.values[arg] = args[++i];
    parsed.lists[arg].push_back(args[i]);
  }
  // Options may come in any order, so missing ones can be told only after the whole line is read.
  for (const OptionSpec& s : specs) {
    if (s.required && !parsed.Has(s.name)) return usage(s.name + " is required");
  }
  // The count of positionals found is also the index of the first missing name: with one of two
  // given, index 1 names the second.
  if (parsed.positionals.size() < positionalNames.size()) {
    return usage(positionalNames[parsed.positionals.size()] + " is required");
  }
  return parsed;
}

// An empty file gives an empty string, not nullopt. Binary mode keeps line endings as they are,
// which hashes and signatures depend on.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(hv::os::ToFsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// `package` holds the package's bytes, not its path.
std::optional<nlohmann::json> SignLauncherPackage(const std::string& keyPath, const std::string& package,
                                                  const std::string& version, const std::string& url,
                                                  std::string& why) {
  if (!hv::IsDottedVersion(version)) {
    why = "the version must be dot-separated numbers such as 1.0.186.0 (launchers compare versions that way)";
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(package.data(), package.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    why = "cannot hash the package";
    return std::nullopt;
  }
  const std::string sha256 = EncodeHex(digest, digestLength);
  // The statement is built from the same version, size and hex digest that go into the document
  // below; if one of them differed there, the signature would no longer match. SignWithKeyFile
  // fills `why` itself.
  const std::optional<std::string> signature =
      SignWithKeyFile(keyPath, hv::PackageStatement(version, package.size(), sha256), why);
  if (!signature) return std::nullopt;
  return nlohmann::json{
      {"version", version},
      {"launcher_url", url},
      {"size", package.size()},
      {"sha256", sha256},
      {"signature", *signature},
  };
}

std::optional<std::string> SignWithKeyFile(const std::string& keyPath, const std::string& message, std::string& why) {
  const std::optional<std::string> pemText = ReadWholeFile(keyPath);
  if (!pemText) {
    why = "cannot read the key file " + keyPath;
    return std::nullopt;
  }
  // The BIO reads the text in place without copying it, so `pemText` has to outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pemText->data(), static_cast<int>(pemText->size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
  // PEM can hold other key types, such as RSA, so the type is checked before anything is signed.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    why = keyPath + " is not an Ed25519 private key in PEM";
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::string signature(hv::kEd25519SignatureSize, '\0');
  std::size_t signatureLength = signature.size();
  // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL signs such
  // messages only in the one-shot call, not with Update and Final. `signatureLength` goes in as
  // the buffer size and comes back as the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &signatureLength,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      signatureLength != hv::kEd25519SignatureSize) {
    why = "cannot sign with " + keyPath;
    return std::nullopt;
  }
  return hv::EncodeBase64(signature);
}

bool CheckLauncherPackage(const std::string& path, std::string& why) {
  std::error_code ec;
  // This follows symbolic links, so a link to a regular file passes. When the status cannot be
  // read, exists() is false too and the first message covers both cases.
  const std::filesystem::file_status status = std::filesystem::status(hv::os::ToFsPath(path), ec);
  if (!std::filesystem::exists(status)) {
    why = "cannot read the package " + path;
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    why = path + " is not a regular file";
    return false;
  }
  // Packages are zip files on every system (older Windows launchers unpack them with
  // Expand-Archive, which reads nothing else).
  if (!LooksLikeZip(path)) {
    why = path + " is not a zip archive";
    return false;
  }
  std::uint64_t entries = 0;
  std::string error;
  if (!hv::CheckArchiveInProcess(path, entries, error)) {
    why = "the launcher cannot unpack " + path + " (" + error + ")";
    return false;
  }
  // An empty zip gets past LooksLikeZip by its end record, so it has to be refused by its count.
  if (entries == 0) {
    why = path + " holds no entries";
    return false;
  }
  return true;
}

}  // namespace hv::publish
