#pragma once
// Command dispatch shared by the command-line tools. Each command lives in its own source
// file and registers itself with a file-scope CommandRegistration, so adding a command
// means adding one .cpp file:
//
//   namespace { int RunStatus(const hv::tool::Args& args); }
//   static hv::tool::CommandRegistration reg{{"status", "", "print the launcher state", RunStatus}};
//
// Exit codes: 0 success, 2 bad input data, 64 wrong usage (as sysexits' EX_USAGE).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

inline void PrintUsage(std::FILE* to, const char* program) {
  std::vector<Command> sorted = Commands();
  std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  std::fprintf(to, "usage: %s <command> [arguments]\n\ncommands:\n", program);
  for (const Command& c : sorted) {
    std::string head = c.name + (c.arguments.empty() ? "" : " " + c.arguments);
    std::fprintf(to, "  %-40s %s\n", head.c_str(), c.summary.c_str());
  }
  if (!UsageEpilogue().empty()) std::fprintf(to, "\n%s", UsageEpilogue().c_str());
}

inline bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// A usage error: one line naming the problem, then the usage text, on stderr.
inline int UsageError(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  PrintUsage(stderr, program);
  return kExitUsage;
}

inline int Dispatch(const char* program, int argc, char** argv) {
  if (argc < 2) return UsageError(program, "no command given");
  std::string name = argv[1];
  if (IsHelp(name)) {
    PrintUsage(stdout, program);
    return kExitOk;
  }
  for (const Command& c : Commands()) {
    if (c.name != name) continue;
    Args args(argv + 2, argv + argc);
    if (!args.empty() && IsHelp(args.front())) {
      std::printf("usage: %s %s%s%s\n  %s\n", program, c.name.c_str(), c.arguments.empty() ? "" : " ",
                  c.arguments.c_str(), c.summary.c_str());
      return kExitOk;
    }
    return c.run(args);
  }
  return UsageError(program, "unknown command '" + name + "'");
}

}  // namespace hv::tool
