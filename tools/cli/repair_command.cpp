// `halvorn-cli repair CLIENT`: verify every file of the client and fetch what is wrong; 0 when the client is ready.
#include "../common/command_table.h"
#include "client_session.h"

namespace {

using namespace hv;

int RunRepair(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 1, "repair CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (int rc = session.RunAndWait([](ClientUpdater& u) { u.StartRepair(); })) return rc;
  return session.FinishRun();
}

tool::CommandRegistration registration{{"repair", "CLIENT", "verify every file of the client and fetch what is wrong", RunRepair}};

}  // namespace
