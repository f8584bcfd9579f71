/*
 * Checks that zip extraction replaces files one by one, writes nothing for an archive it refuses,
 * and that the command lines for Windows tools carry their arguments intact. The archive tests
 * build real files, through libarchive or from raw tar headers, run ExtractZipArchive on them,
 * then compare the folder tree and the log. Each works in its own temporary working folder, which
 * also holds the log. The Windows command lines are built as plain strings, so they can be checked
 * on another platform by parsing them back into arguments. The process runner is tried with
 * /bin/sh.
 */
#include "update/archives/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using hv::test::LogMessages;
using hv::test::ReadFile;
using hv::test::WriteFile;

namespace {

enum class Kind { File, Dir, Symlink, Hardlink };

struct Entry {
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // file data, or the link target
};

// Writes an archive with libarchive's own writer (zip, or pax tar for hard links).
void MakeArchive(const fs::path& path, const std::vector<Entry>& entries, bool tar = false) {
  archive* w = archive_write_new();
  if (tar) {
    archive_write_set_format_pax_restricted(w);
  } else {
    archive_write_set_format_zip(w);
  }
  ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the header, so it has to be known before the header is written; the
        // data follows separately.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        // A hard link has no data of its own: it names another entry of the archive and is written
        // as a header of size 0.
        archive_entry_set_size(entry, 0);
        break;
    }
    // Writing the next header finishes the entry before it, so the loop needs no closing call for
    // each entry. The assertion leaves only this helper when it fails, not the test that called
    // it.
    ASSERT_EQ(archive_write_header(w, entry), ARCHIVE_OK) << archive_error_string(w);
    if (e.kind == Kind::File && !e.content.empty()) {
      archive_write_data(w, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // A zip's central directory is written on close, so the archive is not complete before this.
  archive_write_close(w);
  archive_write_free(w);
}

// A ustar header block for a regular file, with the size in the base-256 form that lets
// a tar claim more than 8 GiB.
std::string TarHeader(const std::string& name, std::uint64_t size) {
  // The block starts as zero bytes, which end the name and leave the unused fields empty. The name
  // has to fit into the first 100 bytes, because the mode field begins at offset 100.
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  // The top bit of the size field's first byte marks the binary form. The loop then stores the
  // number with its highest byte first in bytes 128 to 135: for 1 << 50, byte 129 becomes 0x04 and
  // the others zero.
  h[124] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  std::memcpy(&h[136], "00000000000", 11);
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The checksum is taken with its own field filled with spaces. This has to come after the other
  // fields are set and before the sum.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  // Read as unsigned char, the 0x80 marker adds 128; as a signed char it would subtract 128 and
  // spoil the sum.
  for (unsigned char c : h) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  // Seven characters are copied, six octal digits and the terminating zero, so the field's eighth
  // byte remains a space. Six digits are enough: 512 bytes of 255 sum to 130560, octal 377000.
  std::memcpy(&h[148], digits, 7);
  return h;
}

// Lists folders as well as files, so a stray empty folder shows up too. Sorting is needed because
// directory iteration has no fixed order. The root has to exist, since the iterator throws
// otherwise.
std::vector<std::string> TreeOf(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// CommandLineToArgvW's rules, to check that a command line carries the intended arguments.
std::vector<std::string> ParseWindowsCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: up to the closing quote, no escapes.
  if (i < line.size() && line[i] == '"') {
    std::size_t end = line.find('"', 1);
    args.push_back(line.substr(1, end - 1));
    i = end + 1;
  } else {
    // Without a space, find returns npos: substr then takes the whole line, and the loop below
    // does not start.
    std::size_t end = line.find(' ');
    args.push_back(line.substr(0, end));
    i = end;
  }
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted first because their meaning depends on what follows. Before a
      // quote each pair gives one backslash, and an odd one left over makes the quote literal: two
      // backslashes and a quote give one backslash and end the quoted part. Before anything else
      // they stand for themselves.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Inside quotes, a doubled quote stands for one literal quote and the quoted part goes
          // on. The index moves once here and once more below, past both characters.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // The end and the blanks are tested again because the run of backslashes may have stopped
        // at one of them. In that case nothing is added, and the loop condition ends the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Added even when empty, so a bare pair of quotes counts as an argument.
    args.push_back(arg);
  }
  return args;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  hv::test::ScopedWorkDir dir;
  fs::path archive = dir.path() / "option.zip";
  // Neither install/ nor ui/ is created by the fixture; a test that writes nothing there leaves
  // both to the extraction.
  fs::path dest = dir.path() / "install" / "ui";
};

TEST_F(ZipExtractTest, GoodArchiveUnpacksOverExistingFiles) {
  MakeArchive(archive, {
                           {"interface/", Kind::Dir, ""},
                           {"interface/skin.xml", Kind::File, "<skin/>"},
                           {"interface/deep/er/file.dat", Kind::File, std::string(100000, 'x')},
                           {"./readme.txt", Kind::File, "new readme"},
                           {"sub\\made-on-windows.txt", Kind::File, "win"},
                           {"caf\xc3\xa9/na\xc3\xafve.txt", Kind::File, "utf8"},
                           {"empty.txt", Kind::File, ""},
                       });
  WriteFile(dest / "readme.txt", "old readme");
  // The existing file is made read-only, so replacing it has to work against that attribute as
  // well.
  ASSERT_TRUE(hv::os::SetReadOnly((dest / "readme.txt").string()));
  WriteFile(dest / "untouched.txt", "mine");
  // Left under staging names: a folder, and a link to the player's file outside.
  WriteFile(dest / "readme.txt.extracttmp" / "inner", "x");
  WriteFile(dir.path() / "outside.txt", "the player's");
  fs::create_symlink(dir.path() / "outside.txt", dest / "empty.txt.extracttmp");

  ASSERT_TRUE(hv::ExtractZipArchive(archive.string(), dest.string())) << LogMessages();
  // The name itself is examined, without following a link. Otherwise a leftover link to a missing
  // file would pass for no leftover.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "readme.txt.extracttmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "empty.txt.extracttmp")));
  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "the player's");
  EXPECT_EQ(ReadFile(dest / "interface" / "skin.xml"), "<skin/>");
  EXPECT_EQ(ReadFile(dest / "interface" / "deep" / "er" / "file.dat"), std::string(100000, 'x'));
  EXPECT_EQ(ReadFile(dest / "readme.txt"), "new readme");
  EXPECT_EQ(ReadFile(dest / "sub" / "made-on-windows.txt"), "win");
  EXPECT_EQ(ReadFile(dest / "caf\xc3\xa9" / "na\xc3\xafve.txt"), "utf8");
  EXPECT_TRUE(fs::is_regular_file(dest / "empty.txt"));
  EXPECT_EQ(ReadFile(dest / "untouched.txt"), "mine");

  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] extracting zip archive: " + archive.string() + " -> " + dest.string() + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] extracted zip archive successfully via libarchive: " + archive.string() + "\n"),
            std::string::npos);
}

// An entry written without a size is stored with its lengths after the data; without the
// archive's end record the reader only learns the size by reading that data.
TEST_F(ZipExtractTest, EntryWithoutDeclaredSizeKeepsItsData) {
  // The word struct is needed here: inside the fixture, archive is the path member and hides
  // libarchive's type of the same name.
  struct archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  ASSERT_EQ(archive_write_open_filename(w, archive.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "streamed.dat");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  ASSERT_EQ(archive_write_header(w, entry), ARCHIVE_OK);
  const std::string content(5000, 'q');
  archive_write_data(w, content.data(), content.size());
  archive_entry_free(entry);
  archive_write_close(w);
  archive_write_free(w);
  std::string zip = ReadFile(archive);
  // This signature opens the end record, the part a zip reader uses to find the central directory.
  // Cutting the file there leaves only reading from the front, entry by entry.
  const std::size_t endRecord = zip.find("PK\x05\x06");
  ASSERT_NE(endRecord, std::string::npos);
  WriteFile(archive, zip.substr(0, endRecord));

  ASSERT_TRUE(hv::ExtractZipArchive(archive.string(), dest.string())) << LogMessages();
  EXPECT_EQ(ReadFile(dest / "streamed.dat"), content);
}

// Each archive starts with a harmless file so that "nothing written" shows the whole
// archive was checked before the first byte went to disk.
TEST_F(ZipExtractTest, RefusedArchivesWriteNothing) {
  const fs::path outside = dir.path() / "outside";
  struct Case {
    const char* name;
    Entry bad;
    bool tar;
    const char* reason;
  } cases[] = {
      {"parent segment", {"../outside/evil.txt", Kind::File, "x"}, false, "leaves the destination"},
      {"parent segment deeper", {"a/b/../../../outside/evil.txt", Kind::File, "x"}, false, "leaves the destination"},
      {"parent segment with backslashes", {"..\\outside\\evil.txt", Kind::File, "x"}, false, "leaves the destination"},
      {"absolute path", {(outside / "evil.txt").string(), Kind::File, "x"}, false, "absolute entry path"},
      {"drive letter", {"C:/evil.txt", Kind::File, "x"}, false, "absolute entry path"},
      {"drive-relative path", {"C:evil.txt", Kind::File, "x"}, false, "absolute entry path"},
      {"stream name", {"good.txt:evil", Kind::File, "x"}, false, "absolute entry path"},
      {"control byte", {"evil\x1b[2J.txt", Kind::File, "x"}, false, "entry path with a control character"},
      {"symbolic link", {"link", Kind::Symlink, outside.string()}, false, "symbolic link"},
      {"hard link", {"hard", Kind::Hardlink, "good.txt"}, true, "hard link"},
  };
  // Drive letters, stream names and backslash climbs are refused on this platform as well, so one
  // archive gets the same verdict everywhere. "a/b/../../../" shows that segments are counted
  // along the path: two down and three up ends one level above the destination.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::remove_all(outside);
    fs::create_directories(outside);
    // The log is emptied so that the messages found below belong to this case and not to one
    // before it.
    WriteFile("launcher.log", "");
    // The bad entry sits between two harmless ones. good.txt is also the target of the hard link
    // and the file the stream name would attach to.
    MakeArchive(archive, {{"good.txt", Kind::File, "fine"}, c.bad, {"after.txt", Kind::File, "later"}}, c.tar);

    EXPECT_FALSE(hv::ExtractZipArchive(archive.string(), dest.string()));
    // TreeOf throws when its root is missing, so this also shows that the destination folder is
    // created, empty, even for a refused archive. The front() is evaluated only if the expectation
    // fails.
    EXPECT_TRUE(TreeOf(dest).empty()) << TreeOf(dest).front();
    EXPECT_TRUE(TreeOf(outside).empty());
    const std::string log = LogMessages();
    EXPECT_NE(log.find("[ERROR] libarchive extraction failed for " + archive.string() + " error=refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a refused name is not echoed raw";
    EXPECT_NE(log.find("[ERROR] all zip extraction methods failed for " + archive.string() + "\n"), std::string::npos);
  }
}

TEST_F(ZipExtractTest, UnpackedTotalIsCappedByFreeSpace) {
  // A small file, then one that claims a pebibyte: refused on its header, before any data.
  std::string tar = TarHeader("small.txt", 5) + "hello" + std::string(507, '\0');
  tar += TarHeader("huge.bin", 1ull << 50);
  // Tar data fills whole blocks of 512 bytes, hence the 5 + 507 above. Two zero blocks, 1024
  // bytes, end the archive.
  tar += std::string(1024, '\0');
  // The file is a tar under a .zip name. The second half of the test unpacks one successfully, so
  // the format is told by the content and not by the extension.
  const fs::path bomb = dir.path() / "bomb.zip";
  WriteFile(bomb, tar);

  EXPECT_FALSE(hv::ExtractZipArchive(bomb.string(), dest.string()));
  EXPECT_TRUE(TreeOf(dest).empty());
  const std::string log = LogMessages();
  // The sizes of the entries are added up: 2^50 + 5 = 1125899906842629. The limit is the free
  // space less 67108864 bytes, which is 64 MiB.
  EXPECT_NE(log.find("error=unpacked size " + std::to_string((1ull << 50) + 5) + " exceeds free space minus 67108864"),
            std::string::npos)
      << log;

  // The same kind of archive within the free space unpacks.
  std::string fine = TarHeader("small.txt", 5) + "hello" + std::string(507, '\0') + std::string(1024, '\0');
  WriteFile(bomb, fine);
  EXPECT_TRUE(hv::ExtractZipArchive(bomb.string(), dest.string())) << LogMessages();
  EXPECT_EQ(ReadFile(dest / "small.txt"), "hello");
}

// A file-size limit makes the disk refuse the big file halfway: the files already in the
// folder stay as they were (the one before it in the archive is complete), and no
// temporary file is left.
TEST_F(ZipExtractTest, WriteFailingMidFileKeepsTheOldFileAndLeavesNoTemporary) {
  MakeArchive(archive, {{"small.txt", Kind::File, "new small"}, {"big.dat", Kind::File, std::string(1 << 20, 'n')}});
  WriteFile(dest / "small.txt", "old small");
  WriteFile(dest / "big.dat", "old big");
  // The limit and the ignored signal apply to the child alone, so the parent can go on writing
  // files of any size. The child leaves through _exit, which skips the destructors that would
  // otherwise clean up the folder the parent still needs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the limit. Ignored, it lets the write fail with
    // an error that the extraction has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB lets the nine bytes of small.txt through and stops big.dat, which is 1 MiB.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(hv::ExtractZipArchive(archive.string(), dest.string()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child turns the result round: 0 stands for an extraction that failed, as it should here.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unpacking did not fail";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print the big content on a mismatch.
  EXPECT_TRUE(ReadFile(dest / "big.dat") == "old big") << "the old file was overwritten in place";
  // Files are replaced one at a time and nothing is rolled back, so the entry before the failing
  // one keeps its new content.
  EXPECT_EQ(ReadFile(dest / "small.txt"), "new small");
  EXPECT_EQ(TreeOf(dest), (std::vector<std::string>{"big.dat", "small.txt"}));
  EXPECT_NE(LogMessages().find("[ERROR] libarchive extraction failed for " + archive.string() + " error="),
            std::string::npos)
      << LogMessages();
}

TEST_F(ZipExtractTest, UnreadableArchiveAndUncreatableDestinationFail) {
  WriteFile(archive, "this is not an archive");
  EXPECT_FALSE(hv::ExtractZipArchive(archive.string(), dest.string()));
  EXPECT_NE(LogMessages().find("[ERROR] libarchive extraction failed for " + archive.string() + " error="),
            std::string::npos);

  MakeArchive(archive, {{"a.txt", Kind::File, "a"}});
  WriteFile(dir.path() / "blocker", "a file where the folder should be");
  // No folder can be created below a regular file, not even by root, so this fails whoever runs
  // the test.
  const std::string blocked = (dir.path() / "blocker" / "ui").string();
  EXPECT_FALSE(hv::ExtractZipArchive(archive.string(), blocked));
  EXPECT_NE(LogMessages().find("[ERROR] failed to create zip extraction directory: " + blocked + "\n"),
            std::string::npos);
}

TEST(PowerShellLiteral, QuotesAreDoubled) {
  // PowerShell also takes the curly single quotes U+2018 to U+201B as string delimiters, so each
  // is doubled with its own kind. They share their first two bytes, E2 80, with the double curly
  // quotes and the dash, so the third byte has to decide.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Games\\plain.zip", "C:\\Games\\plain.zip"},
      {"C:\\Users\\O'Neil\\a.zip", "C:\\Users\\O''Neil\\a.zip"},
      {"''", "''''"},
      {"\xe2\x80\x98left\xe2\x80\x99right", "\xe2\x80\x98\xe2\x80\x98left\xe2\x80\x99\xe2\x80\x99right"},
      {"\xe2\x80\x9a low \xe2\x80\x9b reversed", "\xe2\x80\x9a\xe2\x80\x9a low \xe2\x80\x9b\xe2\x80\x9b reversed"},
      // Double curly quotes, other punctuation and non-Latin letters stay as they are.
      {"\xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\x94 \xd0\x98\xd0\xb3\xd1\x80\xd1\x8b", "\xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\x94 \xd0\x98\xd0\xb3\xd1\x80\xd1\x8b"},
      {"\xe2\x80", "\xe2\x80"},  // a cut-off sequence is copied, not read past
  };
  for (const Case& c : cases) EXPECT_EQ(hv::EscapePowerShellLiteral(c.in), c.out) << c.in;
}

TEST(WindowsCommands, ToolPathsFromTheSystemFolder) {
  EXPECT_EQ(hv::PowerShellPathFor("C:\\Windows\\system32"),
            "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // Without a system folder, the bare program name is all that is left to return.
  EXPECT_EQ(hv::PowerShellPathFor(""), "powershell.exe");
  EXPECT_EQ(hv::TarPathFor("C:\\Windows\\system32"), "C:\\Windows\\system32\\tar.exe");
  EXPECT_EQ(hv::TarPathFor(""), "tar.exe");
}

TEST(WindowsCommands, ExpandArchiveLineWithApostropheAndCurlyQuote) {
  const std::string ps = "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::string archive = "C:\\Games\\O'Neil\\opt \xe2\x80\x98wide\xe2\x80\x99.zip";
  const std::string dest = "C:\\Games\\Bob\xe2\x80\x99s client\\";
  const hv::HiddenCommand cmd = hv::ExpandArchiveCommand(ps, archive, dest);

  // Two layers of quoting meet here. Quotes inside the paths are doubled for PowerShell, and the
  // whole script then becomes one double-quoted argument. The trailing backslash of the folder
  // stays single because an apostrophe follows it and not a double quote.
  const std::string script = "Expand-Archive -LiteralPath 'C:\\Games\\O''Neil\\opt \xe2\x80\x98\xe2\x80\x98wide\xe2\x80\x99\xe2\x80\x99.zip'"
                             " -DestinationPath 'C:\\Games\\Bob\xe2\x80\x99\xe2\x80\x99s client\\' -Force";
  EXPECT_EQ(cmd.commandLine, "\"" + ps + "\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"" + script + "\"");
  EXPECT_EQ(cmd.application, ps);
  std::vector<std::string> expected = {ps, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
  EXPECT_EQ(ParseWindowsCommandLine(cmd.commandLine), expected);
  // The command line begins with the program, while args holds only what comes after it.
  expected.erase(expected.begin());
  EXPECT_EQ(cmd.args, expected);
}

TEST(WindowsCommands, TarLineKeepsEveryPathIntact) {
  const std::string tar = "C:\\Windows\\system32\\tar.exe";
  // A folder ending in a backslash would swallow its closing quote if it were not doubled.
  const std::string archive = "C:\\Games\\O'Neil\\opt.zip";
  const std::string dest = "C:\\Games\\client dir\\";
  const hv::HiddenCommand cmd = hv::TarExtractCommand(tar, archive, dest);
  // The closing quote follows two backslashes, which the parser reads as one backslash and the end
  // of the argument, giving back the folder as it was passed.
  EXPECT_EQ(cmd.commandLine, "\"" + tar + "\" -xf \"C:\\Games\\O'Neil\\opt.zip\" -C \"C:\\Games\\client dir\\\\\"");
  EXPECT_EQ(ParseWindowsCommandLine(cmd.commandLine), (std::vector<std::string>{tar, "-xf", archive, "-C", dest}));
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-xf", archive, "-C", dest}));
}

TEST(HiddenProcess, ExitCodeDecides) {
  hv::test::ScopedWorkDir dir;
  // The command line is left empty here, so on this platform the run has to work from the
  // application and its argument list.
  EXPECT_TRUE(hv::RunHiddenProcess({"/bin/sh", {"-c", "exit 0"}, ""}, "[INFO] tool ok", "[ERROR] tool failed"));
  EXPECT_FALSE(hv::RunHiddenProcess({"/bin/sh", {"-c", "exit 3"}, ""}, "[INFO] tool ok", "[ERROR] tool failed"));
  EXPECT_FALSE(hv::RunHiddenProcess({(dir.path() / "no-such-tool").string(), {}, ""}, "[INFO] tool ok",
                                    "[ERROR] tool failed"));
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] tool ok\n"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] tool failed exitCode=3\n"), std::string::npos);
  // A program that cannot be started is reported with errno and its path, unlike one that ran and
  // returned a non-zero code, which is reported by that code.
  EXPECT_NE(log.find("[ERROR] tool failed failed to start errno="), std::string::npos) << log;
  EXPECT_NE(log.find(" application=" + (dir.path() / "no-such-tool").string() + "\n"), std::string::npos);
}

}  // namespace
