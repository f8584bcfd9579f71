// Paths, write access and elevation, game launch, helper start and the single instance,
// against real folders and real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "platform/command_line.h"
#include "platform/os.h"
#include "platform/private_file.h"
#include "platform/wakeup.h"
#include "support/test_support.h"
#include "system/elevation.h"
#include "system/game_launch.h"
#include "system/paths.h"
#include "system/single_instance.h"

namespace fs = std::filesystem;
using hv::test::LogMessages;
using hv::test::ReadFile;
using hv::test::ScopedWorkDir;
using hv::test::WriteFile;

namespace {

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the string passed in must outlive the object; the callers
  // here pass literals. The object changes the environment of the whole process, and of the
  // children started from it, until it is destroyed.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string, because the text getenv points to may be changed or
    // freed by the setenv that follows. A variable that was not set leaves old_ empty, which is
    // how the destructor tells "unset" from "set to an empty string".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Objects in one scope are destroyed in reverse order, so two of them for the same variable
  // unwind correctly: the inner one brings back the outer one's value, then the outer one brings
  // back what was there before the test.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Polls about every 20 ms and gives up after ms milliseconds. The steady clock keeps a change of
// the system time from stretching or cutting the limit. The last call after the loop gives a
// condition that came true during the final sleep its chance.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// "key=value" lines of the recorder program.
std::map<std::string, std::string> ReadRecord(const fs::path& file) {
  // Callers read the result with operator[], so a key the program did not write reads as an empty
  // string instead of failing. A test that expects an empty value therefore needs another check,
  // such as argc, to know the line was there.
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=", so a value may contain more of them: "arg1=a=b" gives the key
    // "arg1" and the value "a=b". Lines without "=" are dropped, and a repeated key keeps its last
    // value.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Sorted, because directory_iterator returns entries in no particular order and the callers
// compare whole lists.
std::vector<std::string> FolderListing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts a copy of the recorder program at the path a test wants to start. The mode is set outright
// to 0711, so the owner can run the copy whatever mode the build gave the original.
void InstallRecorder(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(HV_RECORD_ARGS, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// A pkexec stand-in on PATH: records its pid and arguments (one per line) in `record`,
// waits HV_PKEXEC_SLEEP seconds (0 when unset) and ends with HV_PKEXEC_EXIT (0 when unset).
void InstallFakePkexec(const fs::path& bin, const fs::path& record) {
  // The record is written to a ".part" file and renamed at the end, so a test that waits for the
  // record to exist never reads half of it. mv and sleep are called by full path because the tests
  // put nothing but their own folder on PATH. The pid comes first, so the arguments begin at line
  // index 1.
  WriteFile(bin / "pkexec", "#!/bin/sh\n{ echo $$; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                record.string() + ".part'\n/bin/mv '" + record.string() + ".part' '" + record.string() +
                                "'\n/bin/sleep ${HV_PKEXEC_SLEEP:-0}\nexit ${HV_PKEXEC_EXIT:-0}\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
}

// An xdg-open stand-in on PATH: writes "<its argument>|<its working folder>" to `opened`
// and ends with HV_XDG_OPEN_EXIT (0 when unset).
void InstallFakeXdgOpen(const fs::path& bin, const fs::path& opened) {
  WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$PWD\" > '" + opened.string() +
                                  "'\nexit ${HV_XDG_OPEN_EXIT:-0}\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

// A file that neither its owner nor root may run, with or without the execute bit added
// for readers: starting it needs more than the bit (the elevated way, then the opener).
void WriteUnrunnableFile(const fs::path& file) {
  WriteFile(file, "not runnable by this user");
  // Mode 000. With no read bit for anyone there is no reader to whom an execute bit could be
  // added, so the direct start keeps failing with code 13 (EACCES) and the launch has to go on to
  // the next way.
  fs::permissions(file, fs::perms::none, fs::perm_options::replace);
}

// A Wine stand-in: writes its name, arguments, working folder and WINEPREFIX ("unset" when
// there is none) as "key=value" lines to `record`.
void InstallFakeWine(const fs::path& program, const fs::path& record) {
  fs::create_directories(program.parent_path());
  WriteFile(program, "#!/bin/sh\n{ echo \"wine=$0\"; echo \"argc=$#\"; echo \"arg1=$1\"; echo \"cwd=$PWD\";"
                     " echo \"prefix=${WINEPREFIX-unset}\"; } > '" + record.string() + ".part'\n/bin/mv '" +
                     record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
}

// The first bytes of a Windows program; Linux cannot run it itself.
void WriteWindowsProgram(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // The length 8 is given because the bytes contain zeros: built from the bare literal, the string
  // would end at the first one and hold just three bytes.
  WriteFile(file, std::string("MZ\x90\0\x03\0\0\0", 8) + "This program cannot be run in DOS mode.");
}

// Keeps empty lines, so an empty argument still takes its place and the indexes of the later ones
// hold. The newline at the end of the file adds no extra entry.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// ---- paths -----------------------------------------------------------------------------

TEST(PathRules, IsPathUnderTable) {
  // A path is under a base when it equals it or goes on with a separator after it; a shared run of
  // characters is not enough. "/usrlocal/games" begins with the four characters of "/usr", but the
  // next one is "l", so the answer is false.
  struct Case {
    const char* path;
    const char* base;
    bool under;
  } cases[] = {
      {"/usr/share/games", "/usr", true},
      {"/usr", "/usr", true},
      {"/usrlocal/games", "/usr", false},      // sibling whose name starts with the base's
      {"/usr games/x", "/usr", false},         // ... or continues with a space
      {"/usr/", "/usr", true},                 // trailing separator on the path
      {"/usr/share", "/usr/", true},           // ... and on the base
      {"/usr//share/./x", "/usr/share", true}, // repeated separators and "."
      {"/usr/../etc/x", "/usr", false},        // ".." leaves the base
      {"/USR/share", "/usr", false},           // case matters on Linux
      {"/anything", "/", true},
      {"relative/a", "relative", true},
      {"/us", "/usr", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::IsPathUnder(c.path, c.base), c.under) << c.path << " under " << c.base;
  }
}

TEST(PathRules, AbsoluteNormalPathTable) {
  ScopedWorkDir dir;
  // Relative entries are expected below the current directory, which is the work folder here.
  // Nothing named in the table is created first, so the normal form has to come from the text:
  // "games//classic/./bin/.." loses the double separator, the "." and the pair "bin/.." and ends
  // as "games/classic".
  const std::string cwd = dir.str();
  const std::string parent = dir.path().parent_path().string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"games/classic/", cwd + "/games/classic"},
      {"games//classic/./bin/..", cwd + "/games/classic"},
      {"../x", parent + "/x"},
      {"/opt//a/../b/", "/opt/b"},
      {"/", "/"},
      {"ü dir/\"q\"", cwd + "/ü dir/\"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::AbsoluteNormalPath(c.in), c.out) << "'" << c.in << "'";
}

TEST(PathRules, SafeRelativePathTable) {
  using hv::RelativePathFault;
  // An accepted path comes back with "/" between its parts and without empty or "." parts; a
  // refused one comes back as nullopt with the reason in fault. The input is a std::string rather
  // than a C string so that the entry with a zero byte reaches the function whole.
  struct Case {
    std::string in;
    std::optional<std::string> out;
    RelativePathFault fault;
  } cases[] = {
      {"game.exe", "game.exe", RelativePathFault::kNone},
      {"data/a.pak", "data/a.pak", RelativePathFault::kNone},
      {"data\\win\\a.pak", "data/win/a.pak", RelativePathFault::kNone},  // "\" separates on every system
      {"data\\mixed/a.pak", "data/mixed/a.pak", RelativePathFault::kNone},
      {"./extra.bin", "extra.bin", RelativePathFault::kNone},
      {".\\extra.bin", "extra.bin", RelativePathFault::kNone},
      {"a/./b/.", "a/b", RelativePathFault::kNone},
      {"a//b", "a/b", RelativePathFault::kNone},
      {"a\\\\b/", "a/b", RelativePathFault::kNone},
      {"...", "...", RelativePathFault::kNone},  // only ".." is special
      {"data/..hidden", "data/..hidden", RelativePathFault::kNone},
      {"data/file..", "data/file..", RelativePathFault::kNone},
      {"caf\xc3\xa9 \x80.txt", "caf\xc3\xa9 \x80.txt", RelativePathFault::kNone},  // high bytes are no control bytes
      {"", std::nullopt, RelativePathFault::kEmpty},
      {".", std::nullopt, RelativePathFault::kEmpty},
      {"./", std::nullopt, RelativePathFault::kEmpty},
      {".//.\\", std::nullopt, RelativePathFault::kEmpty},
      {"..", std::nullopt, RelativePathFault::kClimbs},
      {"../x", std::nullopt, RelativePathFault::kClimbs},
      {"a/../b", std::nullopt, RelativePathFault::kClimbs},  // refused even though it stays inside
      {"a\\..\\..\\x", std::nullopt, RelativePathFault::kClimbs},
      {"a/..", std::nullopt, RelativePathFault::kClimbs},
      {"/etc/passwd", std::nullopt, RelativePathFault::kRooted},
      {"\\x", std::nullopt, RelativePathFault::kRooted},
      {"\\\\server\\share\\x", std::nullopt, RelativePathFault::kRooted},
      {"//server/share/x", std::nullopt, RelativePathFault::kRooted},
      {"C:x", std::nullopt, RelativePathFault::kDrive},
      {"C:\\x", std::nullopt, RelativePathFault::kDrive},
      {"c:/x", std::nullopt, RelativePathFault::kDrive},
      {"data/file:stream", std::nullopt, RelativePathFault::kDrive},
      {std::string("a\0b", 3), std::nullopt, RelativePathFault::kControl},
      {"a\nb", std::nullopt, RelativePathFault::kControl},
      {"a\x1b[31mred", std::nullopt, RelativePathFault::kControl},
      {"\x1f", std::nullopt, RelativePathFault::kControl},
      {"del\x7f", std::nullopt, RelativePathFault::kControl},
      {"../\r", std::nullopt, RelativePathFault::kControl},  // control bytes are reported first
  };
  // The table fixes both edges of the control range: 0x1f and 0x7f are refused while 0x80 passes.
  // Where char is signed, 0x80 is a negative number, so a plain "less than 0x20" comparison would
  // refuse it along with the "é" in the same entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    RelativePathFault fault = RelativePathFault::kNone;
    EXPECT_EQ(hv::SafeRelativePath(c.in, &fault), c.out);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(hv::SafeRelativePath(c.in), c.out) << "the fault is optional";
  }
}

TEST(PathRules, NearestExistingFolderWalksUpAndSkipsFiles) {
  ScopedWorkDir dir;
  fs::create_directories("a/b");
  WriteFile("a/file.txt", "x");
  // The walk drops "e", "d" and "c", none of which exists, and stops at "a/b". The result is
  // absolute although the input was relative.
  EXPECT_EQ(hv::NearestExistingFolder("a/b/c/d/e"), dir.str() + "/a/b");
  // The file exists but is no folder, so the walk goes one step further up to "a". A caller can
  // therefore use the result as a place to create something in.
  EXPECT_EQ(hv::NearestExistingFolder(dir.str() + "/a/file.txt"), dir.str() + "/a");
  EXPECT_EQ(hv::NearestExistingFolder(""), dir.str());
}

TEST(PathRules, EnvironmentPathRejectsValuesTooLongForTheBuffer) {
  {
    // Repeated separators and "." go, but the separator at the end stays. That differs from
    // AbsoluteNormalPath, which turns "games/classic/" into a path without one.
    ScopedEnv env("HV_TEST_PATH", "/opt//games/./x/");
    EXPECT_EQ(hv::EnvironmentPath("HV_TEST_PATH"), "/opt/games/x/");
  }
  {
    ScopedEnv env("HV_TEST_PATH", "/" + std::string(258, 'a'));  // 259 characters: fits
    EXPECT_EQ(hv::EnvironmentPath("HV_TEST_PATH").size(), 259u);
  }
  {
    // One character too many gives an empty result, not a path cut to 259 characters; a shortened
    // path would name a different folder.
    ScopedEnv env("HV_TEST_PATH", "/" + std::string(259, 'a'));  // 260: does not
    EXPECT_EQ(hv::EnvironmentPath("HV_TEST_PATH"), "");
  }
  ::unsetenv("HV_TEST_PATH");
  // An unset variable gives the same empty string as a value that is too long, so a caller cannot
  // tell the two apart and has to treat both as "no path".
  EXPECT_EQ(hv::EnvironmentPath("HV_TEST_PATH"), "");
}

// ---- protected folders and write access ------------------------------------------------

TEST(WriteAccess, ProtectedLocationTable) {
  // The answer depends on the location alone, not on whether the user can write there:
  // "/var/tmp/x" counts as protected although that folder is normally open to everyone. Whole path
  // parts are compared, with case, so "/optional" and "/OPT" do not match "/opt".
  struct Case {
    const char* path;
    bool isProtected;
  } cases[] = {
      {"/usr/share/games/classic", true}, {"/opt", true},          {"/var/tmp/x", true},
      {"/optional/games", false},         {"/usr games/x", false}, {"/home/player/games", false},
      {"/tmp/games", false},              {"/OPT/games", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::IsProtectedLocation(c.path), c.isProtected) << c.path;
}

TEST(WriteAccess, RelativePathIsJudgedAgainstTheCurrentDirectory) {
  ScopedWorkDir dir;
  EXPECT_FALSE(hv::IsProtectedLocation("games/classic"));
  // The same relative text now means "/usr/games/classic", which is protected, while
  // "../home/games" means "/home/games", which is not. The current directory belongs to the whole
  // process, so the test goes back to the work folder before it ends.
  fs::current_path("/usr");
  EXPECT_TRUE(hv::IsProtectedLocation("games/classic"));
  EXPECT_FALSE(hv::IsProtectedLocation("../home/games"));
  fs::current_path(dir.path());
}

TEST(WriteAccess, MissingFolderIsTestedInDeepestAncestorAndLeavesNothing) {
  ScopedWorkDir dir;
  fs::create_directories("install");
  WriteFile("install/keep.txt", "k");
  // The listing taken before the call is compared with the one after it, so a probe file left in
  // the deepest existing folder would show as well as a created "not" folder.
  auto before = FolderListing("install");
  EXPECT_TRUE(hv::CanWriteToFolder("install/not/yet/there"));
  EXPECT_EQ(FolderListing("install"), before);
  EXPECT_FALSE(fs::exists("install/not"));
}

TEST(WriteAccess, ConcurrentTestsInOneFolderDoNotCollide) {
  ScopedWorkDir dir;
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 8; ++t) {
    // launch::async gives each task a thread of its own; with the default policy the tasks could
    // be deferred and run one after the other inside get(), and the probes would never meet.
    results.push_back(std::async(std::launch::async, [&] {
      bool all = true;
      // The call stands before "&& all" on purpose: the other way round, the first failure would
      // short-circuit the remaining calls and the thread would stop probing. Eight threads with
      // 200 rounds each make 1600 probes of one folder.
      for (int i = 0; i < 200; ++i) all = hv::CanWriteToFolder(dir.str()) && all;
      return all;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_TRUE(FolderListing(dir.path()).empty());
}

TEST(WriteAccess, UnprivilegedUserCannotWriteARootFolder) {
  ScopedWorkDir dir;
  fs::create_directories("root-only/sub");
  fs::create_directories("open/sub");
  fs::permissions("root-only", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // Just this branch is handed to the unprivileged user. The line below lets others pass through
  // the work folder itself; without that, neither path could be reached and the "open" case would
  // fail for the wrong reason.
  hv::test::GrantToUnprivileged("open");
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  // Both paths end in a folder that does not exist, so the answer comes from "sub", the nearest
  // ancestor that does. They are built here so that the body run as the other user just has to use
  // them.
  const std::string rootOnly = dir.str() + "/root-only/sub/new";
  const std::string open = dir.str() + "/open/sub/new";
  // The body returns a different number for each broken expectation and 0 when all hold, so the
  // value checked at the end names the step that failed.
  int rc = hv::test::RunAsUnprivileged([&] {
    if (hv::CanWriteToFolder(rootOnly)) return 10;
    if (!hv::CanWriteToFolder(open)) return 11;
    // Not protected: never needs elevation, writable or not.
    if (hv::NeedsElevation(rootOnly)) return 12;
    // Protected and not writable for this user.
    if (!hv::NeedsElevation("/usr/share/halvorn-not-installed/classic")) return 13;
    // Protected but writable (the sticky temporary folder).
    if (hv::NeedsElevation("/var/tmp/halvorn-not-installed")) return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(WriteAccess, ElevatedProcessNeverNeedsElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
  // Elevation can give an already elevated process nothing more, so the answer is false even for a
  // protected path, the same one for which the unprivileged user gets true in the test before.
  EXPECT_TRUE(hv::os::IsProcessElevated());
  EXPECT_FALSE(hv::NeedsElevation("/usr/share/halvorn-not-installed/classic"));
}

TEST(WriteAccess, ExecutablePathIsThisProgram) {
  std::string exe = hv::ExecutablePath();
  // /proc/self/exe is a link that the kernel points at the running program; canonical follows it,
  // so ExecutablePath has to return the resolved path and not the name the program was started by.
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(hv::ExecutableDir(), fs::path(exe).parent_path().string());
}

TEST(WriteAccess, ElevatedRelaunchWaitsForTheAuthorisation) {
  ScopedWorkDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path record = dir.path() / "pkexec.txt";
  struct Case {
    bool pkexecPresent;
    const char* pkexecExit;
    int processExit;  // 0: the process ended inside the call; 1: the call returned false
    const char* line;
  } cases[] = {
      {true, "0", 0, "[INFO] relaunching launcher elevated"},
      {true, "126", 1, "[ERROR] failed to relaunch elevated code=126"},  // prompt dismissed
      {true, "127", 1, "[ERROR] failed to relaunch elevated code=127"},  // not authorised
      {false, "0", 1, "[ERROR] failed to relaunch elevated code=2"},
  };
  // Each round builds the bin folder anew and puts nothing else on PATH. The round without pkexec
  // therefore finds none even if the system has one, and reports code 2 (ENOENT).
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::remove(record);
    if (c.pkexecPresent) InstallFakePkexec(bin, record);
    ScopedEnv path("PATH", bin.string());
    ScopedEnv exitCode("HV_PKEXEC_EXIT", c.pkexecExit);
    hv::StartLog();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // On success the call ends the process itself, so it runs in a forked child. Exit status 0 can
    // come just from inside the call, since a return gives 2 for true and 1 for false. _exit keeps
    // the child from running the exit handlers and flushing the buffers it shares with the test
    // program.
    if (child == 0) ::_exit(hv::RelaunchElevated({}) ? 2 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.processExit) << c.line;
    const std::string log = LogMessages();
    EXPECT_NE(log.find(std::string(c.line) + "\n"), std::string::npos) << log;
    if (c.processExit == 0) {
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    }
    if (!c.pkexecPresent) continue;
    // pkexec starts from root's home with a bare environment: env sets the folder back.
    auto argv = ReadLines(record);
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[1], "/usr/bin/env");
    EXPECT_EQ(argv[2], "--chdir=" + hv::ExecutableDir());
    EXPECT_EQ(argv.back(), hv::ExecutablePath());
  }
}

// ---- atomic replace ------------------------------------------------------------------------

TEST(AtomicReplace, MovesOverTheTargetOnTheSameAndAnotherFileSystem) {
  ScopedWorkDir dir;
  struct stat here{}, shm{};
  // rename(2) works within one file system, and a differing device number shows that /dev/shm is
  // another one. Where it is missing or on the same device, the table keeps its first case alone.
  // The pid in the second case's file name keeps test programs that run at the same time from
  // sharing a file.
  const bool otherVolume = ::stat(dir.str().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                           here.st_dev != shm.st_dev;
  struct Case {
    const char* name;
    fs::path from;
  };
  std::vector<Case> cases = {{"same folder", dir.path() / "new.tmp"}};
  // Where rename(2) cannot go: the data is copied next to the target and renamed there.
  if (otherVolume) cases.push_back({"other file system", "/dev/shm/halvorn-replace-" + std::to_string(::getpid())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("target.bin", "old contents");
    // The new contents are far longer than the old and uniform, so leftovers of "old contents" or
    // a copy that stopped early would show in the comparison below.
    WriteFile(c.from, std::string(100000, 'n'));
    std::error_code error;
    EXPECT_TRUE(hv::os::ReplaceFile(c.from.string(), "target.bin", error)) << error.message();
    EXPECT_FALSE(error);
    EXPECT_EQ(ReadFile("target.bin"), std::string(100000, 'n'));
    EXPECT_FALSE(fs::exists(c.from));
    // The target has to be the one entry left, which rules out a forgotten staging file next to it
    // in the case where the data had to be copied.
    EXPECT_EQ(FolderListing(dir.path()), std::vector<std::string>{"target.bin"});
    fs::remove(c.from, error);  // a failed move must not leave a file outside the work folder
  }

  // A folder in the target's place is not replaced: the error comes back, both stay.
  fs::create_directories("folder/inside");
  WriteFile("new.tmp", "n");
  std::error_code error;
  EXPECT_FALSE(hv::os::ReplaceFile("new.tmp", "folder", error));
  EXPECT_TRUE(error);
  EXPECT_EQ(ReadFile("new.tmp"), "n");
  EXPECT_TRUE(fs::is_directory("folder/inside"));
}

// Across file systems onto a full one: the staging copy goes, the target stays as it was,
// and the error is the disk's own, which picks the "disk full" error key.
TEST(AtomicReplace, FullTargetVolumeLeavesNoStagingFileAndKeepsTheErrno) {
  ScopedWorkDir dir;
  fs::create_directories("small");
  const fs::path source = dir.path() / "big.bin";
  const fs::path target = dir.path() / "small" / "target.bin";
  WriteFile(source, std::string(512 * 1024, 'b'));
  // The source is 512 KiB and the volume 128 KiB, so the copy has to run out of space part of the
  // way through. The source lies outside the small volume, which makes this the path that copies
  // instead of renaming.
  const int rc = hv::test::RunOnTinyVolume(dir.path() / "small", 128 * 1024, [&] {
    // Written inside the callback because the small volume is there just while it runs; a file put
    // into the folder beforehand would be hidden beneath the mount.
    WriteFile(target, "old");
    std::error_code error;
    if (hv::os::ReplaceFile(source.string(), target.string(), error)) return 10;
    std::fprintf(stderr, "error: %d %s\n", error.value(), error.message().c_str());
    // Compared with the portable condition, so a caller that tests for "no space" recognises the
    // error. An error from the later clean-up of the staging copy must not take its place.
    if (error != std::errc::no_space_on_device) return 11;
    if (ReadFile(target) != "old") return 12;
    if (FolderListing(target.parent_path()) != std::vector<std::string>{"target.bin"}) return 13;
    if (ReadFile(source).size() != 512 * 1024) return 14;
    return 0;
  });
  if (rc == hv::test::kNoTinyVolume) GTEST_SKIP() << "this system does not allow a private tmpfs mount";
  EXPECT_EQ(rc, 0) << "10 replaced, 11 other error, 12 target changed, 13 staging left, 14 source lost";
}

// ---- private temporary folders -------------------------------------------------------------

TEST(PrivateTempFolder, EachCallMakesANewFolderOnlyItsOwnerCanEnter) {
  ScopedWorkDir dir;
  ScopedEnv tmp("TMPDIR", dir.str());
  // Starts at a value that is neither success nor a system error, so the 0 expected below proves
  // that the call sets it.
  int error = -1;
  const std::string a = hv::os::CreatePrivateTempFolder("hv-scratch-", error);
  ASSERT_FALSE(a.empty()) << error;
  EXPECT_EQ(error, 0);
  const std::string b = hv::os::CreatePrivateTempFolder("hv-scratch-", error);
  EXPECT_NE(a, b);
  for (const std::string& folder : {a, b}) {
    EXPECT_EQ(fs::path(folder).parent_path(), dir.path());
    EXPECT_EQ(fs::path(folder).filename().string().rfind("hv-scratch-", 0), 0u) << folder;
    // symlink_status does not follow links, so a link to a folder would fail here. The check below
    // asks for exactly mode 0700: all rights for the owner and none for anyone else.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }

  // Overrides the variable a second time while the first override is still alive; they are undone
  // in reverse order. error holds 0 from the successful call, so a failing one has to write its
  // own code, and the empty path is what marks the failure.
  ScopedEnv missing("TMPDIR", dir.str() + "/missing");
  EXPECT_EQ(hv::os::CreatePrivateTempFolder("hv-scratch-", error), "");
  EXPECT_NE(error, 0);
}

// ---- command lines -----------------------------------------------------------------------

TEST(CommandLine, ArgvQuotingTable) {
  // Backslashes stay as they are unless a quote follows them. In the entry ending in "trail" and a
  // backslash, the closing quote follows, so that backslash is doubled; otherwise it would escape
  // the quote and the argument would not end. A backslash before an inner quote becomes three: two
  // for itself and one for the quote.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"C:\\Games\\My Game\\x.exe", "\"C:\\Games\\My Game\\x.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"trail\\", "\"trail\\\\\""},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::QuoteForArgv(c.in), c.out) << c.in;
  EXPECT_EQ(hv::JoinQuotedArgs({}), "");
  EXPECT_EQ(hv::JoinQuotedArgs({"C:\\a b\\x.exe", "say \"hi\""}), "\"C:\\a b\\x.exe\" \"say \"hi\"\"");
}

// ---- game launch -------------------------------------------------------------------------

class GameLaunch : public ::testing::Test {
 protected:
  ScopedWorkDir dir;
  fs::path install = dir.path() / "My \"Games\" ünï" / "classic";
  fs::path record = dir.path() / "record.txt";
  ScopedEnv recordEnv{"HV_RECORD_FILE", record.string()};
};

TEST_F(GameLaunch, StartsTargetWithItsFolderAsWorkingDirectory) {
  InstallRecorder(install / "bin dir" / "game");
  // The caller joins install_path and run_path; ".." inside the folder and "\" are fine.
  std::string full = install.string() + "/" + "system/..\\bin dir//game";
  ASSERT_TRUE(hv::LaunchExecutable(full, install.string()));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
  auto rec = ReadRecord(record);
  const std::string target = (install / "bin dir" / "game").string();
  // argc counts the program name, so 1 means that no argument was passed.
  EXPECT_EQ(rec["argc"], "1");
  EXPECT_EQ(rec["arg0"], target);
  EXPECT_EQ(rec["cwd"], (install / "bin dir").string());
  std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] launch requested path=" + target + " workingDir=" + (install / "bin dir").string() + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] launch succeeded via posix_spawn path=" + target + " pid="), std::string::npos) << log;
}

TEST_F(GameLaunch, RelativeInstallPathResolvesAgainstTheCurrentDirectory) {
  // The log shows the paths in the relative form the caller used, while the started program has to
  // see an absolute arg0. For "./run" the normal form is "run", which has no parent, so the logged
  // working folder is empty and the program keeps the current one.
  struct Case {
    std::string installFolder, fullRunPath, loggedTarget, loggedWorkingDir;
    fs::path program, cwd;
  } cases[] = {
      {"games", "games/run", "games/run", "games", dir.path() / "games" / "run", dir.path() / "games"},
      // No parent component: no working directory of its own, the launcher's is kept.
      {".", "./run", "run", "", dir.path() / "run", dir.path()},
  };
  for (const auto& c : cases) {
    // Without this the record of the round before would satisfy the wait at once, and the checks
    // would read old values.
    fs::remove(record);
    InstallRecorder(c.program);
    ASSERT_TRUE(hv::LaunchExecutable(c.fullRunPath, c.installFolder)) << c.fullRunPath;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
    auto rec = ReadRecord(record);
    EXPECT_EQ(rec["arg0"], c.program.string());
    EXPECT_EQ(rec["cwd"], c.cwd.string());
    EXPECT_NE(LogMessages().find("[INFO] launch requested path=" + c.loggedTarget + " workingDir=" + c.loggedWorkingDir + "\n"),
              std::string::npos) << LogMessages();
  }
}

TEST_F(GameLaunch, StartedProgramsGetNoDescriptorOfTheLauncher) {
  // A descriptor without close-on-exec, as libraries and streams leave them.
  constexpr int kLeaky = 63;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 never passes the close-on-exec flag on to the copy, so a child would inherit this
  // descriptor unless the code that starts it closes or marks it. The fixed number is what the
  // recorder is told to look at through HV_RECORD_FD.
  ASSERT_EQ(::dup2(fd, kLeaky), kLeaky);
  ::close(fd);
  ScopedEnv fdEnv("HV_RECORD_FD", std::to_string(kLeaky));
  InstallRecorder(install / "game");
  // Two entry points are tried with the same program: the full launch and the bare process start.
  const std::function<bool()> starts[] = {
      [&] { return hv::LaunchExecutable((install / "game").string(), install.string()); },
      [&] { return hv::os::SpawnProcess((install / "game").string(), {"x"}, install.string(), true).started; },
  };
  for (const auto& start : starts) {
    fs::remove(record);
    ASSERT_TRUE(start());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
    EXPECT_EQ(ReadRecord(record)["fd"], "closed");
  }
  ::close(kLeaky);
}

TEST_F(GameLaunch, MissingTargetIsReportedAndNothingElseTried) {
  // The install folder exists, so the target is correctly placed but absent. The error has to come
  // from the existence test, before pkexec or the opener is considered.
  fs::create_directories(install);
  EXPECT_FALSE(hv::LaunchExecutable(install.string() + "/bin/game", install.string()));
  std::string log = LogMessages();
  EXPECT_NE(log.find("[ERROR] launch target does not exist: " + (install / "bin" / "game").string()),
            std::string::npos) << log;
  EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
}

TEST_F(GameLaunch, TargetsOutsideTheInstallFolderAreRefused) {
  InstallRecorder(dir.path() / "outside" / "game");
  InstallRecorder(dir.path() / "classic-extra" / "game");
  fs::create_directories(install);
  const std::string base = install.string();
  const std::string cases[] = {
      base + "/../../outside/game",           // climbs out
      base + "/" + (dir.path() / "outside/game").string(),  // absolute run path joined: stays inside, missing
      (dir.path() / "outside" / "game").string(),          // absolute elsewhere
      (dir.path() / "My \"Games\" ünï" / "classic-extra" / "game").string(),  // sibling prefix
      base,                                                // the folder itself
  };
  for (const auto& full : cases) {
    EXPECT_FALSE(hv::LaunchExecutable(full, base)) << full;
  }
  // The first case goes up two levels from the install folder, which is the work folder, and then
  // into "outside", so the log names the resolved path and not the one that was passed. In the
  // joined case the absolute path starts with its own separator, and the double one collapses to
  // give base followed by that path.
  std::string log = LogMessages();
  EXPECT_NE(log.find("[ERROR] launch target outside install folder: " + (dir.path() / "outside" / "game").string()),
            std::string::npos) << log;
  // The joined absolute run path lands inside the install folder, where nothing exists.
  EXPECT_NE(log.find("[ERROR] launch target does not exist: " + base + (dir.path() / "outside/game").string()),
            std::string::npos) << log;
  // A runnable recorder does lie at the outside path, so a start that got past the check would
  // leave a record.
  EXPECT_FALSE(fs::exists(record));
}

// pkexec and xdg-open report through their exit status: a declined authorisation goes on to
// the opener, and an opener that fails makes the launch fail.
TEST_F(GameLaunch, DeclinedElevationAndFailedOpenerAreNotStarts) {
  const fs::path bin = dir.path() / "fakebin";
  const fs::path opened = dir.path() / "opened.txt";
  const fs::path pkexecRecord = dir.path() / "pkexec.txt";
  ScopedEnv path("PATH", bin.string());
  // The direct start of this file fails with 13, which sets off the chain under test: pkexec is
  // tried, its failure is logged with its code, and then xdg-open is asked.
  WriteUnrunnableFile(install / "game.bin");
  const std::string target = (install / "game.bin").string();
  struct Case {
    const char* name;
    const char* pkexecExit;  // nullptr: no pkexec on PATH
    const char* openerExit;
    bool launched;
    std::string elevatedLine;
  } cases[] = {
      {"no pkexec, opener works", nullptr, "0", true, "[ERROR] elevated launch failed code=2 path=" + target},
      {"prompt dismissed, opener works", "126", "0", true, "[ERROR] elevated launch failed code=126 path=" + target},
      {"not authorised, opener fails", "127", "3", false, "[ERROR] elevated launch failed code=127 path=" + target},
  };
  // Each round rebuilds the bin folder, so the case with a null pkexecExit really has no pkexec on
  // PATH and gets code 2. The value "0" set for it further down is not used by anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    fs::remove(opened);
    if (c.pkexecExit) InstallFakePkexec(bin, pkexecRecord);
    InstallFakeXdgOpen(bin, opened);
    ScopedEnv pkexecExit("HV_PKEXEC_EXIT", c.pkexecExit ? c.pkexecExit : "0");
    ScopedEnv openerExit("HV_XDG_OPEN_EXIT", c.openerExit);
    hv::StartLog();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hv::LaunchExecutable(target, install.string()), c.launched);
    const std::string err = testing::internal::GetCapturedStderr();
    // The opener was asked, in the game's folder, and had ended before the outcome was known.
    EXPECT_EQ(ReadFile(opened), target + "|" + install.string());
    const std::string log = LogMessages();
    const std::string outcome = c.launched ? "[INFO] launch succeeded via xdg-open path=" + target + " elapsedMs="
                                           : "[ERROR] xdg-open failed code=" + std::string(c.openerExit) + " path=" + target;
    for (const std::string& line : {
             "[WARN] posix_spawn requires elevation, retrying with pkexec path=" + target + "\n",
             c.elevatedLine + "\n",
             "[WARN] posix_spawn failed code=13 path=" + target + " falling back to xdg-open\n",
             outcome,
         }) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("elevated launch succeeded"), std::string::npos) << log;
    // The opener's pid is not the game's: none is logged.
    EXPECT_EQ(log.find(" pid="), std::string::npos) << log;
    // The message on standard error belongs to a launch that failed in all ways: it has to be
    // there when launched is false and absent when the opener took over.
    EXPECT_EQ(err.find("posix_spawn failed (13).\n") != std::string::npos, !c.launched) << err;
  }
}

TEST_F(GameLaunch, ElevatedStartSucceedsAndIsNotLeftAsAZombie) {
  const fs::path bin = dir.path() / "bin";
  const fs::path pkexecRecord = dir.path() / "pkexec.txt";
  InstallFakePkexec(bin, pkexecRecord);
  ScopedEnv path("PATH", bin.string());
  WriteUnrunnableFile(install / "data" / "game.bin");
  // The game sits one folder below the install folder, so the --chdir value checked below shows
  // that the game's own folder is used and not the install folder.
  const std::string target = (install / "data" / "game.bin").string();

  ASSERT_TRUE(hv::LaunchExecutable(target, install.string()));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pkexecRecord); }));
  auto argv = ReadLines(pkexecRecord);
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[1], "/usr/bin/env");
  EXPECT_EQ(argv[2], "--chdir=" + (install / "data").string());
  EXPECT_EQ(argv.back(), target);
  // The launcher never waits for the game, yet the ended pkexec must not linger.
  const fs::path proc = "/proc/" + argv[0];
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(proc); })) << proc << " is still there";
  std::string log = LogMessages();
  EXPECT_NE(log.find("[WARN] posix_spawn requires elevation, retrying with pkexec path=" + target + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] elevated launch succeeded path=" + target + " elapsedMs="), std::string::npos) << log;
  EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
}

// A game that runs under pkexec keeps it running: after the few seconds a refusal takes,
// the start counts as made, whatever pkexec says when the game ends much later.
TEST_F(GameLaunch, ElevatedGameStillRunningAfterTheAuthorisationWindowIsAStart) {
  const fs::path bin = dir.path() / "bin";
  InstallFakePkexec(bin, dir.path() / "pkexec.txt");
  InstallFakeXdgOpen(bin, dir.path() / "opened.txt");
  ScopedEnv path("PATH", bin.string());
  // Eight seconds is longer than the launcher is expected to watch pkexec, and the exit code after
  // them is the one for a dismissed prompt. A launcher that waited to the end would see 126 and
  // ask the opener, which would leave opened.txt.
  ScopedEnv sleep("HV_PKEXEC_SLEEP", "8");
  ScopedEnv exitCode("HV_PKEXEC_EXIT", "126");
  WriteUnrunnableFile(install / "game.bin");
  const std::string target = (install / "game.bin").string();

  EXPECT_TRUE(hv::LaunchExecutable(target, install.string()));
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] elevated launch succeeded path=" + target + " elapsedMs="), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "opened.txt"));
}

// A program whose only obstacle is the missing execute bit gets it and starts directly:
// no authorisation prompt for a file the user owns.
TEST_F(GameLaunch, ProgramWithoutItsExecuteBitGetsItAndStarts) {
  const fs::path bin = dir.path() / "bin";
  const fs::path pkexecRecord = dir.path() / "pkexec.txt";
  InstallFakePkexec(bin, pkexecRecord);
  ScopedEnv path("PATH", bin.string());
  const fs::path game = install / "game";
  InstallRecorder(game);
  // Mode 0644: readable by everyone, runnable by no one. The launcher is expected to add the
  // execute bit wherever the read bit is set, which makes it 0755, the value checked below. pkexec
  // is on PATH so that a needless prompt would leave its record.
  fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);

  ASSERT_TRUE(hv::LaunchExecutable(game.string(), install.string()));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
  EXPECT_EQ(ReadRecord(record)["arg0"], game.string());
  EXPECT_FALSE(fs::exists(pkexecRecord));
  EXPECT_EQ(fs::status(game).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] launch succeeded via posix_spawn path=" + game.string() + " pid="), std::string::npos)
      << log;
  EXPECT_EQ(log.find("requires elevation"), std::string::npos) << log;
}

TEST_F(GameLaunch, WhenEveryWayFailsStandardErrorGetsTheProcessError) {
  // The folder on PATH does not exist, so neither pkexec nor xdg-open is found. Standard error
  // carries the 13 of the direct start, the first obstacle, while the log also holds the opener's
  // own code 2.
  ScopedEnv path("PATH", (dir.path() / "empty-bin").string());
  WriteUnrunnableFile(install / "readme.txt");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hv::LaunchExecutable((install / "readme.txt").string(), install.string()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("posix_spawn failed (13).\n"), std::string::npos) << err;
  EXPECT_NE(LogMessages().find("[ERROR] xdg-open failed code=2 path="), std::string::npos);
}

// On Linux a Windows client (a file that begins with "MZ") starts only through Wine: the
// configured program, else wine from PATH; with neither the launch fails with a key the
// player can act on, and neither pkexec nor the desktop's opener is tried. Any other
// program takes the usual road, whatever its name.
TEST_F(GameLaunch, WindowsProgramsStartThroughWine) {
  const fs::path bin = dir.path() / "bin";
  const fs::path custom = dir.path() / "my wine" / "wine-custom";
  const fs::path wineRecord = dir.path() / "wine.txt";
  const fs::path data = dir.path() / "data";
  ScopedEnv path("PATH", bin.string());
  ScopedEnv dataHome("XDG_DATA_HOME", data.string());
  const fs::path windowsGame = install / "system" / "game.exe";
  // The two games are both called game.exe and differ in their contents: this one begins with
  // "MZ", the other is a copy of the recorder. That separates a decision by contents from one by
  // name.
  WriteWindowsProgram(windowsGame);
  const fs::path linuxGame = install / "linux" / "game.exe";
  InstallRecorder(linuxGame);
  // The prefix expected when the player has chosen none: a folder of the launcher's own under
  // XDG_DATA_HOME, which the test points into the work folder so that no real prefix is touched.
  const std::string ownPrefix = (data / "Halvorn" / "wine").string();
  enum Outcome { kWine, kNoWine, kUsualRoad };
  // Rows that end early leave the expected strings empty, and those outcomes do not read them. In
  // "wine_command names no file" there is a wine on PATH, yet the launch has to fail: a configured
  // program that is missing is not replaced by another.
  struct Case {
    const char* name;
    fs::path game;
    bool wineOnPath;
    std::string wineCommand;
    std::optional<std::string> playerPrefix;
    Outcome outcome;
    std::string expectedWine;
    std::string expectedPrefix;
  } cases[] = {
      {"wine_command wins over PATH", windowsGame, true, custom.string(), std::nullopt, kWine, custom.string(),
       ownPrefix},
      {"wine from PATH", windowsGame, true, "", std::nullopt, kWine, (bin / "wine").string(), ownPrefix},
      {"the player's WINEPREFIX is kept", windowsGame, true, "", "/home/player/.wine-games", kWine,
       (bin / "wine").string(), "/home/player/.wine-games"},
      {"an empty WINEPREFIX is no choice", windowsGame, true, "", "", kWine, (bin / "wine").string(), ownPrefix},
      {"neither", windowsGame, false, "", std::nullopt, kNoWine},
      {"wine_command names no file", windowsGame, true, (dir.path() / "no-such-wine").string(), std::nullopt, kNoWine},
      {"a Linux program named .exe", linuxGame, true, custom.string(), std::nullopt, kUsualRoad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    for (const fs::path& f : {wineRecord, record, dir.path() / "opened.txt", dir.path() / "pkexec.txt"}) fs::remove(f);
    InstallFakePkexec(bin, dir.path() / "pkexec.txt");
    InstallFakeXdgOpen(bin, dir.path() / "opened.txt");
    if (c.wineOnPath) InstallFakeWine(bin / "wine", wineRecord);
    // The custom program is there in every round and writes to the same record as the one on PATH.
    // What decides is wineCommand alone, and the "wine" line of the record says which of the two
    // ran.
    InstallFakeWine(custom, wineRecord);
    ScopedEnv prefix("WINEPREFIX", c.playerPrefix);
    hv::StartLog();
    // Three results can be told apart: nullopt when the handler was not called, an empty key for a
    // failure the player cannot mend, and a named key for one he can.
    std::optional<std::string> reportedKey;
    hv::RunGameLaunch({"classic", c.game.string(), install.string(), c.wineCommand,
                       [&](const std::string&, const std::string& key) { reportedKey = key; }});
    const std::string log = LogMessages();
    EXPECT_FALSE(fs::exists(dir.path() / "pkexec.txt")) << log;
    EXPECT_FALSE(fs::exists(dir.path() / "opened.txt")) << log;
    EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    switch (c.outcome) {
      case kNoWine:
        EXPECT_EQ(reportedKey, std::optional<std::string>("error_wine_missing"));
        EXPECT_NE(log.find("[ERROR] wine not found path=" + c.game.string()), std::string::npos) << log;
        EXPECT_NE(log.find("[ERROR] play failed client=classic"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(wineRecord));
        break;
      case kUsualRoad:
        EXPECT_EQ(reportedKey, std::nullopt) << reportedKey.value_or("");
        ASSERT_TRUE(WaitFor([&] { return fs::exists(record); })) << log;
        EXPECT_EQ(ReadRecord(record)["arg0"], c.game.string());
        EXPECT_NE(log.find("[INFO] launch succeeded via posix_spawn path=" + c.game.string()), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(wineRecord));
        break;
      case kWine: {
        EXPECT_EQ(reportedKey, std::nullopt) << reportedKey.value_or("");
        ASSERT_TRUE(WaitFor([&] { return fs::exists(wineRecord); })) << log;
        auto rec = ReadRecord(wineRecord);
        EXPECT_EQ(rec["wine"], c.expectedWine);
        EXPECT_EQ(rec["argc"], "1");
        EXPECT_EQ(rec["arg1"], c.game.string());
        EXPECT_EQ(rec["cwd"], c.game.parent_path().string());
        EXPECT_EQ(rec["prefix"], c.expectedPrefix);
        EXPECT_NE(log.find("[INFO] launch succeeded via wine path=" + c.game.string() + " pid="), std::string::npos)
            << log;
        // The Wine road reports under its own name, so a log line with "posix_spawn" would mean
        // that the direct start had been tried or reported for a Windows program.
        EXPECT_EQ(log.find("posix_spawn"), std::string::npos) << log;
        break;
      }
    }
  }
  // Wine makes the prefix itself, but only inside a folder that exists.
  EXPECT_TRUE(fs::is_directory(data / "Halvorn"));
}

TEST_F(GameLaunch, BackgroundLaunchReportsFailureThroughTheHandler) {
  fs::create_directories(install);
  const std::string full = install.string() + "/bin/missing";
  // The handler runs on the background thread and uses this object by reference, so the test has
  // to wait for the result before it may leave the scope. A value set before get_future is called
  // is kept and not lost.
  std::promise<std::string> failed;
  hv::StartBackgroundLaunch("classic", full, install.string(), "",
                            [&](const std::string& client, const std::string& key) { failed.set_value(client + "|" + key); });
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A failure the player cannot mend carries no key.
  EXPECT_EQ(future.get(), "classic|");
  // Waited for rather than read at once, so the test does not depend on whether the handler is
  // called before or after this line is logged.
  ASSERT_TRUE(WaitFor([] { return LogMessages().find("[ERROR] play failed") != std::string::npos; }));
  std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] background game launch started client=classic fullRunPath=" + full + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] play failed client=classic fullRunPath=" + full + "\n"), std::string::npos) << log;
}

TEST_F(GameLaunch, ExistenceTestErrorCountsAsFailedLaunch) {
  // A folder the user may not enter: the existence test itself fails with EACCES.
  fs::create_directories(install / "locked");
  hv::test::GrantToUnprivileged(dir.path());
  // Done after the grant, which covers the whole work folder, so that this one folder is closed
  // again: mode 0700, and owned by root when the test runs as root. In the other order the grant
  // could open it.
  fs::permissions(install / "locked", fs::perms::owner_all, fs::perm_options::replace);
  if (::geteuid() == 0) {
    if (::chown((install / "locked").c_str(), 0, 0) != 0) FAIL();
  }
  const std::string full = (install / "locked" / "game").string();
  // The call has to turn the failed existence test into a report to the handler; an error that
  // escaped it, or a launch that simply returned, would not give 0.
  int rc = hv::test::RunAsUnprivileged([&] {
    bool reported = false;
    hv::RunGameLaunch({"classic", full, install.string(), "", [&](const std::string&, const std::string&) {
                         reported = true;
                       }});
    return reported ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  std::string log = LogMessages();
  const auto raised = log.find("[ERROR] game launch raised an error client=classic error=");
  EXPECT_NE(raised, std::string::npos) << log;
  const auto failed = log.find("[ERROR] play failed client=classic fullRunPath=" + full + "\n");
  ASSERT_NE(failed, std::string::npos) << log;
  // The cause has to be logged before the final "play failed" line, so the log reads in the order
  // things happened.
  EXPECT_GT(failed, raised) << log;
}

// ---- helper start ------------------------------------------------------------------------

TEST(HelperStart, ArgumentsAndWorkingDirectoryArriveUnchanged) {
  ScopedWorkDir dir;
  fs::path record = dir.path() / "record.txt";
  ScopedEnv recordEnv("HV_RECORD_FILE", record.string());
  fs::path helper = dir.path() / "launcher dir" / "helper" / "swap kin";
  InstallRecorder(helper);
  // Each argument is a typical victim of a command line rebuilt as text: a space, inner quotes
  // with backslashes and non-ASCII letters, an empty string, and a backslash at the end. The last
  // one is plain.
  const std::vector<std::string> args = {"/old dir/halvorn", "C:\\pkg \"v2\"\\ünï.zip", "", "trail\\", "1234"};
  const std::string workDir = (dir.path() / "launcher dir").string();
  const hv::os::SpawnResult started = hv::os::SpawnProcess(helper.string(), args, workDir, true);
  ASSERT_TRUE(started.started) << started.error;
  EXPECT_GT(started.pid, 0u);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
  auto rec = ReadRecord(record);
  // Five arguments and the program name make 6. This count is what catches a dropped empty
  // argument, because a missing "arg3" would also read as an empty string from the map.
  EXPECT_EQ(rec["argc"], std::to_string(args.size() + 1));
  EXPECT_EQ(rec["arg0"], helper.string());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(rec["arg" + std::to_string(i + 1)], args[i]);
  EXPECT_EQ(rec["cwd"], workDir);
}

TEST(HelperStart, MissingProgramGivesTheSystemError) {
  ScopedWorkDir dir;
  const hv::os::SpawnResult missing = hv::os::SpawnProcess(dir.str() + "/helper/swapkin", {"a"}, dir.str(), true);
  EXPECT_FALSE(missing.started);
  // The system's own error number comes back in the result, so a caller can tell a missing program
  // from, say, a refused one.
  EXPECT_EQ(missing.error, ENOENT);
  // The program is never looked up on PATH or through a shell.
  EXPECT_FALSE(hv::os::SpawnProcess("true", {}, dir.str(), true).started);
}

TEST(HelperStart, HiddenProcessReturnsExitCode) {
  ScopedWorkDir dir;
  ScopedEnv recordEnv("HV_RECORD_FILE", dir.str() + "/r.txt");
  ScopedEnv exitEnv("HV_RECORD_EXIT", "7");
  // The exit code of the program is passed through as it is. A program that could not be started
  // gives -1, which no normal exit can produce, since exit codes run from 0 to 255.
  EXPECT_EQ(hv::os::RunHiddenAndWait(HV_RECORD_ARGS, {"x"}, dir.str()), 7);
  EXPECT_EQ(hv::os::RunHiddenAndWait(dir.str() + "/nothing", {}, dir.str()), -1);
}

// ---- single instance ---------------------------------------------------------------------

TEST(SingleInstanceTest, SecondProcessAsksFirstToShowAndLeavesLogAlone) {
  ScopedWorkDir dir;
  // Points the runtime folder at the work folder, so the test neither meets a launcher that is
  // really running on this machine nor disturbs it.
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
  hv::SingleInstance first;
  ASSERT_EQ(first.Acquire(), hv::SingleInstance::Outcome::Owned);
  // Atomic because the wake callback may come from another thread than the one that polls the
  // count.
  std::atomic<int> wakes{0};
  ASSERT_TRUE(first.StartListening([&] { ++wakes; }));
  hv::StartLog();
  hv::LogLine("[INFO] launcher startup");
  // Taken before the probe starts. A second process that opened the log anew or added its own
  // start line would change the file, and the comparison after the probe would fail.
  const std::string logBefore = ReadFile("launcher.log");
  EXPECT_FALSE(first.TakeShowRequest());

  // The probe's exit code tells what it found: 0 when another instance holds the lock, and 3, as
  // at the end of this test, when it became the owner itself.
  EXPECT_EQ(hv::os::RunHiddenAndWait(HV_INSTANCE_PROBE, {}, dir.str()), 0);
  ASSERT_TRUE(WaitFor([&] { return wakes.load() == 1; }));
  EXPECT_TRUE(first.TakeShowRequest());
  EXPECT_FALSE(first.TakeShowRequest());  // one request, taken once
  EXPECT_EQ(ReadFile("launcher.log"), logBefore);

  // Once the first has let go, the next process owns the lock.
  first.Release();
  EXPECT_EQ(hv::os::RunHiddenAndWait(HV_INSTANCE_PROBE, {}, dir.str()), 3);
}

TEST(SingleInstanceTest, OwnerThatDoesNotListenStillBlocks) {
  ScopedWorkDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
  hv::SingleInstance first;
  ASSERT_EQ(first.Acquire(), hv::SingleInstance::Outcome::Owned);
  // The probe cannot reach anyone, and still ends quietly with 0.
  EXPECT_EQ(hv::os::RunHiddenAndWait(HV_INSTANCE_PROBE, {}, dir.str()), 0);
  hv::SingleInstance second;
  // Even a second object in the same process has to be refused. Classic fcntl record locks belong
  // to the process and would be granted again here, so the lock must be of a kind that conflicts
  // within one process too.
  EXPECT_EQ(second.Acquire(), hv::SingleInstance::Outcome::AlreadyRunning);
}

// ---- wake-up calls -------------------------------------------------------------------------

namespace {
// A signal handler is a plain function that gets no more than the signal number, so the object to
// wake has to be reachable through a global. It is atomic because the handler can run on any
// thread at any moment.
std::atomic<hv::os::Wakeup*> gSignalledWake{nullptr};
// Runs in signal context, so Raise may do just what is allowed there: no locks and no memory
// allocation. The pointer is not checked, which is why it has to be set before the handler is
// installed.
extern "C" void RaiseWakeFromHandler(int) { gSignalledWake.load()->Raise(); }
}  // namespace

// A call is never lost: one given before the wait is waiting for it, several count as one,
// and one from another thread or from a signal handler ends a wait at once (the waits here
// are far longer than any of that takes, so an unheard call would hang the test).
TEST(WakeupTest, CallsBeforeAndDuringTheWaitWakeIt) {
  hv::os::Wakeup wake;
  EXPECT_FALSE(wake.Wait(std::chrono::milliseconds(0)));
  wake.Raise();
  wake.Raise();
  wake.Raise();
  // Three calls end one wait, and the next wait finds nothing: a successful wait uses up all the
  // calls given so far. With a limit of zero, Wait acts as a plain check that does not block.
  EXPECT_TRUE(wake.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wake.Wait(std::chrono::milliseconds(0)));

  std::thread other([&] {
    // The short pause makes it likely that the main thread is already waiting when the call comes.
    // If it is not, the call is kept and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Raise();
  });
  EXPECT_TRUE(wake.Wait(std::chrono::seconds(60)));
  other.join();

  // Set before sigaction below, because the handler uses the pointer without a check.
  gSignalledWake.store(&wake);
  // Zeroed, so no flags are set. Without SA_RESTART the signal may interrupt a blocking system
  // call in the wait, which is the case the second Wait below is there for.
  struct sigaction action {};
  action.sa_handler = RaiseWakeFromHandler;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const pid_t self = ::getpid();
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(self, SIGUSR1);
  });
  // The handler may run on the waiting thread and cut its wait short: the call is there.
  bool woken = wake.Wait(std::chrono::seconds(60));
  if (!woken) woken = wake.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(woken);
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  // Cleared after the old signal handling is back in place, so the handler cannot meet a null
  // pointer, and before wake is destroyed, so the global does not keep pointing at a dead object.
  gSignalledWake.store(nullptr);
}
