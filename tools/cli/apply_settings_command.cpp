// `halvorn-cli apply-settings CLIENT`: the settings dialog's apply job in the foreground,
// after fetching the client's manifest (which names the settings and their options).
#include <cstdio>

#include "../common/command_table.h"
#include "client_session.h"
#include "output.h"
#include "ui/client_actions.h"
#include "ui/updater_view.h"

namespace {

using namespace hv;

int RunApplySettings(const tool::Args& args) {
  // Exactly one argument gets past this check, so args[0] below exists.
  if (auto bad = cli::CheckArgs(args, 1, "apply-settings CLIENT")) return *bad;
  cli::ClientSession session;
  if (int rc = session.Open(args[0])) return rc;
  ClientUpdater& updater = session.Updater();
  // A nonzero code here means Ctrl-C or an exception out of the check. A check that fails in the
  // ordinary way still gives 0, so the status is tested next.
  if (int rc = session.CallAndWait([&] { updater.UpdateCheck(); })) return rc;
  if (ui::TakeSnapshot(updater).status == UpdaterStatus::STATUS_ERROR) {
    // The key is copied first because Fail destroys the updater, after which the reference
    // `updater` dangles.
    const std::string key = updater.ErrorKey();
    return session.Fail(key.empty() ? "error" : key, "the manifest of " + args[0] + " could not be fetched");
  }
  bool applied = false;
  // With the old key gone, one read after a failed apply comes from the apply itself; an empty one
  // becomes "apply_failed".
  updater.ClearErrorKey();
  const ClientEntry entry = session.Entry();
  if (int rc = session.CallAndWait([&] { applied = ui::ApplyClientSettings(entry, updater); })) return rc;
  if (!applied) {
    const std::string key = updater.ErrorKey();
    return session.Fail(key.empty() ? "apply_failed" : key, "the settings of " + args[0] + " were not applied");
  }
  cli::Result(args[0] + " settings applied", {{"client", args[0]}, {"state", "settings_applied"}});
  return tool::kExitOk;
}

tool::CommandRegistration registration{
    {"apply-settings", "CLIENT", "install the options that the client's stored settings select (the dialog's apply)",
     RunApplySettings}};

}  // namespace
