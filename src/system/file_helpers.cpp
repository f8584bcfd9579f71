#include "system/file_helpers.h"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "system/hex.h"
#include "system/paths.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 64 * 1024;

// The shared existence test: "not found" means nothing is there, any other failure of the
// status query is raised so that the run's thread boundary sees it.
fs::file_status StatusOrThrow(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) {
    if (os::IsNotFoundError(ec)) return fs::file_status(fs::file_type::not_found);
    throw fs::filesystem_error("exists", p, ec);
  }
  return st;
}

bool ExistsQuietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Absolute (joined to the working folder when it has no root) and lexically normal,
// without a trailing empty element.
fs::path AbsoluteNormal(const std::string& path) {
  fs::path p = os::ToFsPath(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (p.has_root_name() && !p.has_root_directory()) {
      // Drive-relative ("C:dir"): joined to the working folder, drive dropped.
      p = cwd / p.relative_path();
    } else {
      p = cwd / p;
    }
  }
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Walks up from `p` to the nearest existing item; an empty path when none exists.
fs::path NearestExisting(fs::path p) {
  while (!ExistsQuietly(p)) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return {};
    p = parent;
  }
  return p;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> md{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : ctx_(new Context) { Reset(); }

Sha256Hasher::~Sha256Hasher() { delete ctx_; }

void Sha256Hasher::Reset() {
  failed_ = !ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256Hasher::Update(const void* data, std::size_t size) {
  if (!failed_ && size > 0 && EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) failed_ = true;
}

bool Sha256Hasher::FinishInto(unsigned char (&digest)[32]) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> full{};
  unsigned int length = 0;
  const bool ok = !failed_ && EVP_DigestFinal_ex(ctx_->md.get(), full.data(), &length) == 1 && length == 32;
  Reset();
  if (ok) std::copy(full.begin(), full.begin() + 32, digest);
  return ok;
}

std::string Sha256Hasher::Finish() {
  unsigned char digest[32];
  return FinishInto(digest) ? EncodeHex(digest, sizeof digest) : std::string();
}

namespace {

// Feeds `read` chunks into SHA-256 until it reports the end; "" on any failure.
template <typename Read>
std::string Sha256Of(Read&& read) {
  Sha256Hasher hasher;
  std::unique_ptr<char[]> buffer(new char[kHashChunk]);
  std::size_t got = 0;
  bool failed = false;
  while ((got = read(buffer.get(), kHashChunk, failed)) > 0) hasher.Update(buffer.get(), got);
  // A read error ends the loop too, and a partial digest is no digest.
  if (failed) return "";
  return hasher.Finish();
}

}  // namespace

std::string ComputeFileSha256(const std::string& path) {
  fs::path p = os::ToFsPath(path);
  fs::file_status st = StatusOrThrow(p);
  if (!fs::exists(st)) return "";
  // A folder opens as a stream on some systems and would hash like an empty file.
  if (fs::is_directory(st)) return "";

  std::ifstream in(p, std::ios::binary);
  if (!in.is_open()) return "";
  return Sha256Of([&](char* buffer, std::size_t capacity, bool& failed) -> std::size_t {
    if (!in) return 0;
    in.read(buffer, static_cast<std::streamsize>(capacity));
    // End of file sets eof and fail; a read error sets bad.
    failed = in.bad();
    return failed ? 0 : static_cast<std::size_t>(in.gcount());
  });
}

bool ReadExactlyAt(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size, int& error) {
  error = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  for (std::size_t done = 0; done < size;) {
    const std::int64_t got = os::ReadAt(file, offset + done, out + done, size - done, error);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string ComputeStreamSha256(std::FILE* stream) {
  if (!stream) return "";
  return Sha256Of([&](char* buffer, std::size_t capacity, bool& failed) -> std::size_t {
    const std::size_t got = std::fread(buffer, 1, capacity, stream);
    failed = got < capacity && std::ferror(stream);
    return failed ? 0 : got;
  });
}

std::uint64_t GetFileSizeOrZero(const std::string& path) {
  fs::path p = os::ToFsPath(path);
  if (!fs::exists(StatusOrThrow(p))) return 0;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(p, ec);
  if (ec) throw fs::filesystem_error("file_size", p, ec);
  return static_cast<std::uint64_t>(size);
}

bool PathExists(const std::string& path) { return fs::exists(StatusOrThrow(os::ToFsPath(path))); }

bool EnsureDirectory(const std::string& path, const std::string& root) {
  if (path.empty()) return true;
  fs::path p = os::ToFsPath(path);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!ec) return true;
  ClearReadOnlyAlongPath(path, root);
  ec.clear();
  fs::create_directories(p, ec);
  return !ec;
}

bool ClearReadOnlyAlongPath(const std::string& path, const std::string& root) {
  if (path.empty()) return true;
  fs::path start = NearestExisting(AbsoluteNormal(path));
  if (start.empty()) return true;

  // A hard-linked file shares its attribute with its other names: it is replaced by a new
  // file, and neither it nor its folder is changed for it.
  if (os::HasOtherLinks(os::FromFsPath(start))) return true;

  std::vector<fs::path> items{start};
  fs::path parent = start.parent_path();
  if (!parent.empty() && parent != start) items.push_back(parent);

  const std::string bound = root.empty() ? std::string() : os::FromFsPath(AbsoluteNormal(root));
  bool anySuccess = false;
  for (const fs::path& item : items) {
    std::string text = os::FromFsPath(item);
    // Only what lies strictly below the root (the root itself is not touched either).
    if (!bound.empty() && (!IsPathUnder(text, bound) || IsPathUnder(bound, text))) continue;
    std::optional<bool> readOnly = os::IsReadOnly(text);
    if (!readOnly) continue;
    if (!*readOnly || os::ClearReadOnly(text)) anySuccess = true;
  }
  return anySuccess;
}

std::uint64_t GetFreeDiskSpace(const std::string& path) {
  if (path.empty()) return 0;
  fs::path p = AbsoluteNormal(path);
  while (!ExistsQuietly(p)) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  return os::FreeDiskSpace(os::FromFsPath(p));
}

std::string LinkBelow(const std::string& root, const std::string& relative) {
  std::filesystem::path at = os::ToFsPath(root);
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    const std::string segment = relative.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    at /= os::ToFsPath(segment);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    if (ec || !std::filesystem::exists(status)) return "";  // nothing further down exists
    if (std::filesystem::is_symlink(status)) return os::FromFsPath(at);
  }
  return "";
}

bool RemoveWithoutFollowing(const std::string& path) {
  std::error_code ec;
  // remove_all removes a link itself, and does not descend through links inside a folder.
  fs::remove_all(os::ToFsPath(path), ec);
  return !ec;
}

os::OwnFile OpenTempFile(const std::string& root, const std::string& relative, os::OwnFileMode mode,
                         bool& removed) {
  removed = false;
  os::OwnFile opened = os::OpenOwnFile(root, relative, mode);
  if (!opened.inTheWay) return opened;
  const std::string path = root.empty() ? relative : root + "/" + relative;
  removed = RemoveWithoutFollowing(path);
  if (mode == os::OwnFileMode::Read || !removed) return opened;
  return os::OpenOwnFile(root, relative, mode);
}

std::pair<std::string, std::string> SplitBelowRoot(const std::string& root, const std::string& path) {
  if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      (path[root.size()] == '/' || path[root.size()] == '\\')) {
    return {root, path.substr(root.size() + 1)};
  }
  return {std::string(), path};
}

std::string AppendQueryParameter(const std::string& url, const std::string& key, const std::string& value) {
  if (url.empty() || key.empty() || value.empty()) return url;
  std::string out = url;
  out += url.find('?') == std::string::npos ? '?' : '&';
  out += key;
  out += '=';
  out += value;
  return out;
}

std::string AppendVersionQuery(const std::string& url, const std::string& version) {
  if (version.empty()) return url;
  return AppendQueryParameter(url, "v", version);
}

bool WriteFileAtomically(const std::filesystem::path& target, const std::string& content) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out << content;
    out.flush();
    if (!out) return false;
    out.close();
    if (out.fail()) return false;
  }
  std::error_code ec;
  return os::ReplaceFile(os::FromFsPath(tmp), os::FromFsPath(target), ec);
}

}  // namespace hv
