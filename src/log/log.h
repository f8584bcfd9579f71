#pragma once
// The launcher's diagnostic channel: "launcher.log" in the working directory, one
// time-stamped line per event, every message echoed to standard error.

#include <filesystem>
#include <string>

namespace hv {

// Truncates launcher.log and writes its first line. Called once per run, after the
// single-instance check and before any other line. The file stays open for the run's later
// lines (a program the launcher starts does not inherit it), so they land in the file
// started here even when the working directory changes afterwards. Called again, it closes
// that file and starts a new one in the working directory of then.
void StartLog();

// Closes the file StartLog opened; later lines are written as before StartLog. For a
// process that goes on after its run (tests that start a run per working folder).
void EndLog();

// The file lines go to: the one StartLog opened (absolute), or launcher.log in the working
// directory before that.
std::filesystem::path LogFilePath();

// Appends "<local time> <message>\n" to launcher.log (one flush per line, so a killed
// process loses no finished line) and, while the echo is on, "<message>\n"
// to standard error.
// Control characters of the message (bytes 0x00-0x1F and 0x7F) are written as "\xNN" with
// lower-case hex digits; bytes from 0x80 on stay as they are (UTF-8).
// Never fails: a file that cannot be opened loses the line for the file only (and is tried
// again for the next line).
void LogLine(const std::string& message);

// A line for standard error only (not launcher.log), written as LogLine echoes: escaped,
// above the status line, and only while echoing is on.
void EchoToStderr(const std::string& text);

// Whether LogLine echoes to standard error (on unless switched off). The file is written
// either way; a tool shows log lines only when asked to be verbose.
void SetStderrEcho(bool on);

// Whether LogLine and StartLog write launcher.log (on unless switched off). A read-only
// command switches it off so that it never writes into the log of a launcher that runs.
void SetLogFileWrites(bool on);

// The text as LogLine writes it: every control character as "\xNN".
std::string EscapeControlCharacters(const std::string& text);

// A line that stays at the bottom of a terminal on standard error (a tool's progress line,
// redrawn in place). Log messages echoed while it is shown are written above it and it is
// drawn again below them, so the two never share a line. ShowStderrStatusLine draws or
// replaces it (without a line feed); EndStderrStatusLine leaves it on screen, ended by a
// line feed (keep), or wipes it, and later messages are echoed plainly again.
void ShowStderrStatusLine(const std::string& text);
void EndStderrStatusLine(bool keep);

}  // namespace hv
