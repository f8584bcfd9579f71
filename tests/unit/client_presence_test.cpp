// When a client's install folder counts as installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"
#include "update/client_presence.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Each row builds the folder C from nothing and asks once. The rows with backslashes and dot
// segments show that the run path is normalised before the lookup: "data/../bin/./game.exe"
// matches bin/game.exe although no data folder exists.
TEST(ClientLooksInstalled, NeedsAFolderWithEntriesAndARealExecutable) {
  test::ScopedWorkDir dir;
  const fs::path c = dir.path() / "C";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string runPath;
    bool expected;
  } cases[] = {
      {"installed", [&] { test::WriteFile(c / "bin" / "game.exe", "x"); }, "bin/game.exe", true},
      {"run path with backslash separators", [&] { test::WriteFile(c / "bin" / "game.exe", "x"); }, "bin\\game.exe", true},
      {"run path with dot segments", [&] { test::WriteFile(c / "bin" / "game.exe", "x"); }, "data/../bin/./game.exe", true},
      {"missing folder", [] {}, "game.exe", false},
      {"empty folder", [&] { fs::create_directories(c); }, "game.exe", false},
      {"no run path", [&] { test::WriteFile(c / "game.exe", "x"); }, "", false},
      {"executable missing", [&] { test::WriteFile(c / "other.txt", "x"); }, "game.exe", false},
      {"executable is a folder", [&] { fs::create_directories(c / "game.exe"); }, "game.exe", false},
      {"executable is a link",
       [&] {
         // The link's target is a real file, so the false result comes from the link itself and
         // not from a dangling target.
         test::WriteFile(c / "real.exe", "x");
         fs::create_symlink(c / "real.exe", c / "game.exe");
       },
       "game.exe", false},
      {"install path is a file", [&] { test::WriteFile(c, "x"); }, "game.exe", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Every row must start without C, or the "missing folder" row would see the files of the row
    // before it.
    fs::remove_all(c);
    t.make();
    ClientEntry e;
    e.install_path = c.string();
    e.run_path = t.runPath;
    EXPECT_EQ(ClientLooksInstalled(e), t.expected);
  }
  // The install path keeps its default here, and a run path alone must not make a client count as
  // installed.
  ClientEntry unset;
  unset.run_path = "game.exe";
  EXPECT_FALSE(ClientLooksInstalled(unset));
}

}  // namespace
}  // namespace hv
