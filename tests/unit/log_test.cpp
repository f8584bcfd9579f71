#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/log.h"
#include "support/test_support.h"

namespace hv {
namespace {

using test::ReadFile;
using test::ScopedWorkDir;

TEST(LauncherLog, StartLogTruncatesAndWritesFirstLine) {
  ScopedWorkDir dir;
  test::WriteFile("launcher.log", "old run\n");
  testing::internal::CaptureStderr();
  StartLog();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");  // StartLog writes nothing to standard error
  std::string content = ReadFile("launcher.log");
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] launcher log started\n)")))
      << content;
}

TEST(LauncherLog, LinesCarryTimeStampInFileAndBareMessageOnStderr) {
  ScopedWorkDir dir;
  StartLog();
  testing::internal::CaptureStderr();
  LogLine("[INFO] first client=classic");
  LogLine("[WARN] ends with newline\n");
  LogLine("[INFO] utf8 \xc3\xa9\xe4\xb8\xad");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[INFO] first client=classic\n[WARN] ends with newline\n\n[INFO] utf8 \xc3\xa9\xe4\xb8\xad\n");
  EXPECT_EQ(test::LogMessages(),
            "[INFO] launcher log started\n[INFO] first client=classic\n[WARN] ends with newline\n\n"
            "[INFO] utf8 \xc3\xa9\xe4\xb8\xad\n");
}

TEST(LauncherLog, LogLineBeforeStartLogAppendsToPreviousFile) {
  ScopedWorkDir dir;
  test::WriteFile("launcher.log", "previous\n");
  testing::internal::CaptureStderr();
  LogLine("[INFO] relaunching launcher elevated");
  testing::internal::GetCapturedStderr();
  std::string content = ReadFile("launcher.log");
  EXPECT_EQ(content.rfind("previous\n", 0), 0u);
  EXPECT_NE(content.find(" [INFO] relaunching launcher elevated\n"), std::string::npos);
}

TEST(LauncherLog, ConcurrentLinesNeverInterleave) {
  ScopedWorkDir dir;
  StartLog();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogLine("[INFO] thread=" + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::istringstream lines(test::LogMessages());
  std::string line;
  int count = 0;
  std::getline(lines, line);  // the start line
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[INFO\] thread=(\d) ([a-d])\2{299})"))) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST(LauncherLog, ReadOnlyWorkingDirectoryStillReachesStderr) {
  ScopedWorkDir dir;
  test::GrantToUnprivileged(dir.path());
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  int rc = test::RunAsUnprivileged([] {
    testing::internal::CaptureStderr();
    StartLog();
    LogLine("[INFO] still visible");
    std::string err = testing::internal::GetCapturedStderr();
    if (err != "[INFO] still visible\n") return 1;
    if (std::filesystem::exists("launcher.log")) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace hv
