#pragma once
// Helpers for tests that touch real files and processes.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>

namespace hv::test {

// Where test folders are made: the system temp dir (TMPDIR) when uid 65534 can reach it,
// since tests hand their folders to an unprivileged child; otherwise /tmp.
std::filesystem::path TestTempRoot();

// A fresh folder under TestTempRoot(), made the working directory for the lifetime
// of the object (the launcher resolves config.json, launcher.log etc. against it).
// The previous working directory is restored and the folder removed on destruction.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::string str() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Runs `body` in a forked child as uid/gid 65534 (nobody) and returns its exit code
// (the body's return value; 99 when the drop failed, 98 when it threw). When the test
// already runs unprivileged, the child just runs the body. Use this for permission tests
// so that they also run (and mean something) in CI, which runs as root.
int RunAsUnprivileged(const std::function<int()>& body);

// Runs `body` in a forked child that sees a fresh tmpfs of `bytes` bytes mounted on the
// existing folder `mountPoint`, in a mount namespace of its own (nothing outside the child
// sees the mount, and it goes with the child). Returns the body's exit code, or
// kNoTinyVolume when the system does not allow the mount (no CAP_SYS_ADMIN).
inline constexpr int kNoTinyVolume = 95;
int RunOnTinyVolume(const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<int()>& body);

// A copy of `program` that uid 65534 can run, for a RunAsUnprivileged body that starts it:
// the build folder may sit below a folder the child cannot pass (root's home, a 0700
// temporary folder). Make the copy before the fork; the child cannot read the original.
std::filesystem::path ProgramForUnprivileged(const std::filesystem::path& program);

// Makes the path and everything below it accessible to uid 65534.
void GrantToUnprivileged(const std::filesystem::path& path);

// The log lines of launcher.log in the working directory, time stamps stripped.
std::string LogMessages();

// zlib deflate of `data` with the given window bits: -15 raw DEFLATE (the patch server's
// ".gz" transfer forms), 15 + 16 a gzip stream (Content-Encoding: gzip).
std::string Deflate(const std::string& data, int windowBits);

// `n` bytes from a fixed seed: file contents that do not compress and repeat per run.
std::string RandomBytes(std::size_t n, std::uint32_t seed);

}  // namespace hv::test
