#pragma once
// File work shared by the commands that build and check patch trees: streamed reading,
// writing, SHA-256, the raw-DEFLATE transfer form, and the launcher's rule for the names a
// manifest may carry. Failures throw PublishError with the text of the error line.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/file_helpers.h"

namespace hv::publish {

// A refusal or failure of a run; its text is the error line.
struct PublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Narrow(const std::filesystem::path& p);
std::string SystemError(const std::string& what, const std::filesystem::path& path, int error);
std::string AsciiLower(std::string s);

// Why the launcher could not take `rel` as a manifest path, or "" when it can. The launcher
// drops paths its path rule refuses, and reads "\" as a separator and drops empty and "."
// segments, which would put the file somewhere else than the tree has it.
std::string PathProblem(const std::string& rel);

// SHA-256 of what passes through; a digest that fails ends the publish.
class Sha256 {
 public:
  void Update(const void* data, std::size_t n) { hasher_.Update(data, n); }
  std::string Hex();

 private:
  hv::Sha256Hasher hasher_;
};

// Sees every byte of a file as it is read, in order (the chunk cutter).
using ReadTap = std::function<void(const char*, std::size_t)>;

// Reads a file in pieces; every byte read is added to `counter` when one is given, so a
// progress display can follow large files, and shown to `tap` when one is given.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path, std::atomic<std::uint64_t>* counter = nullptr,
                  ReadTap tap = {});
  // Bytes read into buf (0 at the end).
  std::size_t Read(char* buf, std::size_t n);

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::atomic<std::uint64_t>* counter_;
  ReadTap tap_;
};

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path);
  void Write(const void* data, std::size_t n);
  void Close();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

struct Written {
  std::uint64_t size = 0;
  std::string sha256;
};

inline constexpr std::size_t kChunk = 1 << 20;

// Copies the file, hashing the bytes written.
Written CopyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::atomic<std::uint64_t>* counter = nullptr, const ReadTap& tap = {});

// A file published under `plainTo` as it is, or under `formTo` as its raw-DEFLATE form
// when that is smaller than the file and the file is below `formLimit` bytes.
struct Published {
  Written plain;      // the file
  Written form;       // its form (meaningful when `compressed`)
  bool compressed = false;
};

// Reads the file once for both: it is deflated into `formTo` and, until the form has shrunk
// it to less than half, copied to `plainTo` as well, so a file deflate cannot shrink is not
// read a second time; the one not kept is removed. `expectedSize` (the size the file was
// listed with) stops the deflating as soon as the form can no longer be the smaller.
// `tap` sees the file's bytes once, from the first read.
Published PublishPlainOrForm(const std::filesystem::path& from, const std::filesystem::path& plainTo,
                             const std::filesystem::path& formTo, std::uint64_t expectedSize,
                             std::uint64_t formLimit, std::atomic<std::uint64_t>* counter = nullptr,
                             const ReadTap& tap = {});

// The client folders of a patch tree: `tree` itself when it holds a manifest.json, else
// each folder of it that does (not launcher/, languages/ or a dot name), in name order.
std::vector<std::filesystem::path> ClientFolders(const std::filesystem::path& tree);

// Size and SHA-256 of a file as it is.
Written HashFile(const std::filesystem::path& path);

// Size and SHA-256 of what a raw-DEFLATE file inflates to; an empty sha256 when it is not
// one whole stream with nothing after it.
Written HashInflated(const std::filesystem::path& path);

}  // namespace hv::publish
