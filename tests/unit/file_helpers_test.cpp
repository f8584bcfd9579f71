/*
 * Runs the file, path, hex and URL helpers against a real file system and compares their results,
 * errors and side effects with fixed expectations. File tests create a ScopedWorkDir first,
 * because the relative names after it resolve inside that folder. Table tests loop over their
 * cases and, where one case changes what the next relies on, rebuild that state at the top of the
 * loop. Checks that depend on permission bits prepare the tree, hand it over with
 * GrantToUnprivileged and run inside RunAsUnprivileged, whose integer result carries the failures
 * back as bits, 0 meaning none.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "support/test_support.h"
#include "system/file_helpers.h"
#include "system/hex.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScopedWorkDir;
using test::WriteFile;

// A state that cannot be read counts as writable, so a wrong path fails an EXPECT_TRUE but slips
// through an EXPECT_FALSE.
bool IsReadOnlyNow(const fs::path& p) { return os::IsReadOnly(p.string()).value_or(false); }

TEST(ComputeFileSha256, DigestsOfKnownContents) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    // A std::string keeps its length, which the case made of 65536 NUL bytes needs: as a C string
    // it would be empty.
    std::string content;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Not a multiple of the read chunk: the short last chunk must be fed in too.
      {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"binary_zeros", std::string(65536, '\0'), "de2f256064a0af797747c2b97505dc0b9f3df0de4f489eac731c23ae9ca9cc31"},
  };
  for (const Case& c : cases) {
    WriteFile(c.name, c.content);
    EXPECT_EQ(ComputeFileSha256(c.name), c.digest) << c.name;
  }
}

// Empty text is distinct from the digest of an empty file, which is a full 64 digits, so a caller
// can tell "no digest" from "no content".
TEST(ComputeFileSha256, NothingToReadGivesEmptyText) {
  ScopedWorkDir dir;
  fs::create_directory("folder");
  EXPECT_EQ(ComputeFileSha256("missing.bin"), "");
  EXPECT_EQ(ComputeFileSha256("no/such/folder/file.bin"), "");
  // The folder does exist, so an existence test alone would not be enough to get this result.
  EXPECT_EQ(ComputeFileSha256("folder"), "");
}

TEST(HexCodec, BothDirections) {
  // The explicit length 4 keeps the bytes after \x00; without it the expected string would end
  // after two.
  EXPECT_EQ(DecodeHex("7b7B00ff"), std::string("\x7b\x7b\x00\xff", 4));
  // The lone digit fills the low half of its byte: 7 gives 0x07, not 0x70.
  EXPECT_EQ(DecodeHex("7b7"), std::string("\x7b\x07"));  // a lone last digit is one byte
  EXPECT_EQ(DecodeHex(""), std::string());
  // Bad text gives a result without a value, unlike the empty text above, which decodes to a
  // present but empty string.
  for (const char* bad : {"g0", "0g", "7b 7b", "-1", "7b\n"}) EXPECT_FALSE(DecodeHex(bad)) << bad;
  EXPECT_EQ(EncodeHex(std::string("\x00\x7b\xff", 3)), "007bff");
  // 0x00 and 0x0f check that each byte yields two digits, with the leading zero kept.
  const unsigned char digest[] = {0xde, 0xad, 0x00, 0x0f};
  EXPECT_EQ(EncodeHex(digest, sizeof digest), "dead000f");
}

// A result of 0 does not tell an empty file from a missing one; a caller that cares has to ask
// PathExists as well.
TEST(FileSize, MissingIsZeroExistingIsItsSize) {
  ScopedWorkDir dir;
  WriteFile("five.bin", "12345");
  WriteFile("empty.bin", "");
  EXPECT_EQ(GetFileSizeOrZero("five.bin"), 5u);
  EXPECT_EQ(GetFileSizeOrZero("empty.bin"), 0u);
  EXPECT_EQ(GetFileSizeOrZero("missing.bin"), 0u);
  EXPECT_EQ(GetFileSizeOrZero("five.bin/below"), 0u);  // a file used as a folder: not found
}

TEST(FileSize, FolderRaisesFileSizeError) {
  ScopedWorkDir dir;
  fs::create_directory("folder");
  try {
    GetFileSizeOrZero("folder");
    FAIL() << "no error raised";
  } catch (const fs::filesystem_error& e) {
    // The text names the step that failed: the existence test passed and the size query raised the
    // error. A failed existence test says "exists" instead.
    EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
  }
}

TEST(PathExists, EveryKindOfObject) {
  ScopedWorkDir dir;
  WriteFile("file", "x");
  fs::create_directory("folder");
  fs::create_symlink("file", "link_to_file");
  fs::create_directory_symlink("folder", "link_to_folder");
  // The link itself is there but its target is not, which separates a test that follows links from
  // one that looks at the link.
  fs::create_symlink("nowhere", "dangling");
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"file", true},           {"folder", true}, {"link_to_file", true}, {"link_to_folder", true},
      {"folder/", true},        {"missing", false}, {"missing/deeper", false}, {"file/below", false},
      {"dangling", false},  // followed like the standard library's exists
  };
  for (const Case& c : cases) EXPECT_EQ(PathExists(c.path), c.exists) << c.path;
}

// A folder the user may not search: the status query fails with something other than
// "not found", and every helper that tests existence must say so instead of guessing.
TEST(PathExists, UnsearchableFolderRaisesExistsError) {
  ScopedWorkDir dir;
  WriteFile("locked/file.bin", "data");
  test::GrantToUnprivileged(dir.path());
  // Without the search bit no path through the folder resolves, even for its owner. This comes
  // after the grant, so nothing the grant does can widen the mode again. Root would pass
  // regardless, hence the unprivileged run.
  fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_write);
  int rc = test::RunAsUnprivileged([] {
    // Bits add up over the three calls: 1 for no error raised, 2 for the wrong step named, 4 for
    // another error code. A result of 6 means an error came, but with both the wrong text and the
    // wrong code.
    int failures = 0;
    auto expectExistsError = [&](const std::function<void()>& call) {
      try {
        call();
        failures |= 1;
      } catch (const fs::filesystem_error& e) {
        if (std::string(e.what()).find("exists") == std::string::npos) failures |= 2;
        if (e.code() != std::errc::permission_denied) failures |= 4;
      }
    };
    expectExistsError([] { PathExists("locked/file.bin"); });
    // Existence is asked before the size, so the message must name "exists" and not "file_size".
    expectExistsError([] { GetFileSizeOrZero("locked/file.bin"); });
    expectExistsError([] { ComputeFileSha256("locked/file.bin"); });
    return failures;
  });
  EXPECT_EQ(rc, 0);
}

TEST(EnsureDirectory, CreatesMissingLevelsAndAcceptsExisting) {
  ScopedWorkDir dir;
  // An empty path, such as the parent of a bare file name, needs no folder and counts as success.
  EXPECT_TRUE(EnsureDirectory(""));
  EXPECT_TRUE(EnsureDirectory("a/b/c"));
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_TRUE(EnsureDirectory("a/b/c"));
  EXPECT_TRUE(EnsureDirectory((dir.path() / "abs/x/").string()));
  EXPECT_TRUE(fs::is_directory("abs/x"));
  WriteFile("plain", "x");
  EXPECT_FALSE(EnsureDirectory("plain"));
  EXPECT_FALSE(EnsureDirectory("plain/sub"));
}

// Run as an ordinary user: for root the write bit means nothing.
TEST(EnsureDirectory, ReadOnlyFoldersAreClearedAndTheSecondTrySucceeds) {
  ScopedWorkDir dir;
  fs::create_directories("top/ro");
  fs::create_directories("existing_ro");
  test::GrantToUnprivileged(dir.path());
  ASSERT_TRUE(os::SetReadOnly("top/ro"));
  ASSERT_TRUE(os::SetReadOnly("top"));
  ASSERT_TRUE(os::SetReadOnly("existing_ro"));
  int rc = test::RunAsUnprivileged([] {
    int failures = 0;
    // An existing folder is success as it is: its attributes stay.
    if (!EnsureDirectory("existing_ro")) failures |= 1;
    // Shows that success came without the clearing step, which is kept for a failed creation.
    if (!IsReadOnlyNow("existing_ro")) failures |= 2;
    // Below a read-only folder the first try fails; the folder and its parent are freed.
    if (!EnsureDirectory("top/ro/new/deeper")) failures |= 4;
    if (!fs::is_directory("top/ro/new/deeper")) failures |= 8;
    // The nearest existing folder of top/ro/new/deeper is top/ro and its parent is top; both must
    // have lost the attribute.
    if (IsReadOnlyNow("top/ro") || IsReadOnlyNow("top")) failures |= 16;
    return failures;
  });
  EXPECT_EQ(rc, 0);
}

// The path is climbed until something exists. For g/a/b/missing/x/y that is g/a/b, so g/a/b and
// g/a are cleared, while g above them and the file inside keep their attribute.
TEST(ClearReadOnlyAlongPath, TreatsNearestExistingItemAndItsParentOnly) {
  ScopedWorkDir dir;
  fs::create_directories("g/a/b");
  WriteFile("g/a/b/file", "x");
  struct Case {
    std::string path;
    std::vector<const char*> cleared;  // read-only before, writable after
    std::vector<const char*> kept;     // read-only before and after
  } cases[] = {
      {"g/a/b/file", {"g/a/b/file", "g/a/b"}, {"g/a", "g"}},
      {"g/a/b/missing/x/y", {"g/a/b", "g/a"}, {"g/a/b/file", "g"}},
      {"g/./a/../a/b", {"g/a/b", "g/a"}, {"g/a/b/file", "g"}},
      {dir.str() + "/g/a", {"g/a", "g"}, {"g/a/b", "g/a/b/file"}},
  };
  for (const Case& c : cases) {
    // The previous case cleared two of the four, so all are set again; otherwise the "kept" checks
    // would fail for the wrong reason.
    for (const char* p : {"g/a/b/file", "g/a/b", "g/a", "g"}) ASSERT_TRUE(os::SetReadOnly(p));
    EXPECT_TRUE(ClearReadOnlyAlongPath(c.path)) << c.path;
    for (const char* p : c.cleared) EXPECT_FALSE(IsReadOnlyNow(p)) << c.path << " -> " << p;
    for (const char* p : c.kept) EXPECT_TRUE(IsReadOnlyNow(p)) << c.path << " -> " << p;
  }
  // Deleting an entry takes write permission on its folder, not on the file, so freeing the
  // folders is enough for the tree to be removed.
  for (const char* p : {"g/a/b", "g/a", "g"}) os::ClearReadOnly(p);
  EXPECT_TRUE(ClearReadOnlyAlongPath(""));
  EXPECT_TRUE(ClearReadOnlyAlongPath("writable/not/there"));  // nearest existing is the work dir
}

TEST(ClearReadOnlyAlongPath, LeavesHardLinkedFilesAndTheRootAlone) {
  ScopedWorkDir dir;
  fs::create_directories("root/sub");
  WriteFile("root/sub/file", "x");
  WriteFile("outside", "the other name");
  fs::create_hard_link("outside", "root/sub/linked");
  // Setting the attribute on root/sub/linked also sets it on "outside", since both names share one
  // file; that is why "outside" can be listed as kept.
  for (const char* p : {"root/sub/file", "root/sub/linked", "root/sub", "root"}) ASSERT_TRUE(os::SetReadOnly(p));
  struct Case {
    // The root is a limit that is never cleared itself. For root/missing the climb ends at the
    // root, so nothing changes, although the path is relative and the root absolute: both
    // spellings must compare as one folder.
    std::string path, root;
    std::vector<const char*> cleared, kept;
  } cases[] = {
      // A hard link shares its attribute with its other name: neither is touched.
      {"root/sub/linked", "", {}, {"root/sub/linked", "outside", "root/sub", "root"}},
      {"root/sub/file", "root", {"root/sub/file", "root/sub"}, {"root"}},
      // The root and what lies above it stay as they are.
      {"root/sub", "root", {"root/sub"}, {"root"}},
      {"root/missing", dir.str() + "/root", {}, {"root"}},
  };
  for (const Case& c : cases) {
    for (const char* p : {"root/sub/file", "root/sub", "root"}) ASSERT_TRUE(os::SetReadOnly(p));
    // Only the attributes are judged here, not the returned value.
    ClearReadOnlyAlongPath(c.path, c.root);
    for (const char* p : c.cleared) EXPECT_FALSE(IsReadOnlyNow(p)) << c.path << " -> " << p;
    for (const char* p : c.kept) EXPECT_TRUE(IsReadOnlyNow(p)) << c.path << " -> " << p;
  }
  for (const char* p : {"root/sub", "root"}) os::ClearReadOnly(p);
}

// Whatever stands under a temporary name that is not the engine's own file is removed
// without being followed, and a fresh file is opened in its place.
TEST(OpenTempFile, ReplacesAnythingButAFileOfItsOwn) {
  ScopedWorkDir dir;
  fs::create_directories("root/data");
  WriteFile("outside.txt", "the player's file");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool removed;
    std::uint64_t size;  // of what was opened
  } cases[] = {
      {"own file", [] { WriteFile("root/data/f.tmp", "12345"); }, false, 5},
      {"nothing", [] {}, false, 0},
      {"link", [] { fs::create_symlink(fs::absolute("outside.txt"), "root/data/f.tmp"); }, true, 0},
      {"dangling link", [] { fs::create_symlink(fs::absolute("made.txt"), "root/data/f.tmp"); }, true, 0},
      {"hard link", [] { fs::create_hard_link("outside.txt", "root/data/f.tmp"); }, true, 0},
      {"fifo", [] { ASSERT_EQ(::mkfifo("root/data/f.tmp", 0600), 0); }, true, 0},
      {"folder", [] { WriteFile("root/data/f.tmp/inner", "x"); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the last case left; a link is deleted as a link, so outside.txt survives.
    fs::remove_all("root/data/f.tmp");
    c.arrange();
    bool removed = false;
    // Append keeps the bytes of an own file, so the first case reports size 5. The fifo has to be
    // recognised before a plain open for writing, which would block until a reader came.
    os::OwnFile opened = OpenTempFile(dir.str() + "/root", "data/f.tmp", os::OwnFileMode::Append, removed);
    ASSERT_NE(opened.file, nullptr);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(opened.size, c.size);
    EXPECT_EQ(std::fwrite("new", 1, 3, opened.file), 3u);
    std::fclose(opened.file);
    // symlink_status looks at the name itself; a check that follows links would accept a link to
    // outside.txt.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("root/data/f.tmp")));
    // A count of 1 proves the name no longer shares a file with outside.txt.
    EXPECT_EQ(fs::hard_link_count("root/data/f.tmp"), 1u);
    EXPECT_EQ(ReadFile("outside.txt"), "the player's file");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists("made.txt"));
  }
}

TEST(OpenTempFile, RefusesAFolderBelowTheRootThatIsALink) {
  ScopedWorkDir dir;
  fs::create_directories("root");
  fs::create_directories("elsewhere");
  WriteFile("elsewhere/f.tmp", "the player's file");
  fs::create_directory_symlink(fs::absolute("elsewhere"), "root/data");
  // The root itself may be a link: that is the player's choice.
  fs::create_directory_symlink(fs::absolute("root"), "linked_root");
  // Rewrite matters most here: following the link would empty the file behind it.
  for (const auto mode : {os::OwnFileMode::Read, os::OwnFileMode::Append, os::OwnFileMode::Rewrite}) {
    bool removed = false;
    const os::OwnFile opened = OpenTempFile(dir.str() + "/linked_root", "data/f.tmp", mode, removed);
    EXPECT_EQ(opened.file, nullptr);
    // The refused folder is reported in the caller's spelling, with linked_root left unresolved.
    EXPECT_EQ(opened.link, dir.str() + "/linked_root/data");
    EXPECT_FALSE(removed);
  }
  EXPECT_EQ(ReadFile("elsewhere/f.tmp"), "the player's file");
}

// The verified stream is what lands on the target, through folders that are not links.
TEST(ReplaceFileBelow, MovesOnlyTheVerifiedFileThroughFoldersThatAreNotLinks) {
  ScopedWorkDir dir;
  const std::string root = dir.str() + "/root";
  fs::create_directories("root/data");
  fs::create_directories("elsewhere");
  WriteFile("root/data/t.bin", "old");
  WriteFile("root/data/t.bin.tmp", "verified");
  // The open stream stays bound to this very file whatever is later renamed, which lets the helper
  // compare it with what the name holds.
  std::FILE* verified = std::fopen("root/data/t.bin.tmp", "rb");
  ASSERT_NE(verified, nullptr);
  std::string link;
  std::error_code ec;

  // Another file put under the temporary name after the check is not moved.
  fs::rename("root/data/t.bin.tmp", "root/data/held");
  WriteFile("root/data/t.bin.tmp", "swapped");
  EXPECT_FALSE(os::ReplaceFileBelow(root, "data", "t.bin.tmp", "t.bin", verified, link, ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(ReadFile("root/data/t.bin"), "old");
  // Puts the file behind the stream back under its name, overwriting "swapped", so the final move
  // can succeed.
  fs::rename("root/data/held", "root/data/t.bin.tmp");

  // The folder swapped for a link: refused, nothing moved on either side.
  fs::rename("root/data", "root/data.moved");
  fs::create_directory_symlink(fs::absolute("elsewhere"), "root/data");
  // With a movable file waiting behind the link, following it would succeed and be noticed.
  WriteFile("elsewhere/t.bin.tmp", "verified");
  // No stream is passed, so a mismatch with an open file cannot be the cause; link names the real
  // one.
  EXPECT_FALSE(os::ReplaceFileBelow(root, "data", "t.bin.tmp", "t.bin", nullptr, link, ec));
  EXPECT_EQ(link, root + "/data");
  EXPECT_FALSE(fs::exists("elsewhere/t.bin"));
  // Deletes the link, not the folder it points to.
  fs::remove("root/data");
  fs::rename("root/data.moved", "root/data");

  EXPECT_TRUE(os::ReplaceFileBelow(root, "data", "t.bin.tmp", "t.bin", verified, link, ec)) << ec.message();
  // The refused call left a path in link, so a successful call has to clear it.
  EXPECT_TRUE(link.empty());
  EXPECT_EQ(ReadFile("root/data/t.bin"), "verified");
  EXPECT_FALSE(fs::exists("root/data/t.bin.tmp"));
  std::fclose(verified);
}

TEST(GetFreeDiskSpace, DeepMissingPathReportsItsVolume) {
  ScopedWorkDir dir;
  constexpr std::uint64_t kSlack = 64ull << 20;  // other processes write meanwhile
  // The smaller value is subtracted from the larger because unsigned subtraction wraps: 3 - 5
  // would be huge instead of 2 apart.
  auto near = [&](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kSlack; };
  struct Case {
    std::string path;
    std::string volume;
  } cases[] = {
      {"x/y/z", dir.str()},
      {dir.str() + "/x/y/z", dir.str()},
      {"/dev/shm/halvorn-missing/x/y/z", "/dev/shm"},  // another volume than the work dir
  };
  for (const Case& c : cases) {
    // Skips the second volume on systems that have no such folder.
    if (!fs::is_directory(c.volume)) continue;
    std::uint64_t expected = os::FreeDiskSpace(c.volume);
    std::uint64_t got = GetFreeDiskSpace(c.path);
    // Needed besides near: with under 64 MiB free, a wrong 0 would still be within the slack.
    EXPECT_GT(got, 0u) << c.path;
    EXPECT_TRUE(near(got, expected)) << c.path << ": " << got << " vs " << expected;
  }
  EXPECT_EQ(GetFreeDiskSpace(""), 0u);
}

// The first parameter is joined with "?", and a URL that already holds one gets "&". An empty URL,
// key or value leaves the URL unchanged.
TEST(QueryParameters, AppendRules) {
  struct Case {
    const char* url;
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      {"https://h/a/manifest.json", "probe", "1", "https://h/a/manifest.json?probe=1"},
      {"https://h/a/f.bin?probe=1", "v", "2.0", "https://h/a/f.bin?probe=1&v=2.0"},
      {"https://h/a", "", "1", "https://h/a"},
      {"https://h/a", "k", "", "https://h/a"},
      {"", "k", "v", ""},
      {"https://h/a", "k", "a b&c", "https://h/a?k=a b&c"},  // nothing is percent-encoded
  };
  for (const Case& c : cases) EXPECT_EQ(AppendQueryParameter(c.url, c.key, c.value), c.expected) << c.url;

  // Same joining rules with the fixed key "v"; an empty version adds nothing.
  EXPECT_EQ(AppendVersionQuery("https://h/files/a.dat", "1.2.3"), "https://h/files/a.dat?v=1.2.3");
  EXPECT_EQ(AppendVersionQuery("https://h/files/a.dat?x=1", "7"), "https://h/files/a.dat?x=1&v=7");
  EXPECT_EQ(AppendVersionQuery("https://h/files/a.dat", ""), "https://h/files/a.dat");
}

}  // namespace
}  // namespace hv
