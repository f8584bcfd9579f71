#include "platform/command_line.h"

namespace hv {

std::string QuoteArg(const std::string& text) { return "\"" + text + "\""; }

std::string JoinQuotedArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += QuoteArg(args[i]);
  }
  return out;
}

std::string QuoteForArgv(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash in front of a quote must be doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = QuoteForArgv(program);
  for (const auto& a : args) out += " " + QuoteForArgv(a);
  return out;
}

}  // namespace hv
