// halvorn-cli: the headless front end. Commands register themselves (see command_table.h).
#include <string>
#include <vector>

#include "../common/command_table.h"
#include "output.h"
#include "limit_rate_option.h"
#include "platform/os.h"
#include "working_folder.h"
#include "halvorn/build_config.h"

// The order matters: the global options are taken first, so that --json is already known when a
// bad --limit-rate has to be reported, and both kinds of option are gone before Dispatch looks for
// the command.
int main(int argc, char** argv) {
  hv::os::KeepFreeMemoryReturnable();
  hv::tool::UsageEpilogue() =
      "options (any command):\n"
      "  -q, --quiet    print only errors\n"
      "  -v, --verbose  also echo the log lines (launcher.log) to stderr\n"
      "  --json         one JSON event per line on stdout (progress, status, and always one\n"
      "                 result last); everything else, a started game's output too, on stderr\n"
      "  -h, --help     help for the tool or, after a command, for that command\n"
      "\n"
      "Client commands (check, install, update, repair, uninstall, play, set-install-path,\n"
      "apply-settings, language) and\n"
      "self-update work in the working directory that holds config.json and settings.bin, take the\n"
      "launcher's single-instance lock, and write launcher.log there. While a run works, stderr shows\n"
      "one progress line (status, percent, transferred/total size, rate, current file), redrawn in\n"
      "place on a terminal and printed every three seconds otherwise; Ctrl-C stops the run.\n"
      "\n"
      "--limit-rate RATE (anywhere before a \"--\") caps the downloads of this run at RATE bytes per\n"
      "second, shared by all parallel transfers (K = 1024, M = 1048576: 512K, 2M; 0: no limit);\n"
      "without it config.json's \"download_limit_kib\" applies.\n"
      "\n"
      "exit codes:\n"
      "  0    success (the client is ready; for check: up to date)\n"
      "  1    an error; the last line on stderr is \"error: <key>: <text>\"\n"
      "  2    check found updates, or the client is not installed\n"
      "  64   wrong usage\n"
      "  130  interrupted by Ctrl-C\n"
      "  N    play --wait: the game's own exit code\n"
      "\n"
      "See docs/cli.md.\n";
  hv::cli::ChooseWorkingFolder(argc > 0 ? argv[0] : nullptr);
  hv::tool::GlobalOptions() = {"-q", "--quiet", "-v", "--verbose", "--json"};
  hv::tool::GlobalValueOptions() = {"--limit-rate"};
  std::vector<char*> taken = hv::cli::TakeGlobalOptions(argc, argv);
  // Copied into strings because TakeLimitRateOption erases from a vector of strings; the program
  // name at index 0 is left out and put back in front of `rest` below.
  std::vector<std::string> args(taken.begin() + 1, taken.end());
  // This path returns before Dispatch, so it has to close the JSON stream itself; otherwise a
  // --json run with a bad rate would end without a result event.
  if (auto bad = hv::cli::TakeLimitRateOption(args)) {
    hv::cli::EndJsonStream(*bad);
    return *bad;
  }
  // The pointers in `rest` point into the strings of `args`. `args` must not be resized or changed
  // while Dispatch runs, or they would dangle.
  std::vector<char*> rest{taken.front()};
  for (std::string& arg : args) rest.push_back(arg.data());
  const int rc = hv::tool::Dispatch("halvorn-cli", static_cast<int>(rest.size()), rest.data());
  // Matters only for --json, where `--json --version` ends with a result event that carries the
  // program and version. The global options are already stripped, so --version is the sole
  // argument left in that case. If a command has sent its own result, EndJsonStream ignores these
  // fields.
  nlohmann::json fields = nlohmann::json::object();
  if (args.size() == 1 && args[0] == "--version") fields = {{"program", "halvorn-cli"}, {"version", hv::LAUNCHER_VERSION}};
  hv::cli::EndJsonStream(rc, fields);
  return rc;
}
