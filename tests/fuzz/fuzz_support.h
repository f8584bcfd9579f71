#pragma once
// Shared pieces of the fuzz harnesses: a private folder tree to work in, and the check
// that an input left nothing behind outside the folder it was allowed to write to.
//
// The tree is <temp>/hv-fuzz-<random>/outer/inner/work. The harness makes "work" the
// working directory once; after each input, "outer" and "inner" must still hold nothing
// but the next level, so a write that climbs one or two levels out is caught at once.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::fuzz {

// Ends the process so that the fuzzer records the input (and the replay test fails).
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool condition, const std::string& what) {
  if (!condition) Fail(what);
}

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out), "cannot write " + path.string());
}

// "" for a path that is missing or not a regular file.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Sandbox {
 public:
  // The process-wide tree; made the working directory on first use and removed at exit.
  static Sandbox& Get() {
    static Sandbox box;
    return box;
  }

  const std::filesystem::path& work() const { return work_; }

  // Empties the working folder (between inputs).
  void Clear() const {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(work_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code rm;
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, rm);
      std::filesystem::remove_all(it->path(), rm);
    }
    Check(!ec, "cannot list the work folder");
  }

  // Nothing may have appeared next to "work" or next to "inner".
  void CheckNothingOutside() const {
    OnlyChild(work_.parent_path(), "work");
    OnlyChild(work_.parent_path().parent_path(), "inner");
    OnlyChild(root_, "outer");
  }

 private:
  Sandbox() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100 && root_.empty(); ++i) {
      auto candidate = base / ("hv-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec) && !ec) root_ = candidate;
    }
    Check(!root_.empty(), "cannot create a private temp folder");
    work_ = root_ / "outer" / "inner" / "work";
    std::filesystem::create_directories(work_);
    std::filesystem::current_path(work_);
  }

  // A function static, so this runs at normal exit, after the last input.
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::current_path(root_.parent_path(), ec);
    Clear();
    std::filesystem::remove_all(root_, ec);
  }

  static void OnlyChild(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != name) Fail("written outside the allowed folder: " + it->path().string());
    }
    Check(!ec, "cannot list " + folder.string());
  }

  std::filesystem::path root_;
  std::filesystem::path work_;
};

// The input as text.
inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace hv::fuzz
