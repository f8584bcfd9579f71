// `halvorn-cli update CLIENT`: bring an installed client up to date (a full run); 0 when the client is ready.
#include "../common/command_table.h"
#include "client_session.h"

namespace {

using namespace hv;

int RunUpdate(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 1, "update CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (int rc = session.RunAndWait([](ClientUpdater& u) { u.Start(); })) return rc;
  return session.FinishRun();
}

tool::CommandRegistration registration{{"update", "CLIENT", "bring an installed client up to date (a full run)", RunUpdate}};

}  // namespace
