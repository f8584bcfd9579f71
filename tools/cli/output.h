#pragma once
// How halvorn-cli talks: by default a human progress line on stderr and one result line on
// stdout; -q only errors; -v also the log lines; --json newline-delimited JSON events on
// stdout (progress, status changes, the result) for tools that wrap this one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hv::cli {

struct OutputMode {
  bool quiet = false;
  bool verbose = false;
  bool json = false;
};

OutputMode& Output();

// Takes -q/--quiet, -v/--verbose and --json from anywhere before "--" and returns the rest
// (program name first); sets Output() and switches the log echo on only for -v. With
// --json, stdout is kept for the events alone: whatever else would be written there (help
// text, a started game's output) goes to stderr.
std::vector<char*> TakeGlobalOptions(int argc, char** argv);

// Writes one JSON event line on stdout ({"event": <name>, ...fields}).
void JsonEvent(const std::string& name, nlohmann::json fields);

// With --json, the result event of an outcome that printed none (help, --version, a usage
// error, Ctrl-C), so that every run ends with exactly one. `fields` are added on success.
void EndJsonStream(int exitCode, nlohmann::json fields = nlohmann::json::object());

// The command's result: `line` on stdout by default, nothing with -q, a "result" event
// (fields plus "ok": true, "exit_code") with --json.
void Result(const std::string& line, nlohmann::json fields, int exitCode = 0);

// The text cut to `columns` characters (UTF-8 aware; 0 leaves it whole).
std::string FitToWidth(const std::string& text, int columns);

}  // namespace hv::cli
