#pragma once
// The launcher's diagnostic channel: "launcher.log" in the working directory, one
// time-stamped line per event, every message echoed to standard error.

#include <string>

namespace hv {

// Truncates launcher.log and writes its first line. Called once per run, after the
// single-instance check and before any other line.
void StartLog();

// Appends "<local time> <message>\n" to launcher.log and "<message>\n" to standard error.
// Never fails: a file that cannot be opened loses the line for the file only.
void LogLine(const std::string& message);

}  // namespace hv
