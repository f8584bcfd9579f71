// Mirror choice and package URLs of the launcher self-update, and the package check.
#include "update/self_update/launcher_update.h"

#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "update/self_update/package_signature.h"
#include "support/signing_key.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hv::test::WriteFile;

// A fixed clock handed in as an argument, so the age limits can be tested to the second without
// waiting.
constexpr std::int64_t kNow = 2'000'000;
constexpr std::int64_t kTtl = hv::LAUNCHER_MIRROR_TTL;

// An empty url stands for nothing remembered, and the default time of 0 for never saved.
struct Remembered {
  std::string url;
  std::int64_t at = 0;
};

TEST(ChooseLauncherMirror, RememberedLauncherMirrorThenNewestClientMirror) {
  const hv::MirrorList list = {"http://a", "http://b", "http://c"};
  struct Case {
    const char* name;
    Remembered launcher;
    Remembered classic, interlude, salvation;
    std::string expected;
  };
  // The launcher's own mirror is used when its time is above zero, its age is below the limit and
  // its text equals a listed entry: an age of kTtl - 1 passes, kTtl does not. Otherwise the newest
  // client mirror meeting the same conditions is taken. In the passed-over case the mirror gone is
  // newest but unlisted, c is one second too old, and a wins with 60 seconds left. With no
  // candidate the result is empty.
  const std::vector<Case> cases = {
      {"nothing remembered", {}, {}, {}, {}, ""},
      {"launcher mirror fresh", {"http://b", kNow - 10}, {"http://c", kNow - 1}, {}, {}, "http://b"},
      {"launcher mirror one second short of the limit", {"http://b", kNow - kTtl + 1}, {}, {}, {}, "http://b"},
      {"launcher mirror exactly at the limit", {"http://b", kNow - kTtl}, {"http://c", kNow - 5}, {}, {}, "http://c"},
      {"launcher mirror never saved", {"http://b", 0}, {}, {}, {}, ""},
      {"launcher mirror no longer listed", {"http://gone", kNow - 1}, {"http://a", kNow - 9}, {}, {}, "http://a"},
      {"launcher mirror listed with another spelling", {"http://b/", kNow - 1}, {}, {}, {}, ""},
      {"newest client mirror wins",
       {},
       {"http://a", kNow - 300},
       {"http://c", kNow - 100},
       {"http://b", kNow - 200},
       "http://c"},
      {"equal times: first client in id order", {}, {"http://b", kNow - 7}, {"http://c", kNow - 7}, {}, "http://b"},
      {"unlisted and expired client mirrors are passed over",
       {},
       {"http://gone", kNow - 1},
       {"http://c", kNow - kTtl - 1},
       {"http://a", kNow - kTtl + 60},
       "http://a"},
      {"client mirror never saved", {}, {"http://a", 0}, {"http://b", -5}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's configuration from being loaded by the next.
    hv::test::ScopedWorkDir dir;
    hv::LauncherConfig config("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
    config.Load();
    // Skipped for an empty url, so that these cases run with the launcher mirror as Load left it.
    if (!c.launcher.url.empty()) config.SetLauncherPreferredBaseUrl(c.launcher.url, c.launcher.at);
    const std::vector<std::pair<std::string, Remembered>> clients = {
        {"classic", c.classic}, {"interlude", c.interlude}, {"salvation", c.salvation}};
    for (const auto& [id, r] : clients) {
      // Stops the test if the client entry cannot be changed, since the choice would otherwise be
      // judged on incomplete data. Clients without a mirror get an empty url and time 0.
      ASSERT_TRUE(config.ModifyClient(id, [&](hv::ClientEntry& e) {
        e.preferred_patch_base_url = r.url;
        e.preferred_patch_base_url_set_at = r.at;
      }));
    }
    EXPECT_EQ(hv::ChooseLauncherMirror(config, list, kNow, kTtl), c.expected);
  }
}

TEST(LauncherPackageCandidates, AbsoluteAndRelativeUrlsAcrossMirrors) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string url;
    List order;
    List expected;
  };
  const List ab = {"http://a", "http://b"};
  const std::vector<Case> cases = {
      {"empty url", "", ab, {}},
      {"absolute under the first mirror", "http://a/launcher/l.zip", ab, {"http://a/launcher/l.zip", "http://b/launcher/l.zip"}},
      {"absolute under the second mirror",
       "http://b/launcher/l.zip",
       ab,
       {"http://b/launcher/l.zip", "http://a/launcher/l.zip"}},
      {"absolute outside every mirror", "https://cdn.example/l.zip", ab, {"https://cdn.example/l.zip"}},
      {"mirror bases with trailing separators",
       "https://a/dl/l.zip",
       {"https://a/", "http://b\\", "http://c//"},
       {"https://a/dl/l.zip", "http://b/dl/l.zip", "http://c/dl/l.zip"}},
      {"a base that is only a text prefix does not match", "http://ab/l.zip", ab, {"http://ab/l.zip"}},
      {"relative path", "launcher/l.zip", ab, {"http://a/launcher/l.zip", "http://b/launcher/l.zip"}},
      {"leading separators dropped", "/\\/launcher/l.zip", ab, {"http://a/launcher/l.zip", "http://b/launcher/l.zip"}},
      {"bases equal after normalising give one candidate", "l.zip", {"http://a", "http://a/"}, {"http://a/l.zip"}},
      {"scheme is case-sensitive, so this is a path", "HTTP://a/l.zip", {"http://a"}, {"http://a/HTTP://a/l.zip"}},
      {"relative with no mirrors", "l.zip", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hv::LauncherPackageCandidates(c.url, c.order), c.expected) << c.name;
  }
}

TEST(Base64, StandardVectorsAndStrictDecoding) {
  // The last plain text is given with its length because it holds a zero byte, at which a
  // constructor without a length would stop.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(hv::EncodeBase64(plain), encoded);
    EXPECT_EQ(hv::DecodeBase64(encoded), plain) << encoded;
  }
  // Besides wrong padding, line breaks, spaces and the URL alphabet, unused bits must be zero.
  // Zg== and Zh== would both decode to f, but h leaves a one in the four spare bits and is
  // refused, so a value has a single accepted spelling.
  for (const std::string bad : {"Zg=", "Zg", "Zg=a", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm9-",
                                "Zm9_", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(hv::DecodeBase64(bad).has_value()) << "'" << bad << "'";
  }
}

// A publisher key made with OpenSSL directly, apart from the publishing tool.
using TestKey = hv::test::SigningKey;

// Computes the digest with OpenSSL directly, so the expected value does not come from the code
// under test.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high half of the byte comes first, so 0xAF becomes af; 32 digest bytes give 64 characters.
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DottedVersions, ComparedNumberByNumber) {
  struct Case {
    std::string a, b;
    // Holds the sign of the comparison, or nothing when one of the two texts is not a valid
    // version.
    std::optional<int> order;
  };
  const std::vector<Case> cases = {
      {"1.0.185.0", "1.0.185.0", 0},
      {"1.0.185.0", "1.0.100.0", 1},
      {"1.0.100.0", "1.0.185.0", -1},
      {"1.0.99.0", "1.0.100.0", -1},  // not compared as text
      {"1.0.185.10", "1.0.185.9", 1},
      {"2", "1.9.9.9", 1},
      {"1.2", "1.2.0.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"01.002", "1.2", 0},
      {"1.0.99999999999999999999999", "1.0.99999999999999999999998", 1},  // beyond 64 bits
      {"1.0.185.0", "", std::nullopt},
      {"1..185", "1.0", std::nullopt},
      {".1", "1.0", std::nullopt},
      {"1.", "1.0", std::nullopt},
      {"1.0.186.0-beta", "1.0", std::nullopt},
      {"1.0", " 1.0", std::nullopt},
      {"+1.0", "1.0", std::nullopt},
      {std::string(65, '1'), "1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<int> got = hv::CompareDottedVersions(c.a, c.b);
    EXPECT_EQ(got.has_value(), c.order.has_value()) << c.a << " vs " << c.b;
    if (got && c.order) {
      // Reduced to -1, 0 or 1 first, because the test relies on the sign of the result and not on
      // its size.
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.order) << c.a << " vs " << c.b;
    }
  }
}

TEST(PackageStatement, FixedTextForm) {
  // This text is what gets signed, so a change to a single byte of it, the final line break
  // included, makes existing signatures fail. The digest is written in lower case whatever case it
  // arrives in.
  EXPECT_EQ(hv::PackageStatement("1.0.186.0", 1234, std::string(32, 'A') + std::string(32, 'f')),
            "halvorn launcher package\nversion=1.0.186.0\nsize=1234\nsha256=" + std::string(32, 'a') +
                std::string(32, 'f') + "\n");
}

TEST(VerifyPackage, StatementFileAndKeyMustAllMatch) {
  hv::test::ScopedWorkDir dir;
  const TestKey key, otherKey;
  // The length 33 is passed because the text contains a zero byte. The size cases below depend on
  // it.
  const std::string package = std::string("PK\x03\x04 launcher bytes \0 with a zero", 33);
  const std::string version = "1.0.186.0";
  WriteFile("launcher_update.zip", package);
  const std::string digest = Sha256Hex(package);
  // The valid starting point. Most cases change one part of a copy, so the expected reason can be
  // traced to that part.
  const hv::PackageCheck good{version, package.size(), digest,
                              key.Sign(hv::PackageStatement(version, package.size(), digest)), key.publicB64};
  struct Case {
    const char* name;
    hv::PackageCheck check;
    bool ok;
    std::string why;
  };
  // Works on its own copy, so a change made for one case does not reach another.
  auto with = [&](auto change) {
    hv::PackageCheck c = good;
    change(c);
    return c;
  };
  // Signed statements about other packages, each right in every other respect.
  auto signedFor = [&](const std::string& v, std::uint64_t size, const std::string& sha) {
    return with([&](auto& c) {
      c.version = v;
      c.size = size;
      c.sha256Hex = sha;
      c.signatureB64 = key.Sign(hv::PackageStatement(v, size, sha));
    });
  };
  // The reasons also show the order of the checks: a size altered without a new signature fails at
  // the signature, before the file matters. Sizes signed anew get as far as the file. With 32
  // signed the file of 33 bytes is reported as more, and with 34 signed the real count of 33 is
  // given.
  const std::vector<Case> cases = {
      {"signed package", good, true, ""},
      {"upper-case digest", with([&](auto& c) { c.sha256Hex = Upper(c.sha256Hex); }), true, ""},
      {"no key", with([](auto& c) { c.publicKeyB64 = ""; }), false, "no update_public_key"},
      {"key not base64", with([](auto& c) { c.publicKeyB64 = "not a key!"; }), false, "update_public_key is not"},
      {"key of wrong length", with([](auto& c) { c.publicKeyB64 = hv::EncodeBase64(std::string(31, 'k')); }), false,
       "update_public_key is not"},
      {"another publisher's key", with([&](auto& c) { c.publicKeyB64 = otherKey.publicB64; }), false,
       "signature does not match"},
      {"version changed after signing", with([](auto& c) { c.version = "1.0.187.0"; }), false,
       "signature does not match"},
      {"size changed after signing", with([](auto& c) { c.size = *c.size + 1; }), false, "signature does not match"},
      {"version not dotted numbers", with([](auto& c) { c.version = "1.0.186.0-rc"; }), false,
       "version is not dot-separated numbers"},
      {"size missing", with([](auto& c) { c.size.reset(); }), false, "size is missing"},
      {"size zero", signedFor(version, 0, digest), false, "size is missing"},
      {"digest missing", with([](auto& c) { c.sha256Hex = ""; }), false, "sha256 is missing"},
      {"digest too short", with([](auto& c) { c.sha256Hex.pop_back(); }), false, "sha256 is missing"},
      {"digest not hex", with([](auto& c) { c.sha256Hex[0] = 'g'; }), false, "sha256 is missing"},
      {"signed digest of other bytes", signedFor(version, package.size(), Sha256Hex(package + "x")), false,
       "sha256 mismatch"},
      {"signed size one short", signedFor(version, package.size() - 1, digest), false,
       "size mismatch expected=32 actual=more"},
      {"signed size one over", signedFor(version, package.size() + 1, digest), false,
       "size mismatch expected=34 actual=33"},
      {"signature missing", with([](auto& c) { c.signatureB64 = ""; }), false, "signature is missing"},
      {"signature not base64", with([](auto& c) { c.signatureB64[5] = '*'; }), false, "signature is missing"},
      {"signature of wrong length", with([](auto& c) { c.signatureB64 = hv::EncodeBase64(std::string(63, 's')); }),
       false, "signature is missing"},
      {"signature over the package bytes", with([&](auto& c) { c.signatureB64 = key.Sign(package); }), false,
       "signature does not match"},
      {"signature by another key",
       with([&](auto& c) { c.signatureB64 = otherKey.Sign(hv::PackageStatement(version, package.size(), digest)); }),
       false, "signature does not match"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message from an earlier case cannot satisfy a later one.
    std::string why;
    EXPECT_EQ(hv::VerifyPackage("launcher_update.zip", c.check, why), c.ok) << c.name;
    // The reason is matched as part of the message. For accepted packages the expected text is
    // empty and is found in anything, hence the separate check below that nothing was written.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(why, "") << c.name;
    }
  }

  std::string why;
  EXPECT_FALSE(hv::VerifyPackage("no-such.zip", good, why));
  EXPECT_EQ(why, "cannot read the package");
  // The statement alone needs no file.
  EXPECT_TRUE(hv::VerifyStatement(good, why)) << why;
  // A package changed after signing, with the digest and signature of the original.
  WriteFile("launcher_update.zip", package.substr(0, package.size() - 1) + "!");
  // The replacement keeps the length at 33, so the size still agrees and the digest is what
  // exposes the change. The statement passes because it does not look at the file.
  EXPECT_TRUE(hv::VerifyStatement(good, why)) << why;
  EXPECT_FALSE(hv::VerifyPackage("launcher_update.zip", good, why));
  EXPECT_NE(why.find("sha256 mismatch"), std::string::npos) << why;
}

// A package far larger than the memory the process may use is still checked: the file is
// streamed, not read whole.
TEST(VerifyPackage, LargePackageIsCheckedWithinBoundedMemory) {
  hv::test::ScopedWorkDir dir;
  constexpr std::uint64_t kSize = 512ull << 20;
  { std::ofstream(dir.path() / "big.zip"); }
  fs::resize_file(dir.path() / "big.zip", kSize);  // sparse: costs no disk
  const TestKey key;
  std::string digest;
  {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // The extended file has no data and reads as zeros, so feeding 512 blocks of 1 MiB of zeros
    // gives its digest without reading it.
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t i = 0; i < (kSize >> 20); ++i) EVP_DigestUpdate(ctx.get(), zeros.data(), zeros.size());
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) digest += {hex[d[i] >> 4], hex[d[i] & 15]};
  }
  const hv::PackageCheck check{"1.0.186.0", kSize, digest,
                               key.Sign(hv::PackageStatement("1.0.186.0", kSize, digest)), key.publicB64};
  const std::string path = (dir.path() / "big.zip").string();
  // The memory limit is set in a child process because it also lowers the hard limit, which an
  // ordinary process cannot raise again. The test process itself stays unrestricted.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the process already maps plus 128 MiB: a quarter of the package.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (128u << 20);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    // Reading the file whole would exceed the limit and typically throw bad_alloc, which becomes
    // exit code 2, apart from 1 for a refused package. _exit ends the child without running the
    // destructors and exit handlers it inherited from the test.
    try {
      std::string why;
      ::_exit(hv::VerifyPackage(path, check, why) ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning just when the child ended normally, so a death by signal is caught
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
