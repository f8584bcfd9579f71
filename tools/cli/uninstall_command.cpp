// `halvorn-cli uninstall CLIENT [-y]`: removes the files the launcher installed (files it
// did not put there stay) and resets the client's version and state. On a terminal it asks
// first; -y, or no terminal (a script), does not ask.
#include <cstdio>
#include <iostream>
#include <string>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "platform/terminal.h"
#include "system/install_folder.h"
#include "update/client_uninstall.h"

namespace {

using namespace hv;

// Only the five spellings below count as consent: a bare Enter, "yEs", "y " with a trailing space
// and the end of input all come out as no.
bool Confirmed(const std::string& id, const std::string& folder) {
  std::fprintf(stderr, "Remove the files the launcher installed for %s in %s? [y/N] ", id.c_str(), folder.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) answer.clear();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int RunUninstall(const tool::Args& args) {
  tool::Args rest;
  bool yes = false;
  // The flag may stand before or after CLIENT: "-y classic" and "classic -y" both leave rest as
  // {"classic"}, so the count of 1 below covers the client alone.
  for (const std::string& a : args) {
    if (a == "-y" || a == "--yes") yes = true;
    else rest.push_back(a);
  }
  if (auto bad = cli::CheckArgs(rest, 1, "uninstall CLIENT [-y]")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(rest[0], true)) return rc;
  // The question goes out on stderr and the answer comes in on stdin, so both must be terminals;
  // if either is redirected, the removal goes ahead unasked, as with -y.
  const bool ask = !yes && os::StdinIsTerminal() && os::StderrIsTerminal();
  if (ask && !Confirmed(rest[0], session.Entry().install_path)) {
    return session.Fail("error_uninstall_declined", "the uninstall of " + rest[0] + " was not confirmed");
  }
  // Copied before UninstallClient runs, so the messages below name the folder the entry held at
  // that point.
  const std::string folder = session.Entry().install_path;
  switch (const UninstallResult result = UninstallClient(session.config(), rest[0])) {
    case UninstallResult::Uninstalled:
      break;
    case UninstallResult::FolderRefused:
      return session.Fail(UninstallErrorKey(result), "nothing removed: " + InstallFolderRefusal(folder));
    case UninstallResult::DeleteRefused:
      return session.Fail(UninstallErrorKey(result), "nothing removed: there is no record of the files installed in " +
                                                         folder + ", and the folder may not be deleted whole (" +
                                                         RecursiveDeleteRefusal(folder) + ")");
    // Every result not named above lands here; unlike the two refusals, this message does not
    // claim that nothing was removed.
    default:
      return session.Fail("error_config_not_saved", "config.json could not be written; " + rest[0] +
                                                        "'s reset version is not saved");
  }
  cli::Result(rest[0] + " uninstalled", {{"client", rest[0]}, {"state", "uninstalled"}});
  return tool::kExitOk;
}

// The constructor runs during static initialization and puts the command into Commands(), where
// Dispatch finds it by name.
tool::CommandRegistration registration{
    {"uninstall", "CLIENT [-y]", "remove the files the launcher installed for the client and reset its state",
     RunUninstall,
     "  -y, --yes  do not ask (on a terminal the command asks before it removes anything;\n"
     "             without a terminal it never asks)\n",
     {"-y", "--yes"}}};

}  // namespace
