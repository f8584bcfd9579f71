/*
 * Writes time-stamped lines to a log file that is opened and closed for each one, so no handle
 * stays open between calls. StartLog truncates and LogLine appends, both under one mutex, which
 * keeps lines from different threads whole and in order.
 */
#include "app/log.h"

#include "platform/os.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace hv {
namespace {

constexpr const char* kLogFileName = "launcher.log";

std::mutex& LogMutex() {
  // Built on first use, so logging also works during static initialisation.
  static std::mutex mutex;
  return mutex;
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local = os::LocalTime(now);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// Text mode: on Windows every "\n" becomes CR LF, on Linux it stays LF.
void WriteToFile(const char* mode, const std::string& text) {
  std::FILE* file = std::fopen(kLogFileName, mode);
  if (!file) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
  std::fclose(file);
}

}  // namespace

void StartLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteToFile("w", TimeStamp() + " [INFO] launcher log started\n");
}

void LogLine(const std::string& message) {
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteToFile("a", TimeStamp() + " " + message + "\n");
  std::string echoed = message + "\n";
  std::fwrite(echoed.data(), 1, echoed.size(), stderr);
  std::fflush(stderr);
}

}  // namespace hv
