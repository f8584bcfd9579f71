#include "log/log.h"

#include "platform/os.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace hv {
namespace {

constexpr const char* kLogFileName = "launcher.log";

std::mutex& LogMutex() {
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

bool gFileWrites = true;  // under LogMutex

// The run's file, opened once by StartLog and kept: no open per line, and a later change of
// the working directory cannot move it. Under LogMutex.
std::FILE* gFile = nullptr;
bool gStarted = false;          // StartLog ran (and no EndLog since)
std::filesystem::path gPath;    // the started log's file, absolute

std::filesystem::path StartedPath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(kLogFileName, ec);
  return ec ? std::filesystem::path(kLogFileName) : path;
}

void CloseFile() {
  if (gFile) std::fclose(gFile);
  gFile = nullptr;
}

// One flush per line: a killed process loses no line it finished.
void WriteLine(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

// Before StartLog a line goes to whatever file is there, opened for that line alone. After
// it, a file that could not be opened then is tried again and kept once it opens.
void WriteToFile(const std::string& text) {
  if (!gFileWrites) return;
  if (!gStarted) {
    std::FILE* file = os::OpenAppendTextStream(kLogFileName, false);
    if (!file) return;
    WriteLine(file, text);
    std::fclose(file);
    return;
  }
  if (!gFile) gFile = os::OpenAppendTextStream(gPath, false);
  if (gFile) WriteLine(gFile, text);
}

// The status line on stderr and how many characters of it are on screen; both under
// LogMutex, which orders it against the echoed messages.
std::string gStatusLine;
bool gEcho = true;
std::size_t gStatusWidth = 0;

// Carriage return, then blanks over what is on the line, then back to its start.
std::string WipeStatusLine() {
  if (gStatusWidth == 0) return {};
  std::string wipe = "\r" + std::string(gStatusWidth, ' ') + "\r";
  gStatusWidth = 0;
  return wipe;
}

void WriteToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string EscapeControlCharacters(const std::string& text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

void StartLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  CloseFile();
  gStarted = true;
  gPath = StartedPath();
  if (!gFileWrites) return;
  gFile = os::OpenAppendTextStream(gPath, true);
  if (gFile) WriteLine(gFile, TimeStamp() + " [INFO] launcher log started\n");
}

void EndLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  CloseFile();
  gStarted = false;
  gPath.clear();
}

std::filesystem::path LogFilePath() {
  std::lock_guard<std::mutex> lock(LogMutex());
  return gStarted ? gPath : std::filesystem::path(kLogFileName);
}

namespace {
// Under LogMutex: one already escaped line above the status line, when echoing is on.
void EchoLocked(const std::string& safe) {
  if (!gEcho) return;
  std::string echoed = WipeStatusLine() + safe + "\n";
  if (!gStatusLine.empty()) {
    echoed += gStatusLine;
    gStatusWidth = gStatusLine.size();
  }
  WriteToStderr(echoed);
}
}  // namespace

void LogLine(const std::string& message) {
  // Messages carry server text (URLs, paths): no terminal escape or line break of theirs
  // may reach the file or the terminal raw.
  const std::string safe = EscapeControlCharacters(message);
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteToFile(TimeStamp() + " " + safe + "\n");
  EchoLocked(safe);
}

void EchoToStderr(const std::string& text) {
  const std::string safe = EscapeControlCharacters(text);
  std::lock_guard<std::mutex> lock(LogMutex());
  EchoLocked(safe);
}

void SetStderrEcho(bool on) {
  std::lock_guard<std::mutex> lock(LogMutex());
  gEcho = on;
}

void SetLogFileWrites(bool on) {
  std::lock_guard<std::mutex> lock(LogMutex());
  gFileWrites = on;
}

void ShowStderrStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(LogMutex());
  // Overwrite in place; blanks cover what a longer previous line left.
  std::string drawn = "\r" + text;
  if (text.size() < gStatusWidth) drawn.append(gStatusWidth - text.size(), ' ');
  gStatusLine = text;
  gStatusWidth = std::max(text.size(), gStatusWidth);
  WriteToStderr(drawn);
}

void EndStderrStatusLine(bool keep) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (gStatusWidth > 0) WriteToStderr(keep ? std::string("\n") : WipeStatusLine());
  gStatusLine.clear();
  gStatusWidth = 0;
}

}  // namespace hv
