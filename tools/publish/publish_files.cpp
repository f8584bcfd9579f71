/*
 * Streams files in pieces of kChunk bytes while hashing them, to copy, compress or verify them,
 * and decides which names and folders belong in a patch tree. Reader, Writer and Sha256 turn I/O
 * and digest failures into PublishError, so the loops built on them carry no error codes.
 * PublishPlainOrForm writes a file and its compressed form side by side and keeps one of them;
 * HashInflated reads such a form back and gives the size and hash of its content. Both have to use
 * the same raw DEFLATE setting. A Writer's file counts as complete only after Close.
 */
#include "publish_files.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/os.h"
#include "publish_common.h"
#include "system/hex.h"
#include "system/paths.h"

namespace hv::publish {
namespace {

namespace fs = std::filesystem;

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// through. E2 82 AC gives 2, then 0x82, then 0x20AC, which is above the three-byte minimum of
// 0x800 and passes; C0 80 gives 0, below 0x80, and is refused.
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
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the string
    // stops here, before the loop reads past it.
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

}  // namespace

std::string Narrow(const fs::path& p) { return hv::os::FromFsPath(p); }

std::string SystemError(const std::string& what, const fs::path& path, int error) {
  return what + " " + Narrow(path) + ": " + std::strerror(error);
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The order of the checks picks the message. The backslash test comes before the comparison with
// `safe`, since a name with a backslash would otherwise be blamed on its segments.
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
  // Any rewriting by the path rule counts as a refusal: the manifest name must be exactly the name
  // in the tree.
  if (!safe || *safe != rel) return "it has an empty, '.' or '..' segment";
  if (const char* why = hv::UncreatablePathReason(*safe)) return std::string("Windows cannot create it (") + why + ")";
  return "";
}

// A failed digest must throw, because HashInflated uses an empty sha256 to mean a broken stream.
std::string Sha256::Hex() {
  std::string hex = hasher_.Finish();
  if (hex.empty()) throw PublishError("SHA-256 failed");
  return hex;
}

Reader::Reader(const fs::path& path, std::atomic<std::uint64_t>* counter, ReadTap tap)
    : path_(path), in_(path, std::ios::binary), counter_(counter), tap_(std::move(tap)) {
  if (!in_) throw PublishError(SystemError("cannot open", path, errno));
}

std::size_t Reader::Read(char* buf, std::size_t n) {
  in_.read(buf, static_cast<std::streamsize>(n));
  // A short read at the end of the file sets eofbit and failbit but not badbit, so the last piece
  // is returned normally and the next call gives 0.
  if (in_.bad()) throw PublishError(SystemError("cannot read", path_, errno));
  const auto got = static_cast<std::size_t>(in_.gcount());
  if (counter_) counter_->fetch_add(got);
  // The tap is not called at the end of the file, so it has to learn from elsewhere that the file
  // is over.
  if (tap_ && got > 0) tap_(buf, got);
  return got;
}

Writer::Writer(const fs::path& path) : path_(path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw PublishError(SystemError("cannot create", path.parent_path(), ec.value()));
  // An existing file is emptied at once, so a failure later leaves a partial file in its place.
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw PublishError(SystemError("cannot create", path, errno));
}

void Writer::Write(const void* data, std::size_t n) {
  out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out_) throw PublishError(SystemError("cannot write", path_, errno));
}

// Buffered bytes may reach the disk only here. The stream's destructor would hide a failure, so a
// file that is kept has to be closed through this call.
void Writer::Close() {
  out_.close();
  if (!out_) throw PublishError(SystemError("cannot write", path_, errno));
}

Written CopyFile(const fs::path& from, const fs::path& to, std::atomic<std::uint64_t>* counter, const ReadTap& tap) {
  Reader in(from, counter, tap);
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

Published PublishPlainOrForm(const fs::path& from, const fs::path& plainTo, const fs::path& formTo,
                             std::uint64_t expectedSize, std::uint64_t formLimit,
                             std::atomic<std::uint64_t>* counter, const ReadTap& tap) {
  Reader in(from, counter, tap);
  std::optional<Writer> plainOut(std::in_place, plainTo);
  std::optional<Writer> formOut(std::in_place, formTo);
  Sha256 plainSha, formSha;
  z_stream z{};
  // Negative window bits mean raw DEFLATE with a 32 KiB window and no zlib header or checksum;
  // HashInflated passes the same -15.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw PublishError("cannot start compression for " + Narrow(from));
  }
  // Declared only after the init succeeded, so deflateEnd runs on every way out, including a throw
  // from Read or Write.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::error_code ec;
  // The stream is closed before the remove, since Windows does not delete a file that is open this
  // way.
  auto dropForm = [&] {
    formOut.reset();
    fs::remove(formTo, ec);
  };
  std::vector<char> inBuf(kChunk);
  std::vector<unsigned char> outBuf(kChunk);
  Published out;
  // The round that reads 0 bytes still runs through the body: deflate needs that call with
  // Z_FINISH to write the end of its stream.
  for (bool more = true; more;) {
    const std::size_t n = in.Read(inBuf.data(), inBuf.size());
    more = n > 0;
    plainSha.Update(inBuf.data(), n);
    out.plain.size += n;
    if (plainOut) plainOut->Write(inBuf.data(), n);
    if (!formOut) continue;
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room.
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&z, more ? Z_NO_FLUSH : Z_FINISH) == Z_STREAM_ERROR) {
        throw PublishError("compression failed for " + Narrow(from));
      }
      const std::size_t produced = outBuf.size() - z.avail_out;
      formSha.Update(outBuf.data(), produced);
      formOut->Write(outBuf.data(), produced);
      out.form.size += produced;
    } while (z.avail_out == 0);
    // Compares with the whole expected size, not only the bytes read so far: 1.1 MB of form after
    // 1 MB of a 10 MB file goes on. An empty file drops its form here, as even an empty stream
    // takes bytes. The other branch gives up the copy once the form is under half, such as 1 MB
    // after 3 MB read.
    if (plainOut && out.form.size >= std::max(expectedSize, out.plain.size)) {
      dropForm();  // it cannot end up smaller
    } else if (plainOut && more && out.form.size > 0 && out.form.size * 2 < out.plain.size) {
      // The form is winning clearly: the copy is not needed (should the rest of the file
      // undo that, it is read again below).
      plainOut.reset();
      fs::remove(plainTo, ec);
    }
  }
  out.plain.sha256 = plainSha.Hex();
  if (formOut) {
    formOut->Close();
    out.form.sha256 = formSha.Hex();
    // The form must be strictly smaller, and a file of exactly `formLimit` bytes is published
    // plain. The limit is tested against the bytes really read, not `expectedSize`.
    out.compressed = out.form.size < out.plain.size && out.plain.size < formLimit;
  }
  if (out.compressed) {
    if (plainOut) plainOut.reset(), fs::remove(plainTo, ec);
    return out;
  }
  if (formOut) dropForm();
  if (plainOut) {
    plainOut->Close();
  } else {
    // The copy was given up earlier, so the source is read again, without `counter` and `tap`,
    // which have already had these bytes.
    out.plain = CopyFile(from, plainTo);
  }
  return out;
}

std::vector<fs::path> ClientFolders(const fs::path& tree) {
  std::error_code ec;
  if (fs::exists(tree / "manifest.json", ec)) return {tree};
  std::vector<fs::path> clients;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Narrow(it->path().filename());
    // Kept apart from `ec`, which ends the loop: an entry that cannot be examined is skipped and
    // the listing goes on.
    std::error_code e2;
    if (it->is_directory(e2) && !name.starts_with(".") && name != "launcher" && name != "languages" &&
        fs::exists(it->path() / "manifest.json", e2)) {
      clients.push_back(it->path());
    }
  }
  // Directory iteration has no defined order.
  std::sort(clients.begin(), clients.end());
  return clients;
}

Written HashFile(const fs::path& path) {
  Reader in(path);
  Sha256 sha;
  std::vector<char> buf(kChunk);
  Written w;
  while (std::size_t n = in.Read(buf.data(), buf.size())) {
    sha.Update(buf.data(), n);
    w.size += n;
  }
  w.sha256 = sha.Hex();
  return w;
}

Written HashInflated(const fs::path& path) {
  Reader in(path);
  Sha256 sha;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw PublishError("cannot start decompression for " + Narrow(path));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<char> inBuf(kChunk);
  std::vector<unsigned char> outBuf(kChunk);
  Written plain;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t n = in.Read(inBuf.data(), inBuf.size());
    // An empty file ends here as well, since it holds no complete stream.
    if (n == 0) return {};  // the stream ended early
    z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    z.avail_in = static_cast<uInt>(n);
    while (true) {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Happens when the previous call used up the input and filled the output exactly, so inflate
      // had to be asked once more and found nothing to do. It is no error; the outer loop reads
      // on.
      if (rc == Z_BUF_ERROR) break;  // needs more input
      if (rc != Z_OK && rc != Z_STREAM_END) return {};
      const std::size_t produced = outBuf.size() - z.avail_out;
      sha.Update(outBuf.data(), produced);
      plain.size += produced;
      if (rc == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    // Bytes after the end of the stream are not part of a transfer form the launcher takes.
    if (rc == Z_STREAM_END && (z.avail_in > 0 || in.Read(inBuf.data(), 1) > 0)) return {};
  }
  plain.sha256 = sha.Hex();
  return plain;
}

}  // namespace hv::publish
