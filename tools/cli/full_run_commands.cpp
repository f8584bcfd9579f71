// `halvorn-cli install CLIENT`, `update CLIENT` and `repair CLIENT`: full runs of the
// client's updater (repair verifies every file first); 0 when the client is ready.
#include <string>

#include "../common/command_table.h"
#include "client_session.h"

namespace {

using namespace hv;

int FullRun(const tool::Args& args, const std::string& usage, void (ClientUpdater::*start)()) {
  if (auto bad = cli::CheckArgs(args, 1, usage)) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (int rc = session.RequirePatchServer()) return rc;
  if (int rc = session.RunAndWait([start](ClientUpdater& u) { (u.*start)(); })) return rc;
  return session.FinishRun();
}

int RunInstall(const tool::Args& args) { return FullRun(args, "install CLIENT", &ClientUpdater::Start); }
int RunUpdate(const tool::Args& args) { return FullRun(args, "update CLIENT", &ClientUpdater::Start); }
int RunRepair(const tool::Args& args) { return FullRun(args, "repair CLIENT", &ClientUpdater::StartRepair); }

tool::CommandRegistration installRegistration{
    {"install", "CLIENT", "download and install the client (a full run)", RunInstall}};
tool::CommandRegistration updateRegistration{
    {"update", "CLIENT", "bring an installed client up to date (a full run)", RunUpdate}};
tool::CommandRegistration repairRegistration{
    {"repair", "CLIENT", "verify every file of the client and fetch what is wrong", RunRepair}};

}  // namespace
