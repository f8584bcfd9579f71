// `halvorn-cli uninstall CLIENT`: removes the files the launcher installed (files it did not
// put there stay) and resets the client's version and state.
#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "update/client_uninstall.h"

namespace {

using namespace hv;

int RunUninstall(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 1, "uninstall CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (!UninstallClient(session.config(), args[0])) {
    return session.Fail("error", "config.json could not be written; " + args[0] +
                                     "'s reset version is not saved");
  }
  std::printf("%s uninstalled\n", args[0].c_str());
  return tool::kExitOk;
}

tool::CommandRegistration registration{
    {"uninstall", "CLIENT", "remove the files the launcher installed for the client and reset its state", RunUninstall}};

}  // namespace
