/*
 * Holds the output mode of the run and writes its results, either as plain lines or as JSON
 * events. TakeGlobalOptions has to run first: it sets the mode and, with --json, moves the events
 * to a stream of their own. JsonEvent remembers that a result was sent, and EndJsonStream relies
 * on that to add one only when it is still due.
 */
#include "output.h"

#include <cstdio>
#include <cstring>

#include "../common/command_table.h"
#include "log/log.h"
#include "platform/terminal.h"

namespace hv::cli {
namespace {

std::FILE* gEvents = stdout;  // where JSON events go: the original stdout
bool gResultSent = false;

}  // namespace

OutputMode& Output() {
  static OutputMode mode;
  return mode;
}

// The program name is kept whatever it looks like. The first "--" is kept too, and what follows it
// is copied untouched, so later parsers still see where the game's arguments begin.
std::vector<char*> TakeGlobalOptions(int argc, char** argv) {
  std::vector<char*> rest;
  bool plain = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (i > 0 && !plain) {
      if (a == "-q" || a == "--quiet") {
        Output().quiet = true;
        continue;
      }
      if (a == "-v" || a == "--verbose") {
        Output().verbose = true;
        continue;
      }
      if (a == "--json") {
        Output().json = true;
        continue;
      }
      if (a == "--") plain = true;
    }
    rest.push_back(argv[i]);
  }
  SetStderrEcho(Output().verbose);
  if (Output().json) {
    // When no separate stream is returned, the events stay on stdout.
    if (std::FILE* own = os::TakeStdoutForOwnStream()) gEvents = own;
  }
  return rest;
}

void JsonEvent(const std::string& name, nlohmann::json fields) {
  fields["event"] = name;
  // An indent of -1 keeps the event on one line, and line breaks inside strings are escaped.
  // Invalid UTF-8, as a file name may hold, is replaced; the default handler would throw.
  const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(gEvents, "%s\n", line.c_str());
  std::fflush(gEvents);
  if (name == "result") gResultSent = true;
}

// On failure the passed fields are dropped. Only wrong usage and 130 get an error key and text;
// other codes carry just "ok" and "exit_code".
void EndJsonStream(int exitCode, nlohmann::json fields) {
  if (!Output().json || gResultSent) return;
  if (exitCode == tool::kExitOk) {
    fields["ok"] = true;
    fields["exit_code"] = exitCode;
    JsonEvent("result", std::move(fields));
    return;
  }
  nlohmann::json failed = {{"ok", false}, {"exit_code", exitCode}};
  if (exitCode == tool::kExitUsage) {
    failed.update({{"error_key", "error_usage"}, {"error_text", "wrong usage"}, {"detail", tool::LastUsageError()}});
  } else if (exitCode == 130) {
    failed.update({{"error_key", "error_interrupted"}, {"error_text", "interrupted by Ctrl-C"}, {"detail", ""}});
  }
  JsonEvent("result", std::move(failed));
}

void Result(const std::string& line, nlohmann::json fields, int exitCode) {
  // Tested before quiet, so -q does not suppress the result event when --json is given too.
  if (Output().json) {
    fields["ok"] = exitCode == 0;
    fields["exit_code"] = exitCode;
    JsonEvent("result", std::move(fields));
    return;
  }
  if (Output().quiet) return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Counts characters but cuts by byte offset, so a multi-byte character is never split. With 2
// columns, "aéb" is the bytes a, C3, A9, b: the third character starts at index 3, and "aé" is
// returned.
std::string FitToWidth(const std::string& text, int columns) {
  if (columns <= 0) return text;
  int shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that starts a character (not a UTF-8 continuation byte) takes a column.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++shown > columns) return text.substr(0, i);
  }
  return text;
}

}  // namespace hv::cli
