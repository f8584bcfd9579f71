// `halvorn-cli install CLIENT`, `update CLIENT` and `repair CLIENT`: full runs of the
// client's updater (repair verifies every file first); 0 when the client is ready.
// `install --dry-run` and `update --dry-run` only say what the run would fetch and delete.
#include <algorithm>
#include <string>

#include "../common/command_table.h"
#include "client_session.h"
#include "comparison_report.h"

namespace {

using namespace hv;

int FullRun(const tool::Args& given, const std::string& usage, void (ClientUpdater::*start)(), bool dryRunAllowed) {
  tool::Args args = given;
  const auto dryRun = std::find(args.begin(), args.end(), "--dry-run");
  const bool dry = dryRunAllowed && dryRun != args.end();
  if (dry) args.erase(dryRun);
  if (auto bad = cli::CheckArgs(args, 1, usage)) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (int rc = session.RequirePatchServer()) return rc;
  if (dry) return cli::CompareAndReport(session, args[0]);
  if (int rc = session.RunAndWait([start](ClientUpdater& u) { (u.*start)(); })) return rc;
  return session.FinishRun();
}

int RunInstall(const tool::Args& args) {
  return FullRun(args, "install [--dry-run] CLIENT", &ClientUpdater::Start, true);
}
int RunUpdate(const tool::Args& args) { return FullRun(args, "update [--dry-run] CLIENT", &ClientUpdater::Start, true); }
int RunRepair(const tool::Args& args) {
  return FullRun(args, "repair CLIENT", &ClientUpdater::StartRepair, false);
}

tool::CommandRegistration installRegistration{
    {"install", "[--dry-run] CLIENT",
     "download and install the client (a full run; --dry-run: only say what it would fetch and delete)", RunInstall,
     "", {"--dry-run"}}};
tool::CommandRegistration updateRegistration{
    {"update", "[--dry-run] CLIENT",
     "bring an installed client up to date (a full run; --dry-run: only say what it would fetch and delete)",
     RunUpdate, "", {"--dry-run"}}};
tool::CommandRegistration repairRegistration{
    {"repair", "CLIENT", "verify every file of the client and fetch what is wrong", RunRepair}};

}  // namespace
