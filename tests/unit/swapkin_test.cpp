// swapkin as the launcher runs it: the built program in a launcher folder, with real
// packages and real processes to wait for and to restart.
#include "helper/swapkin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
const char* kUsage = "Usage: updater_bootstrap [old_exe] [new_exe] [pid_to_wait]\n";

TEST(SwapkinArguments, WaitPidMustBeUnsigned32BitDecimal) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0u},         {"1234", 1234u},         {"0042", 42u},   {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999999999999", {}}, {"", {}}, {"-1", {}},
      {"+5", {}},        {" 5", {}},              {"5 ", {}},      {"12x", {}},
      {"0x10", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::helper::ParseWaitPid(c.text), c.expected) << "'" << c.text << "'";
}

TEST(SwapkinArguments, DestinationIsTheExecutablesFolder) {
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
    fs::copy_file(HV_RECORD_ARGS, standIn);
  }
  std::string Log() const { return ReadFile(launcher / "swapkin.log"); }
  hv::test::ProcessResult Run(const std::vector<std::string>& args) {
    return RunProgram(dir.path(), launcher, kSwapkin, args, {{"HV_RECORD_FILE", record.string()}});
  }
  // The id of a process that has ended and been reaped.
  std::string EndedPid() {
    const fs::path file = dir.path() / "ended.pid";
    EXPECT_EQ(std::system(("sh -c 'echo $$ > " + file.string() + "'").c_str()), 0);
    std::string text = ReadFile(file);
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
  }

  hv::test::ScopedWorkDir dir;
  fs::path launcher = dir.path() / "O'Brien launcher";
  fs::path standIn = launcher / "halvorn";
  fs::path package = launcher / "launcher_update.zip";
  fs::path record = dir.path() / "restarted.txt";
};

TEST_F(SwapkinRun, TooFewArgumentsPrintUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {standIn.string(), package.string()}}) {
    fs::remove(launcher / "swapkin.log");
    const auto r = Run(args);
    EXPECT_EQ(r.rc, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid arguments\n");
  }
}

TEST_F(SwapkinRun, NonDecimalPidEndsWithFailureAndTouchesNothing) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}}));
  for (const std::string pid : {"12x", "-1", "4294967296", ""}) {
    fs::remove(launcher / "swapkin.log");
    const auto r = Run({standIn.string(), package.string(), pid});
    EXPECT_EQ(r.rc, 255) << pid;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid pid_to_wait, expected a decimal process id: " +
                         pid + "\n");
  }
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(launcher / "marker.txt"));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SwapkinRun, EndedLauncherIsNotWaitedForThenPackageInstalledAndLauncherRestarted) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new launcher"}, {"languages/en.json", "{}"}}));
  WriteFile(launcher / "marker.txt", "old launcher");
  const std::string pid = EndedPid();
  // A fourth argument is ignored.
  const auto r = Run({standIn.string(), package.string(), pid, "extra"});
  ASSERT_EQ(r.rc, 0) << Log();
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
  ASSERT_TRUE(hv::test::WaitForFile(record, std::chrono::seconds(10)));
  const std::string rec = ReadFile(record);
  EXPECT_NE(rec.find("cwd=" + launcher.string() + "\n"), std::string::npos) << rec;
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
  EXPECT_TRUE(fs::exists(flag)) << "swapkin went on before the launcher process ended";
  const std::string log = Log();
  const auto waiting = log.find("[INFO] waiting for launcher process to exit\n");
  const auto exited = log.find("[INFO] launcher process exited\n");
  const auto extracting = log.find("[INFO] extracting launcher package to ");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(waiting, exited);
  EXPECT_LT(exited, extracting);
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(launcher / "marker.txt"), "new");
}

TEST_F(SwapkinRun, UnusablePackageIsKeptAndNothingRestarts) {
  struct Case {
    const char* name;
    bool writeZip;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string raw;
    std::string expectedLine;
  };
  const std::vector<Case> cases = {
      {"missing", false, {}, "", "[ERROR] launcher update package not found\n"},
      {"not a zip", false, {}, "this is not an archive", "[ERROR] libarchive extraction failed error="},
      {"climbs out", true, {{"marker.txt", "new"}, {"../escaped.txt", "x"}}, "",
       "[ERROR] libarchive extraction failed error=refused entry path leaves the destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(launcher / "swapkin.log");
    fs::remove(package);
    if (c.writeZip) {
      ASSERT_TRUE(hv::test::MakeZip(package, c.entries));
    }
    if (!c.raw.empty()) WriteFile(package, c.raw);
    const auto r = Run({standIn.string(), package.string(), EndedPid()});
    EXPECT_EQ(r.rc, 255);
    const std::string log = Log();
    EXPECT_NE(log.find(c.expectedLine), std::string::npos) << log;
    EXPECT_EQ(log.find("[INFO] launcher package extracted successfully"), std::string::npos) << log;
    EXPECT_EQ(fs::exists(package), c.writeZip || !c.raw.empty());
    EXPECT_FALSE(fs::exists(launcher / "marker.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(SwapkinRun, RestartFailureIsReported) {
  ASSERT_TRUE(hv::test::MakeZip(package, {{"marker.txt", "new"}}));
  const fs::path gone = launcher / "no-such-launcher";
  const auto r = Run({gone.string(), package.string(), EndedPid()});
  EXPECT_EQ(r.rc, 255);
  EXPECT_EQ(r.err, "Failed to restart: 2\n");
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] launcher package extracted successfully\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] failed to restart launcher code=2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("swapkin helper done"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(launcher / "marker.txt"), "new");
}

TEST_F(SwapkinRun, LogGrowsAcrossRuns) {
  Run({});
  Run({});
  EXPECT_EQ(Log(), "[INFO] swapkin helper start\n[ERROR] invalid arguments\n"
                   "[INFO] swapkin helper start\n[ERROR] invalid arguments\n");
}

}  // namespace
