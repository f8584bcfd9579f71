// `halvorn-publish client --id CLIENT --version V --run-path PATH [--compress-min BYTES]
// [--settings] [--options DIR] [--key FILE] SOURCE_DIR OUTPUT_DIR`: turns a client folder into the patch
// tree of one client, OUTPUT_DIR/<CLIENT>/manifest.json and OUTPUT_DIR/<CLIENT>/files/...
//
// Every file is streamed once for its SHA-256 and, from --compress-min bytes on, for its
// raw-DEFLATE transfer form ("files/<path>.gz"), which is kept only when it is smaller.
// Memory stays bounded whatever the file sizes. The tree is built in a folder beside the
// target and renamed into place at the end, so a refused or failed run leaves the previous
// tree as it was and no half-written one.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "client_settings.h"
#include "platform/os.h"
#include "publish_common.h"
#include "system/paths.h"
#include "update/manifest.h"
#include "update/zip_extract.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using hv::publish::BadInput;

constexpr std::uint64_t kDefaultCompressMin = 64 * 1024;
// The launcher's inflater counts in 32 bits on Windows: a file with a transfer form must
// stay below 4 GiB (its transfer form is smaller still).
constexpr std::uint64_t kCompressLimit = std::uint64_t{1} << 32;
constexpr std::size_t kChunk = 1 << 20;
constexpr const char* kOptionsFolder = "options";

// A refusal or failure of this run; its text is the error line.
struct PublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Narrow(const fs::path& p) { return hv::os::FromFsPath(p); }

std::string SystemError(const std::string& what, const fs::path& path, int error) {
  return what + " " + Narrow(path) + ": " + std::strerror(error);
}

bool IsValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Why the launcher could not take `rel` as a manifest path, or "" when it can. The launcher
// drops paths its path rule refuses, and reads "\" as a separator and drops empty and "."
// segments, which would put the file somewhere else than here.
std::string PathProblem(const std::string& rel) {
  if (!IsValidUtf8(rel)) return "its name is not UTF-8 text";
  hv::RelativePathFault fault = hv::RelativePathFault::kNone;
  const std::optional<std::string> safe = hv::SafeRelativePath(rel, &fault);
  switch (fault) {
    case hv::RelativePathFault::kEmpty:
    case hv::RelativePathFault::kRooted:
      return "it is not a relative path";
    case hv::RelativePathFault::kDrive:
      return "its name contains ':'";
    case hv::RelativePathFault::kControl:
      return "its name contains a control character";
    default:
      break;
  }
  if (rel.find('\\') != std::string::npos) return "its name contains '\\', which the launcher reads as a folder separator";
  if (!safe || *safe != rel) return "it has an empty, '.' or '..' segment";
  return "";
}

bool IsUnder(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct SourceFile {
  std::string path;  // manifest path, "/" separated
  fs::path source;
};

// Collects the regular files under a folder in name order. Links are followed when they
// stay inside the folder; one that leaves it, dangles or closes a loop is refused, and so
// is anything that is neither a file nor a folder.
class SourceWalker {
 public:
  explicit SourceWalker(fs::path root) : root_(std::move(root)) {}

  std::vector<SourceFile> Walk() {
    std::vector<SourceFile> files;
    stack_.push_back(root_);
    WalkFolder(root_, "", files);
    return files;
  }

 private:
  void WalkFolder(const fs::path& folder, const std::string& prefix, std::vector<SourceFile>& out) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) throw PublishError(SystemError("cannot list", folder, ec.value()));
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string rel = prefix.empty() ? Narrow(entry.filename()) : prefix + "/" + Narrow(entry.filename());
      if (const std::string why = PathProblem(rel); !why.empty()) {
        throw PublishError("refusing " + rel + ": " + why);
      }
      const fs::file_status linkStatus = fs::symlink_status(entry, ec);
      if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
      fs::path resolved = entry;
      if (fs::is_symlink(linkStatus)) {
        resolved = fs::canonical(entry, ec);
        if (ec) throw PublishError("refusing " + rel + ": the symbolic link points to nothing usable");
        if (!IsUnder(resolved, root_)) {
          throw PublishError("refusing " + rel + ": the symbolic link points outside the source folder, to " +
                             Narrow(resolved));
        }
      }
      const fs::file_status status = fs::status(resolved, ec);
      if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
      if (fs::is_directory(status)) {
        const fs::path canonical = fs::canonical(resolved, ec);
        if (ec) throw PublishError(SystemError("cannot read", entry, ec.value()));
        if (std::find(stack_.begin(), stack_.end(), canonical) != stack_.end()) {
          throw PublishError("refusing " + rel + ": the symbolic link leads back into a folder that contains it");
        }
        stack_.push_back(canonical);
        WalkFolder(entry, rel, out);
        stack_.pop_back();
      } else if (fs::is_regular_file(status)) {
        out.push_back({rel, entry});
      } else {
        throw PublishError("refusing " + rel + ": it is neither a regular file nor a folder");
      }
    }
  }

  fs::path root_;
  std::vector<fs::path> stack_;  // the canonical folders on the way down, to catch link loops
};

// Players on Windows see one file where names differ only in case, and a file cannot share
// its name with a folder there either.
void CheckCaseClashes(const std::vector<SourceFile>& files) {
  std::map<std::string, std::string> byLower;
  std::map<std::string, std::string> folders;  // lower-case folder -> a file below it
  for (const SourceFile& f : files) {
    const std::string lower = AsciiLower(f.path);
    auto [it, inserted] = byLower.emplace(lower, f.path);
    if (!inserted && it->second == f.path) {
      throw PublishError("refusing " + f.path + ": the source folder has a file where an option archive goes");
    }
    if (!inserted) throw PublishError("refusing " + f.path + ": it differs from " + it->second + " only in case");
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      folders.emplace(lower.substr(0, slash), f.path);
    }
  }
  for (const auto& [lower, path] : byLower) {
    if (auto it = folders.find(lower); it != folders.end()) {
      throw PublishError("refusing " + path + ": a folder of the same name (up to case) holds " + it->second);
    }
  }
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw PublishError("cannot start SHA-256");
  }
  void Update(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw PublishError("SHA-256 failed");
  }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw PublishError("SHA-256 failed");
    return hv::publish::HexLower(digest, length);
  }

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx_;
};

class Reader {
 public:
  explicit Reader(const fs::path& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw PublishError(SystemError("cannot open", path, errno));
  }
  // Bytes read into buf (0 at the end).
  std::size_t Read(char* buf, std::size_t n) {
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) throw PublishError(SystemError("cannot read", path_, errno));
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  fs::path path_;
  std::ifstream in_;
};

class Writer {
 public:
  explicit Writer(const fs::path& path) : path_(path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw PublishError(SystemError("cannot create", path.parent_path(), ec.value()));
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) throw PublishError(SystemError("cannot create", path, errno));
  }
  void Write(const void* data, std::size_t n) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out_) throw PublishError(SystemError("cannot write", path_, errno));
  }
  void Close() {
    out_.close();
    if (!out_) throw PublishError(SystemError("cannot write", path_, errno));
  }

 private:
  fs::path path_;
  std::ofstream out_;
};

struct Written {
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies the file, hashing the bytes written.
Written CopyFile(const fs::path& from, const fs::path& to) {
  Reader in(from);
  Writer out(to);
  Sha256 sha;
  std::vector<char> buf(kChunk);
  Written w;
  while (std::size_t n = in.Read(buf.data(), buf.size())) {
    sha.Update(buf.data(), n);
    out.Write(buf.data(), n);
    w.size += n;
  }
  out.Close();
  w.sha256 = sha.Hex();
  return w;
}

// Streams the file through raw DEFLATE (no zlib or gzip wrapper, as the launcher inflates
// with window bits -15) into `to`; `plain` describes the bytes read, the result the form.
Written DeflateFile(const fs::path& from, const fs::path& to, Written& plain) {
  Reader in(from);
  Writer out(to);
  Sha256 plainSha, formSha;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw PublishError("cannot start compression for " + Narrow(from));
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<char> inBuf(kChunk);
  std::vector<unsigned char> outBuf(kChunk);
  Written form;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t n = in.Read(inBuf.data(), inBuf.size());
    plainSha.Update(inBuf.data(), n);
    plain.size += n;
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw PublishError("compression failed for " + Narrow(from));
      const std::size_t produced = outBuf.size() - z.avail_out;
      formSha.Update(outBuf.data(), produced);
      out.Write(outBuf.data(), produced);
      form.size += produced;
    } while (z.avail_out == 0);
  }
  out.Close();
  plain.sha256 = plainSha.Hex();
  form.sha256 = formSha.Hex();
  return form;
}

double ModificationTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) throw PublishError(SystemError("cannot read the time of", path, ec.value()));
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

struct Totals {
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t transfer = 0;
};

json PublishFile(const SourceFile& f, const fs::path& filesDir, std::uint64_t compressMin, Totals& totals) {
  std::error_code ec;
  const std::uint64_t statSize = fs::file_size(f.source, ec);
  if (ec) throw PublishError(SystemError("cannot read", f.source, ec.value()));
  const double mtime = ModificationTime(f.source);
  const fs::path plainOut = filesDir / hv::os::ToFsPath(f.path);
  json entry = {{"path", f.path}, {"mtime", mtime}};
  if (statSize >= compressMin && statSize < kCompressLimit) {
    fs::path formOut = plainOut;
    formOut += ".gz";
    Written plain;
    const Written form = DeflateFile(f.source, formOut, plain);
    if (form.size < plain.size && plain.size < kCompressLimit) {
      entry["size"] = plain.size;
      entry["sha256"] = plain.sha256;
      entry["compressed_size"] = form.size;
      entry["compressed_sha256"] = form.sha256;
      ++totals.files, ++totals.compressed;
      totals.bytes += plain.size;
      totals.transfer += form.size;
      return entry;
    }
    fs::remove(formOut, ec);
  }
  const Written w = CopyFile(f.source, plainOut);
  entry["size"] = w.size;
  entry["sha256"] = w.sha256;
  ++totals.files;
  totals.bytes += w.size;
  totals.transfer += w.size;
  return entry;
}

bool IsClientId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The version travels in the "v" query of every file URL and names nothing on disk; it
// must not need escaping there.
// The option archives of --options DIR: every entry must be "<option>.zip" for an option
// the client's settings know, and an archive the launcher can unpack.
std::map<std::string, fs::path> OptionArchives(const fs::path& dir, const std::string& clientId,
                                               const fs::path& scratch) {
  const std::vector<std::string> known = hv::publish::OptionNamesFor(clientId);
  std::string knownText;
  for (const std::string& n : known) knownText += (knownText.empty() ? "" : ", ") + n;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw PublishError("the options folder " + Narrow(dir) + " is not a folder");
  std::map<std::string, fs::path> archives;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Narrow(it->path().filename());
    const std::string stem = name.size() > 4 && name.ends_with(".zip") ? name.substr(0, name.size() - 4) : "";
    if (stem.empty() || std::find(known.begin(), known.end(), stem) == known.end()) {
      throw PublishError("refusing option archive " + name + ": expected <option>.zip with an option of client " +
                         clientId + " (" + knownText + ")");
    }
    if (!fs::is_regular_file(it->path(), ec)) throw PublishError("refusing option archive " + name + ": not a file");
    // Unpacked here with the launcher's own checks, so an archive that every player's
    // launcher would refuse is caught now.
    std::string why;
    const fs::path trial = scratch / stem;
    if (!hv::ExtractArchiveInProcess(Narrow(it->path()), Narrow(trial), why)) {
      throw PublishError("refusing option archive " + name + ": the launcher cannot unpack it (" + why + ")");
    }
    fs::remove_all(trial, ec);
    archives[stem] = it->path();
  }
  if (ec) throw PublishError(SystemError("cannot list", dir, ec.value()));
  return archives;
}

// Puts `built` at `target`, replacing an earlier tree: the old one is moved aside first and
// restored when the new one cannot be moved in.
void MoveIntoPlace(const fs::path& built, const fs::path& target, const fs::path& aside) {
  std::error_code ec;
  const bool hadTree = fs::exists(fs::symlink_status(target, ec));
  if (hadTree) {
    fs::rename(target, aside, ec);
    if (ec) throw PublishError(SystemError("cannot move the previous tree aside:", target, ec.value()));
  }
  fs::rename(built, target, ec);
  if (ec) {
    const int error = ec.value();
    if (hadTree) fs::rename(aside, target, ec);
    throw PublishError(SystemError("cannot move the new tree into place:", target, error));
  }
  if (hadTree) fs::remove_all(aside, ec);  // what remains of it is only clutter
}

struct Request {
  std::string clientId;
  std::string version;
  std::string runPath;
  std::uint64_t compressMin = kDefaultCompressMin;
  bool settings = false;
  std::string optionsDir;
  std::string keyPath;  // non-empty: sign manifest.json into manifest.json.sig
  std::string sourceDir;
  std::string outputDir;
};

int Publish(const Request& r) {
  std::error_code ec;
  const fs::path source = fs::canonical(hv::os::ToFsPath(r.sourceDir), ec);
  if (ec || !fs::is_directory(source, ec)) return BadInput("client: the source " + r.sourceDir + " is not a folder");
  const fs::path outputRoot = fs::weakly_canonical(fs::absolute(hv::os::ToFsPath(r.outputDir)), ec);
  if (ec) return BadInput("client: cannot resolve the output folder " + r.outputDir);
  const fs::path target = outputRoot / r.clientId;
  // The new tree must not be inside what is walked, and the swap must not remove the source.
  if (IsUnder(outputRoot, source) || IsUnder(source, target)) {
    return BadInput("client: the output folder and the source folder overlap; keep them apart");
  }

  const std::string stamp = std::to_string(hv::os::CurrentProcessId());
  const fs::path building = outputRoot / ("." + r.clientId + ".building-" + stamp);
  const fs::path aside = outputRoot / ("." + r.clientId + ".previous-" + stamp);
  try {
    std::vector<SourceFile> files = SourceWalker(source).Walk();

    fs::create_directories(outputRoot, ec);
    if (ec) throw PublishError(SystemError("cannot create", outputRoot, ec.value()));
    fs::remove_all(building, ec);
    fs::create_directories(building / "files", ec);
    if (ec) throw PublishError(SystemError("cannot create", building, ec.value()));

    std::map<std::string, fs::path> archives;
    if (!r.optionsDir.empty()) {
      archives = OptionArchives(hv::os::ToFsPath(r.optionsDir), r.clientId, building / "option-check");
    }
    json options = json::object();
    for (const auto& [name, path] : archives) {
      const std::string rel = std::string(kOptionsFolder) + "/" + name + ".zip";
      files.push_back({rel, path});
      // Unpacked over the install folder itself.
      options[name] = {{"source", rel}, {"extract", ""}};
    }
    CheckCaseClashes(files);
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });

    std::string runPath = r.runPath;
    std::replace(runPath.begin(), runPath.end(), '\\', '/');
    if (std::none_of(files.begin(), files.end(), [&](const SourceFile& f) { return f.path == runPath; })) {
      throw PublishError("the run path " + r.runPath + " is not one of the files of " + r.sourceDir);
    }

    Totals totals;
    json list = json::array();
    for (const SourceFile& f : files) list.push_back(PublishFile(f, building / "files", r.compressMin, totals));

    json manifest = {{"manifest_version", r.version}, {"run_path", runPath}, {"files", std::move(list)}};
    if (!options.empty()) manifest["options"] = std::move(options);
    if (r.settings) {
      std::set<std::string> available;
      for (const auto& [name, path] : archives) available.insert(name);
      manifest["client_settings"] = {{r.clientId, hv::publish::ClientSettingsJson(r.clientId, available)}};
    }
    Writer out(building / "manifest.json");
    const std::string text = manifest.dump(1) + "\n";
    out.Write(text.data(), text.size());
    out.Close();
    if (!r.keyPath.empty()) {
      // The signature covers the exact bytes written above.
      std::string why;
      const std::optional<std::string> signature = hv::publish::SignWithKeyFile(r.keyPath, text, why);
      if (!signature) throw PublishError(why);
      Writer sig(building / "manifest.json.sig");
      const std::string line = *signature + "\n";
      sig.Write(line.data(), line.size());
      sig.Close();
    }

    MoveIntoPlace(building, target, aside);
    hv::publish::WriteStdout(r.clientId + " " + r.version + ": " + std::to_string(totals.files) + " files (" +
                             std::to_string(totals.compressed) + " compressed), " + std::to_string(totals.bytes) +
                             " bytes, " + std::to_string(totals.transfer) + " to transfer -> " + Narrow(target) +
                             "\n");
    return hv::tool::kExitOk;
  } catch (const PublishError& e) {
    fs::remove_all(building, ec);
    return BadInput("client: " + std::string(e.what()));
  } catch (const std::exception& e) {
    fs::remove_all(building, ec);
    return BadInput("client: " + std::string(e.what()));
  }
}

int RunClient(const hv::tool::Args& args) {
  int rc = 0;
  auto parsed = hv::publish::ParseArgs(args,
                                       {{"--id"},
                                        {"--version"},
                                        {"--run-path"},
                                        {"--compress-min", true, false},
                                        {"--settings", false, false},
                                        {"--options", true, false},
                                        {"--key", true, false}},
                                       {"SOURCE_DIR", "OUTPUT_DIR"}, "client", rc);
  if (!parsed) return rc;
  Request r;
  r.clientId = parsed->Value("--id");
  r.version = parsed->Value("--version");
  r.runPath = parsed->Value("--run-path");
  r.settings = parsed->Has("--settings");
  r.optionsDir = parsed->Value("--options");
  r.keyPath = parsed->Value("--key");
  r.sourceDir = parsed->positionals[0];
  r.outputDir = parsed->positionals[1];
  if (!IsClientId(r.clientId)) {
    return hv::tool::UsageError(hv::publish::kProgram, "client: --id takes letters, digits, '_' and '-'");
  }
  if (!hv::IsManifestVersionToken(r.version)) {
    return hv::tool::UsageError(hv::publish::kProgram,
                                "client: --version takes 1 to 64 letters, digits, '.', '_' and '-' (it goes into file names "
                                "and URLs)");
  }
  if (parsed->Has("--compress-min")) {
    const std::string text = parsed->Value("--compress-min");
    std::size_t used = 0;
    try {
      if (text.empty() || text.front() == '-') throw std::invalid_argument(text);
      r.compressMin = std::stoull(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || used == 0) {
      return hv::tool::UsageError(hv::publish::kProgram, "client: --compress-min takes a number of bytes");
    }
  }
  if (!r.optionsDir.empty() && !r.settings) {
    return hv::tool::UsageError(hv::publish::kProgram, "client: --options needs --settings (the settings name the archives)");
  }
  if (r.settings && !hv::publish::HasClientSettings(r.clientId)) {
    return BadInput("client: no client settings are known for client " + r.clientId);
  }
  return Publish(r);
}

hv::tool::CommandRegistration registration{
    {"client",
     "--id CLIENT --version V --run-path PATH [--compress-min BYTES] [--settings] [--options DIR] [--key FILE] "
     "SOURCE_DIR OUTPUT_DIR",
     "build OUTPUT_DIR/CLIENT (manifest.json and files/) from a client folder", RunClient}};

}  // namespace
