#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

// The file is opened once and kept: a change of the working directory afterwards moves
// no line, and the upload reads the file that is written. Started again, the log begins
// a new file where the process is then.
TEST(LauncherLog, StartedLogStaysInItsFolderAcrossAChangeOfWorkingDirectory) {
  namespace fs = std::filesystem;
  ScopedWorkDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second dir \xc3\xa9";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::current_path(first);
  testing::internal::CaptureStderr();
  StartLog();
  LogLine("[INFO] before the change");
  fs::current_path(second);
  LogLine("[INFO] after the change");
  EXPECT_EQ(LogFilePath(), first / "launcher.log");
  EXPECT_FALSE(fs::exists(second / "launcher.log"));
  EXPECT_EQ(test::LogMessages(), "");
  fs::current_path(first);
  EXPECT_EQ(test::LogMessages(),
            "[INFO] launcher log started\n[INFO] before the change\n[INFO] after the change\n");

  fs::current_path(second);
  StartLog();
  LogLine("[INFO] second run");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::LogMessages(), "[INFO] launcher log started\n[INFO] second run\n");
  EXPECT_EQ(test::ReadFile(first / "launcher.log").find("second run"), std::string::npos);
  fs::current_path(dir.path());
}

// A process killed at any moment has every line it finished in the file: the child reports
// each line after LogLine returned, and the parent kills it in mid-stream.
TEST(LauncherLog, KilledProcessLosesNoFinishedLine) {
  ScopedWorkDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    SetStderrEcho(false);
    StartLog();
    for (int i = 0;; ++i) {
      LogLine("[INFO] line=" + std::to_string(i) + " " + std::string(100, 'x'));
      if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(1);
    }
  }
  ::close(report[1]);
  int finished = -1;
  int index = 0;
  while (finished < 2000 && ::read(report[0], &index, sizeof index) == sizeof index) finished = index;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Lines reported before the kill landed are finished too.
  while (::read(report[0], &index, sizeof index) == sizeof index) finished = index;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string content = ReadFile("launcher.log");
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');  // no torn line
  std::istringstream lines(test::LogMessages());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "[INFO] launcher log started");
  int expected = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, "[INFO] line=" + std::to_string(expected) + " " + std::string(100, 'x'));
    ++expected;
  }
  // Every reported line, and at most the one that was written but not yet reported.
  EXPECT_GE(expected, finished + 1);
  EXPECT_LE(expected, finished + 2);
}

// A program started while the log is open does not get the log's file, whatever road
// starts it (a plain exec here; the launcher's own spawns close more): it could hold the
// file open, or write into it, after the launcher has gone.
TEST(LauncherLog, StartedProgramDoesNotInheritTheLogFile) {
  ScopedWorkDir dir;
  testing::internal::CaptureStderr();
  StartLog();
  LogLine("[INFO] starting a program");
  testing::internal::GetCapturedStderr();
  const std::string listing = (dir.path() / "fds.txt").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0\"; true",
            listing.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string fds = ReadFile(listing);
  EXPECT_NE(fds.find("fds.txt"), std::string::npos) << fds;  // the listing saw its own file
  EXPECT_EQ(fds.find("launcher.log"), std::string::npos) << fds;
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
