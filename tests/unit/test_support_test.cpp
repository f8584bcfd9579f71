// The test support's promise to permission tests: what they hand to the unprivileged child
// is reachable by it, wherever the clone and the temporary folder sit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace hv {
namespace {
namespace fs = std::filesystem;
using test::ScopedWorkDir;

// A 0700 folder, like root's home or `mktemp -d`.
fs::path PrivateFolder(const fs::path& parent) {
  const fs::path dir = parent / "private";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// TMPDIR for the lifetime of the object.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> previous_;
};

class UnprivilegedReach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root drops to uid 65534";
  }
  ScopedWorkDir outer;
};

TEST_F(UnprivilegedReach, WorkFolderUnderAPrivateTmpDirIsWritable) {
  const ScopedTmpDir tmp(PrivateFolder(outer.path()));
  const ScopedWorkDir dir;
  test::GrantToUnprivileged(dir.path());
  // By full path, as the code under test names its folders.
  const fs::path file = dir.path() / "written.txt";
  const int rc = test::RunAsUnprivileged([&] {
    test::WriteFile(file, "x");
    return test::ReadFile(file) == "x" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << dir.str();
}

TEST_F(UnprivilegedReach, ProgramBelowAPrivateFolderRunsFromItsCopy) {
  const fs::path program = PrivateFolder(outer.path()) / "probe";
  test::WriteFile(program, "#!/bin/sh\nexit 7\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string copy = test::ProgramForUnprivileged(program).string();
  const int rc = test::RunAsUnprivileged([&] {
    const int status = std::system(copy.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  });
  EXPECT_EQ(rc, 7) << copy;
}

}  // namespace
}  // namespace hv
