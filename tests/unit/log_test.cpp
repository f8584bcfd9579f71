#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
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
  LogLine("[INFO] utf8 \xc3\xa9\xe4\xb8\xad");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[INFO] first client=classic\n[INFO] utf8 \xc3\xa9\xe4\xb8\xad\n");
  EXPECT_EQ(test::LogMessages(),
            "[INFO] launcher log started\n[INFO] first client=classic\n[INFO] utf8 \xc3\xa9\xe4\xb8\xad\n");
}

// Messages carry server text: a line break, a terminal escape or a NUL in it must neither
// start a fake line nor reach a terminal. Each case is one message and how both the file
// and standard error show it.
TEST(LauncherLog, ControlCharactersAreWrittenAsHexEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"[WARN] ends with newline\n", "[WARN] ends with newline\\x0a"},
      {"[INFO] url=/a\r\n2026-01-01 00:00:00 [INFO] fake", "[INFO] url=/a\\x0d\\x0a2026-01-01 00:00:00 [INFO] fake"},
      {"[INFO] path=\x1b[2J\x1b]0;title\x07", "[INFO] path=\\x1b[2J\\x1b]0;title\\x07"},
      {"[INFO] nul=\0tab=\tdel=\x7f unit=\x1f"s, "[INFO] nul=\\x00tab=\\x09del=\\x7f unit=\\x1f"},
      {"[INFO] utf8 \xc3\xa9\xe4\xb8\xad \x80\xff ~ space", "[INFO] utf8 \xc3\xa9\xe4\xb8\xad \x80\xff ~ space"},
      {"[INFO] a backslash \\x41 stays", "[INFO] a backslash \\x41 stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ScopedWorkDir dir;
    testing::internal::CaptureStderr();
    LogLine(c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown + "\n");
    EXPECT_EQ(test::LogMessages(), c.shown + "\n");
  }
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
