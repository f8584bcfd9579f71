// `halvorn-cli check CLIENT`: for an installed client, what an update would fetch (a
// comparison that changes nothing); otherwise a check-only run. 0 up to date, 2 updates
// found or not installed.
#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "comparison_report.h"

namespace {

using namespace hv;

int RunCheck(const tool::Args& args) {
  if (auto bad = cli::CheckArgs(args, 1, "check CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  if (int rc = session.RequirePatchServer()) return rc;
  if (session.Entry().install_state != kInstallStateNotInstalled) return cli::CompareAndReport(session, args[0]);
  if (int rc = session.RunAndWait([](ClientUpdater& u) { u.StartCheckOnly(); })) return rc;

  // A client that is not installed is still compared with a server that answers.
  const std::string key = session.LastErrorKey();
  if (key == "error_server_unreachable") {
    return session.Fail(key, "no patch server answered the check for " + args[0] + " (" + session.MirrorText() + ")");
  }
  if (!key.empty()) return session.Fail(key, "the check for " + args[0] + " failed");
  const std::string& id = args[0];
  switch (session.Entry().install_state) {
    case kInstallStateReady:
      cli::Result(id + " up to date version=" + session.Entry().version,
                  {{"client", id}, {"state", "up_to_date"}, {"version", session.Entry().version}});
      return tool::kExitOk;
    case kInstallStateUpdateAvailable:
      cli::Result(id + " update available", {{"client", id}, {"state", "update_available"}}, cli::kExitNotReady);
      return cli::kExitNotReady;
    case kInstallStateNotInstalled:
      cli::Result(id + " not installed", {{"client", id}, {"state", "not_installed"}}, cli::kExitNotReady);
      return cli::kExitNotReady;
    default:
      // Still "installed, not checked": the check could not reach a verdict.
      return session.Fail("error_check_incomplete", "the check for " + id + " could not compare the files with the patch server");
  }
}

tool::CommandRegistration registration{
    {"check", "CLIENT", "compare the client with the patch server without downloading (0 up to date, 2 updates or not installed)",
     RunCheck}};

}  // namespace
