// `halvorn-cli check CLIENT`: for an installed client, what an update would fetch (a
// comparison that changes nothing); otherwise a check-only run. 0 up to date, 2 updates
// found or not installed.
#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "comparison_report.h"

namespace {

using namespace hv;

int RunCheck(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 1, "check CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (session.Entry().install_state != kInstallStateNotInstalled) return cli::CompareAndReport(session, args[0]);
  if (int rc = session.RunAndWait([](ClientUpdater& u) { u.StartCheckOnly(); })) return rc;

  const std::string key = session.LastErrorKey();
  if (!key.empty()) return session.Fail(key, "the check for " + args[0] + " failed");
  switch (session.Entry().install_state) {
    case kInstallStateReady:
      std::printf("%s up to date version=%s\n", args[0].c_str(), session.Entry().version.c_str());
      return tool::kExitOk;
    case kInstallStateUpdateAvailable:
      std::printf("%s update available\n", args[0].c_str());
      return cli::kExitNotReady;
    case kInstallStateNotInstalled:
      std::printf("%s not installed\n", args[0].c_str());
      return cli::kExitNotReady;
    default:
      // Still "installed, not checked": the check could not reach a verdict.
      return session.Fail("error", "the check for " + args[0] + " could not compare the files with the patch server");
  }
}

tool::CommandRegistration registration{
    {"check", "CLIENT", "compare the client with the patch server without downloading (0 up to date, 2 updates or not installed)",
     RunCheck}};

}  // namespace
