#pragma once
// Command-line text. Portable so that both systems' rules can be tested anywhere.

#include <string>
#include <vector>

namespace hv {

// A double quote, the text unchanged, a double quote. Nothing inside is escaped; this is
// the form the elevated relaunch's parameters are written in.
std::string QuoteArg(const std::string& text);

// Every argument through QuoteArg, joined with one space; an empty list gives "".
std::string JoinQuotedArgs(const std::vector<std::string>& args);

// One argument quoted so that CommandLineToArgvW (and the C runtime's parser) gives it
// back unchanged: always in double quotes, an inner quote as \", and backslashes doubled
// where they precede a quote or the closing quote.
std::string QuoteForArgv(const std::string& arg);

// The Windows command line for a process named explicitly: the program, then each
// argument, each through QuoteForArgv, separated by one space.
std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace hv
