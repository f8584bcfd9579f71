// swapkin as the launcher runs it: the built program in a launcher folder, with real
// packages and real processes to wait for and to restart.
#include "helper/swapkin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "integration/self_update_support.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hv::test::ReadFile;
using hv::test::RunProgram;
using hv::test::WriteFile;

const std::string kSwapkin = std::string(HALVORN_LAUNCHER_DIR) + "/helper/swapkin";
// Compared with the whole of stderr, so the final newline counts too.
const char* kUsage = "Usage: updater_bootstrap [old_exe] [new_exe] [pid_to_wait]\n";

TEST(SwapkinArguments, WaitPidMustBeUnsigned32BitDecimal) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // 4294967295 is 2^32 - 1, the largest value that fits. One more must be refused rather than wrap
  // to 0, which would name a different process. Leading zeros do not mean octal: "0042" is 42.
  // Signs, spaces and trailing letters, which strtoul-like parsing would let through, are refused.
  const std::vector<Case> cases = {
      {"0", 0u},         {"1234", 1234u},         {"0042", 42u},   {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999999999999", {}}, {"", {}}, {"-1", {}},
      {"+5", {}},        {" 5", {}},              {"5 ", {}},      {"12x", {}},
      {"0x10", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::helper::ParseWaitPid(c.text), c.expected) << "'" << c.text << "'";
}

TEST(SwapkinArguments, DestinationIsTheExecutablesFolder) {
  // Both kinds of separator are recognised whatever the platform, and the last one in the path
  // decides. Doubled separators before the name are dropped, but a root keeps its own: "/halvorn"
  // gives "/" and not an empty string, and "C:\\halvorn.exe" keeps its backslash. An empty result
  // means the path named no folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/Halvorn/halvorn", "/opt/Halvorn"},
      {"/opt/Halvorn//halvorn", "/opt/Halvorn"},
      {"C:\\Games\\Halvorn\\halvorn.exe", "C:\\Games\\Halvorn"},
      {"C:\\Games\\Halvorn/halvorn.exe", "C:\\Games\\Halvorn"},
      {"/halvorn", "/"},
      {"C:\\halvorn.exe", "C:\\"},
      {"halvorn", ""},
  };
  for (const auto& [exe, folder] : cases) EXPECT_EQ(hv::helper::DestinationFolder(exe), folder) << exe;
}

class SwapkinRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(launcher);
    // The launcher is played by the argument-recording program, copied under the launcher's name
    // so that swapkin can restart it.
    fs::copy_file(HV_RECORD_ARGS, standIn);
  }
  std::string Log() const { return ReadFile(launcher / "swapkin.log"); }
  hv::test::ProcessResult Run(const std::vector<std::string>& args) {
    return RunProgram(dir.path(), launcher, kSwapkin, args, {{"HV_RECORD_FILE", record.string()}});
  }
  // The id of a process that has ended and been reaped.
  std::string EndedPid() {
    const fs::path file = dir.path() / "ended.pid";
    // The shell writes its own id, and std::system returns after waiting for it, so the process is
    // gone by the time the id is used.
    EXPECT_EQ(std::system(("sh -c 'echo $$ > " + file.string() + "'").c_str()), 0);
    std::string text = ReadFile(file);
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    // The newline from echo has to be off by now, because ParseWaitPid refuses anything but
    // digits.
    return text;
  }

  // Comes first because the paths below are built from it in declaration order.
  hv::test::ScopedWorkDir dir;
  // The apostrophe and the space would break any step that passed this path through a shell
  // unquoted.
  fs::path launcher = dir.path() / "O'Brien launcher";
  fs::path standIn = launcher / "halvorn";
  fs::path package = launcher / "launcher_update.zip";
  fs::path record = dir.path() / "restarted.txt";
};

TEST_F(SwapkinRun, TooFewArgumentsPrintUsage) {
  // With two arguments the paths are there but the process id is missing; that is still too few.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {standIn.string(), package.string()}}) {
    // swapkin appends to its log, so the earlier run's lines have to go before an exact
    // comparison.
    fs::remove(launcher / "swapkin.log");
    const auto r = Run(args);
    EXPECT_EQ(r.rc, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid arguments\n");
  }
}

TEST_F(SwapkinRun, NonDecimalPidEndsWithFailureAndTouchesNothing) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}}));
  // Unlike too few arguments, a bad id prints nothing to stderr. The log quotes it as given, so
  // the empty id leaves the line ending in a space after the colon.
  for (const std::string pid : {"12x", "-1", "4294967296", ""}) {
    fs::remove(launcher / "swapkin.log");
    const auto r = Run({standIn.string(), package.string(), pid});
    EXPECT_EQ(r.rc, 255) << pid;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid pid_to_wait, expected a decimal process id: " +
                         pid + "\n");
  }
  // Checked after the loop: none of the refused runs may have unpacked, deleted or restarted
  // anything.
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(launcher / "marker.txt"));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SwapkinRun, EndedLauncherIsNotWaitedForThenPackageInstalledAndLauncherRestarted) {
  // One entry replaces an existing file and the other needs a subfolder that is not there yet.
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new launcher"}, {"languages/en.json", "{}"}}));
  WriteFile(launcher / "marker.txt", "old launcher");
  const std::string pid = EndedPid();
  // A fourth argument is ignored.
  const auto r = Run({standIn.string(), package.string(), pid, "extra"});
  ASSERT_EQ(r.rc, 0) << Log();
  // A process that cannot be opened gives a warning and not an error, since a launcher that is
  // already gone is no reason to stop. The comparison covers the whole log, so it fixes the order
  // too: unpack first, restart last.
  EXPECT_EQ(Log(), "[INFO] swapkin helper start\n"
                   "[INFO] oldExe=" + standIn.string() + "\n"
                   "[INFO] packageZip=" + package.string() + "\n"
                   "[INFO] waitPid=" + pid + "\n"
                   "[WARN] failed to open launcher process handle\n"
                   "[INFO] extracting launcher package to " + launcher.string() + "\n"
                   "[INFO] launcher package extracted successfully\n"
                   "[INFO] launcher restarted successfully\n"
                   "[INFO] swapkin helper done\n");
  EXPECT_EQ(ReadFile(launcher / "marker.txt"), "new launcher");
  EXPECT_EQ(ReadFile(launcher / "languages/en.json"), "{}");
  EXPECT_FALSE(fs::exists(package));
  // swapkin may end before the new launcher has written its record, hence the wait. The record is
  // renamed into place when finished, so once it exists it can be read in full.
  ASSERT_TRUE(hv::test::WaitForFile(record, std::chrono::seconds(10)));
  const std::string rec = ReadFile(record);
  EXPECT_NE(rec.find("cwd=" + launcher.string() + "\n"), std::string::npos) << rec;
  // The launcher is started with its own path alone; neither the process id nor "extra" is passed
  // on.
  EXPECT_NE(rec.find("argc=1\n"), std::string::npos) << rec;
}

TEST_F(SwapkinRun, WaitsForARunningLauncherBeforeTouchingItsFolder) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}}));
  const fs::path flag = dir.path() / "launcher-ended";
  // Stands in for the launcher: ends well after swapkin's own 500 ms pause, leaving a flag
  // just before it does.
  const hv::os::SpawnResult launcherProcess =
      hv::os::SpawnProcess("/bin/sh", {"-c", "sleep 1.5; echo x > '" + flag.string() + "'"}, "", true);
  ASSERT_TRUE(launcherProcess.started);
  const auto r = Run({standIn.string(), package.string(), std::to_string(launcherProcess.pid)});
  ASSERT_EQ(r.rc, 0) << Log();
  // The shell writes the flag after its sleep, just before ending. Had swapkin gone on after its
  // fixed pause alone, the flag would still be missing here.
  EXPECT_TRUE(fs::exists(flag)) << "swapkin went on before the launcher process ended";
  const std::string log = Log();
  const auto waiting = log.find("[INFO] waiting for launcher process to exit\n");
  const auto exited = log.find("[INFO] launcher process exited\n");
  const auto extracting = log.find("[INFO] extracting launcher package to ");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(waiting, exited);
  EXPECT_LT(exited, extracting);
  // A warning here would mean the process could not be opened, as in the test with the ended
  // launcher, and the run would have proved nothing about waiting.
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(launcher / "marker.txt"), "new");
}

TEST_F(SwapkinRun, UnusablePackageIsKeptAndNothingRestarts) {
  struct Case {
    const char* name;
    // MakeZip builds the package from entries when this is set; otherwise raw is written as it
    // stands, and if raw and linkTo are both empty there is no package at all.
    bool writeZip;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string raw;
    std::string expectedLine;
    std::string linkTo = "";  // the package path is a link to this
  };
  // In "climbs out" the harmless marker.txt is listed before the bad entry, yet the checks below
  // demand that it is not installed either. An archive without entries is an error as well, so an
  // empty package never counts as an update.
  const std::vector<Case> cases = {
      {"missing", false, {}, "", "[ERROR] launcher update package not found\n"},
      {"not a zip", false, {}, "this is not an archive", "[ERROR] libarchive extraction failed error="},
      {"climbs out", true, {{"marker.txt", "new"}, {"../escaped.txt", "x"}}, "",
       "[ERROR] libarchive extraction failed error=refused entry path leaves the destination"},
      {"no entries", true, {}, "", "[ERROR] launcher update package has no entries\n"},
      // Reads as an archive without entries; the device must survive.
      {"a device", false, {}, "", "[ERROR] launcher update package is not a regular file\n", "/dev/zero"},
      {"a folder", false, {}, "", "[ERROR] launcher update package is not a regular file\n", "folder"},
  };
  fs::create_directories(dir.path() / "folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(launcher / "swapkin.log");
    // fs::remove takes away a link itself and not what it points to, so the device and folder
    // cases leave their targets alone.
    fs::remove(package);
    if (c.writeZip) {
      ASSERT_TRUE(hv::test::MakeZip(package, c.entries));
    }
    if (!c.raw.empty()) WriteFile(package, c.raw);
    // An absolute target such as /dev/zero is used as given, while a relative one is placed inside
    // the test's own folder.
    const fs::path linked = c.linkTo.empty() ? fs::path() : fs::path(c.linkTo).is_absolute() ? fs::path(c.linkTo)
                                                                                               : dir.path() / c.linkTo;
    if (!c.linkTo.empty()) fs::create_symlink(linked, package);
    const auto r = Run({standIn.string(), package.string(), EndedPid()});
    EXPECT_EQ(r.rc, 255);
    const std::string log = Log();
    EXPECT_NE(log.find(c.expectedLine), std::string::npos) << log;
    EXPECT_EQ(log.find("[INFO] launcher package extracted successfully"), std::string::npos) << log;
    // symlink_status looks at the package path without following it, so a link that was deleted is
    // noticed even though its target still exists. The right-hand side is true for the cases that
    // put something there.
    EXPECT_EQ(fs::exists(fs::symlink_status(package)), c.writeZip || !c.raw.empty() || !c.linkTo.empty());
    if (!c.linkTo.empty()) {
      EXPECT_TRUE(fs::exists(linked));
    }
    EXPECT_FALSE(fs::exists(launcher / "marker.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  }
  // A restart would run on its own after swapkin has ended, so a launcher started by mistake gets
  // a moment to write its record before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
}

// The files of the launcher folder that are not the test's own bookkeeping.
std::set<std::string> FolderNames(const fs::path& folder) {
  std::set<std::string> names;
  // Subfolders are walked too, so a temporary file left at any depth shows up. The set makes the
  // comparison independent of the order in which the folder is listed.
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(fs::relative(e.path(), folder).string());
  return names;
}

// A file-size limit stops the unpacking in the middle of the new `halvorn`: by default the
// kernel kills swapkin there (as a kill -9 would), with the signal ignored the write fails.
// Either way the old launcher stays whole under its name; a failure swapkin sees leaves no
// temporary file, and the next run installs over what a killed one left.
TEST_F(SwapkinRun, UnpackingStoppedMidFileLeavesTheOldLauncherWhole) {
  const std::string oldLauncher = ReadFile(standIn);
  // The stand-in's program with 4 MiB appended still runs, and is far above the limit.
  const std::string newLauncher = oldLauncher + std::string(4 << 20, 'n');
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}, {"halvorn", newLauncher}}));
  struct Case {
    const char* name;
    std::string shellPrefix;
    bool killed;
  };
  // The killed run comes first on purpose: the folder check after the second one allows no extra
  // names, so it also covers whatever the first left behind.
  const std::vector<Case> cases = {
      {"killed mid-file", "", true},
      {"write fails mid-file", "trap '' XFSZ; ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(launcher / "swapkin.log");
    // sh -c puts the argument after the script into $0, here swapkin's path, and the rest into $@.
    // exec replaces the shell, so swapkin keeps the limits and the ignored signal, and its own end
    // is what RunProgram sees. The core limit of 0 keeps a dump from landing in the folder.
    const std::string script = "ulimit -c 0; ulimit -f 256; " + c.shellPrefix + "exec \"$0\" \"$@\"";
    const auto r = RunProgram(dir.path(), launcher, "/bin/sh",
                              {"-c", script, kSwapkin, standIn.string(), package.string(), EndedPid()},
                              {{"HV_RECORD_FILE", record.string()}});
    EXPECT_NE(r.rc, 0);
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print the binaries on a
    // mismatch.
    EXPECT_TRUE(ReadFile(standIn) == oldLauncher) << "the old launcher was changed";
    EXPECT_TRUE(fs::exists(package));
    const std::string log = Log();
    EXPECT_EQ(log.find("[INFO] launcher package extracted successfully"), std::string::npos) << log;
    // A killed swapkin cannot log or tidy up, so the error line and the clean folder are demanded
    // of the failing write alone. marker.txt is in the expected set because it was unpacked before
    // halvorn and is not rolled back.
    if (!c.killed) {
      EXPECT_EQ(r.rc, 255);
      EXPECT_NE(log.find("[ERROR] libarchive extraction failed error="), std::string::npos) << log;
      EXPECT_EQ(FolderNames(launcher),
                (std::set<std::string>{"halvorn", "launcher_update.zip", "marker.txt", "swapkin.log"}));
    }
  }
  EXPECT_FALSE(fs::exists(record));

  // The same package once more without the limit. It was kept after both failures, which is what
  // makes this second attempt possible.
  const auto r = Run({standIn.string(), package.string(), EndedPid()});
  ASSERT_EQ(r.rc, 0) << Log();
  EXPECT_TRUE(ReadFile(standIn) == newLauncher) << "the new launcher is not in place";
  EXPECT_EQ(FolderNames(launcher), (std::set<std::string>{"halvorn", "marker.txt", "swapkin.log"}));
  EXPECT_TRUE(hv::test::WaitForFile(record, std::chrono::seconds(10)));
}

// A package zipped on Windows carries no Unix modes; the launcher's programs must still be
// able to start afterwards.
TEST_F(SwapkinRun, ProgramsFromAPackageWithoutUnixModesCanStart) {
  const std::string swapkinBytes = ReadFile(kSwapkin);
  ASSERT_TRUE(hv::test::MakeZipWithoutUnixModes(package, {{"halvorn", ReadFile(standIn)},
                                                          {"halvorn-cli", ReadFile(standIn)},
                                                          {"halvorn-publish", ReadFile(standIn)},
                                                          {"helper/swapkin", swapkinBytes},
                                                          {"languages/en.json", "{}"}}));
  const auto r = Run({standIn.string(), package.string(), EndedPid()});
  ASSERT_EQ(r.rc, 0) << r.err << Log();
  EXPECT_TRUE(hv::test::WaitForFile(record, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(launcher / "helper/swapkin"), swapkinBytes);
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  for (const char* name : {"halvorn", "halvorn-cli", "halvorn-publish", "helper/swapkin"}) {
    // Masking first and then comparing with the full mask requires the execute bit for owner,
    // group and others together; the read and write bits do not matter.
    EXPECT_EQ(fs::status(launcher / name).permissions() & exec, exec) << name;
  }
  // Data files keep the modes the extraction gave them.
  EXPECT_EQ(fs::status(launcher / "languages/en.json").permissions() & exec, fs::perms::none);
  // The installed helper is a working swapkin.
  const auto usage = RunProgram(dir.path(), launcher, (launcher / "helper/swapkin").string(), {});
  EXPECT_EQ(usage.err, kUsage);
}

TEST_F(SwapkinRun, RestartFailureIsReported) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}}));
  // The missing program still lies in the launcher folder, so the destination derived from its
  // path is valid and the run fails at the restart, not earlier.
  const fs::path gone = launcher / "no-such-launcher";
  const auto r = Run({gone.string(), package.string(), EndedPid()});
  EXPECT_EQ(r.rc, 255);
  // 2 is ENOENT, the system's code for a file that does not exist.
  EXPECT_EQ(r.err, "Failed to restart: 2\n");
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] launcher package extracted successfully\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] failed to restart launcher code=2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("swapkin helper done"), std::string::npos) << log;
  // The installed files stay: a failed restart does not undo the update.
  EXPECT_EQ(ReadFile(launcher / "marker.txt"), "new");
}

TEST_F(SwapkinRun, LogGrowsAcrossRuns) {
  // The log is deliberately not removed between the two runs. The second must add its lines below
  // the first's, so a later start cannot wipe out the trace of an earlier failure.
  Run({});
  Run({});
  EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid arguments\n"
                   "[INFO] swapkin helper start\n[ERROR] invalid arguments\n");
}

}  // namespace
