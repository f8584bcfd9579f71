#pragma once
// Command dispatch shared by the command-line tools. Each command lives in its own source
// file and registers itself with a file-scope CommandRegistration, so adding a command
// means adding one .cpp file:
//
//   namespace { int RunStatus(const hv::tool::Args& args); }
//   static hv::tool::CommandRegistration reg{{"status", "", "print the launcher state", RunStatus}};
//
// Both tools answer --help (also after any command), --version, and a usage error with one
// line and a pointer to the help. "--opt=value" reaches a command as "--opt", "value".
// Exit codes: 0 success, 2 bad input data, 64 wrong usage (as sysexits' EX_USAGE).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "halvorn/build_config.h"

namespace hv::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitUsage = 64;

using Args = std::vector<std::string>;  // the arguments after the command name

struct Command {
  std::string name;
  std::string arguments;  // shown after the name in the usage text, e.g. "[--key K] encode"
  std::string summary;
  int (*run)(const Args& args);
  std::string details = {};               // more lines for "<command> --help" (options, notes)
  std::vector<std::string> options = {};  // the command's options, for shell completion
};

inline std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

struct CommandRegistration {
  explicit CommandRegistration(Command command) { Commands().push_back(std::move(command)); }
};

// Text printed after the command list (exit codes, notes); set by a tool's main.
inline std::string& UsageEpilogue() {
  static std::string text;
  return text;
}

// Options every command of the tool takes (a tool's main handles them), for completion.
inline std::vector<std::string>& GlobalOptions() {
  static std::vector<std::string> options;
  return options;
}

// The command Dispatch is running ("" before one is chosen); usage errors point to its help.
inline std::string& CurrentCommand() {
  static std::string name;
  return name;
}

inline std::vector<Command> SortedCommands() {
  std::vector<Command> sorted = Commands();
  std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return sorted;
}

inline std::string CommandHead(const Command& c) { return c.name + (c.arguments.empty() ? "" : " " + c.arguments); }

// Help text is wrapped to this many columns.
inline constexpr std::size_t kHelpWidth = 80;
// A command's arguments are shown in the list only when its head fits this column; a longer
// one (the list would be padded to its width) is left to the command's own help.
inline constexpr std::size_t kHeadColumn = 36;

// `text` broken at spaces into lines of at most kHelpWidth columns (a longer word stands on
// its own); the first line starts after `first`, the others after `indent` spaces.
inline std::string WrapHelp(const std::string& first, std::size_t indent, const std::string& text) {
  std::string out = first;
  std::size_t column = first.size();
  bool lineHasWord = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (lineHasWord && column + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineHasWord = false;
    }
    if (lineHasWord) out += ' ', ++column;
    out += word;
    column += word.size();
    lineHasWord = true;
  }
  return out + "\n";
}

inline std::string ListedHead(const Command& c) {
  const std::string head = CommandHead(c);
  return head.size() <= kHeadColumn ? head : c.name + " ...";
}

inline void PrintUsage(std::FILE* to, const char* program) {
  const std::vector<Command> sorted = SortedCommands();
  std::size_t width = 0;
  bool shortened = false;
  for (const Command& c : sorted) {
    width = std::max(width, ListedHead(c).size());
    shortened = shortened || ListedHead(c) != CommandHead(c);
  }
  std::fprintf(to, "usage: %s <command> [arguments]\n       %s --version\n\ncommands:\n", program, program);
  for (const Command& c : sorted) {
    std::string head = "  " + ListedHead(c);
    head.resize(2 + width + 2, ' ');
    std::fputs(WrapHelp(head, head.size(), c.summary).c_str(), to);
  }
  if (shortened) std::fprintf(to, "\n'%s <command> --help' shows the arguments left out as \"...\".\n", program);
  if (!UsageEpilogue().empty()) std::fprintf(to, "\n%s", UsageEpilogue().c_str());
}

inline void PrintCommandUsage(const char* program, const Command& c) {
  const std::string lead = std::string("usage: ") + program + " ";
  std::fputs(WrapHelp(lead, lead.size(), CommandHead(c)).c_str(), stdout);
  std::fputs(WrapHelp("  ", 2, c.summary).c_str(), stdout);
  if (!c.details.empty()) std::printf("\n%s", c.details.c_str());
}

inline bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// The message of the last usage error, for a tool that reports its outcome in another form too.
inline std::string& LastUsageError() {
  static std::string message;
  return message;
}

// A usage error: the line naming the problem and where the help is, on stderr.
inline int UsageError(const char* program, const std::string& message) {
  LastUsageError() = message;
  const std::string help = CurrentCommand().empty() ? "--help" : CurrentCommand() + " --help";
  std::fprintf(stderr, "%s: %s\nsee '%s %s'\n", program, message.c_str(), program, help.c_str());
  return kExitUsage;
}

// "--opt=value" as "--opt", "value"; nothing after "--" changes.
inline Args SplitOptionValues(const Args& args) {
  Args out;
  bool plain = false;
  for (const std::string& a : args) {
    const std::size_t eq = a.find('=');
    if (!plain && a.rfind("--", 0) == 0 && a.size() > 2 && eq != std::string::npos) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
      continue;
    }
    if (a == "--") plain = true;
    out.push_back(a);
  }
  return out;
}

// True when "--help" or "-h" stands among the arguments before "--".
inline bool AsksForHelp(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Options every command of the tool takes that are followed by a value (completion offers
// nothing for the value and skips it when it looks for the command).
inline std::vector<std::string>& GlobalValueOptions() {
  static std::vector<std::string> options;
  return options;
}

// A bash completion script for the tool. The command is the first word that is not an
// option (global options, with their values, may come before it); then the command's
// options, the global ones and, for a CLIENT argument, the default client ids; folder names
// for a DIR argument. Nothing after "--": those words belong to another program.
inline void PrintBashCompletion(const char* program) {
  std::string function = std::string("_") + program;
  std::replace(function.begin(), function.end(), '-', '_');
  std::string names;
  for (const Command& c : SortedCommands()) names += (names.empty() ? "" : " ") + c.name;
  std::string globals;
  for (const std::string& o : GlobalOptions()) globals += " " + o;
  std::string valueCase;  // a case pattern: the value options, "a|b"
  for (const std::string& o : GlobalValueOptions()) {
    globals += " " + o;
    valueCase += (valueCase.empty() ? "" : "|") + o;
  }
  if (valueCase.empty()) valueCase = "--no-value-option";
  std::printf("# bash completion for %s, generated from its command table\n", program);
  std::printf("%s() {\n", function.c_str());
  std::printf("  local cur=\"${COMP_WORDS[COMP_CWORD]}\" command=\"\" words=\"\" dirs=\"\" i=1\n");
  std::printf("  COMPREPLY=()\n");
  // bash splits "--opt=value" into "--opt", "=", "value".
  std::printf("  while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n");
  std::printf("    case \"${COMP_WORDS[i]}\" in\n");
  std::printf("      --) [ -n \"$command\" ] && return ;;\n");
  std::printf("      %s)\n", valueCase.c_str());
  std::printf("        if [ \"${COMP_WORDS[i+1]}\" = \"=\" ]; then i=$((i + 2)); else i=$((i + 1)); fi\n");
  std::printf("        [ \"$i\" -ge \"$COMP_CWORD\" ] && return ;;\n");
  std::printf("      -*) ;;\n");
  std::printf("      *) [ -z \"$command\" ] && command=\"${COMP_WORDS[i]}\" ;;\n");
  std::printf("    esac\n    i=$((i + 1))\n  done\n");
  std::printf("  [ \"$cur\" = \"=\" ] && return\n");
  std::printf("  if [ -z \"$command\" ]; then\n");
  std::printf("    COMPREPLY=($(compgen -W \"%s --help --version%s\" -- \"$cur\"))\n    return\n  fi\n",
              names.c_str(), globals.c_str());
  std::printf("  case \"$command\" in\n");
  for (const Command& c : SortedCommands()) {
    std::string words = "--help" + globals;
    for (const std::string& o : c.options) words += " " + o;
    if (c.arguments.find("CLIENT") != std::string::npos) words += " classic interlude salvation";
    const bool dirs = c.arguments.find("DIR") != std::string::npos;
    std::printf("    %s) words=\"%s\"%s ;;\n", c.name.c_str(), words.c_str(), dirs ? "; dirs=1" : "");
  }
  std::printf("    *) return ;;\n");
  std::printf("  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n");
  std::printf("  if [ -n \"$dirs\" ] && [ \"${cur#-}\" = \"$cur\" ]; then COMPREPLY+=($(compgen -d -- \"$cur\")); fi\n}\n");
  std::printf("complete -o filenames -F %s %s\n", function.c_str(), program);
}

inline int Dispatch(const char* program, int argc, char** argv) {
  CurrentCommand().clear();
  if (argc < 2) return UsageError(program, "no command given");
  std::string name = argv[1];
  if (IsHelp(name)) {
    PrintUsage(stdout, program);
    return kExitOk;
  }
  if (name == "--version") {
    std::printf("%s %s\n", program, LAUNCHER_VERSION);
    return kExitOk;
  }
  if (name == "--bash-completion") {
    PrintBashCompletion(program);
    return kExitOk;
  }
  for (const Command& c : Commands()) {
    if (c.name != name) continue;
    const Args args = SplitOptionValues(Args(argv + 2, argv + argc));
    if (AsksForHelp(args) || (!args.empty() && args.front() == "help")) {
      PrintCommandUsage(program, c);
      return kExitOk;
    }
    CurrentCommand() = c.name;
    return c.run(args);
  }
  return UsageError(program, "unknown command '" + name + "'");
}

}  // namespace hv::tool
