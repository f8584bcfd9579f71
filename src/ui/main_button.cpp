#include "ui/main_button.h"

#include "log/log.h"
#include "telemetry/telemetry.h"
#include "ui/client_actions.h"
#include "ui/launcher_ui.h"
#include "ui/text.h"
#include "ui/updater_view.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kPlayCooldown = 1s;
constexpr std::int64_t kRecheckAfterSeconds = 300;

std::string ShortBusyText(UpdaterStatus status, const LanguageCatalog& catalog) {
  if (status == UpdaterStatus::VERIFYING) return TextOr(catalog, "verify_short", "verifying");
  if (status == UpdaterStatus::DOWNLOADING) return TextOr(catalog, "download_short", "downloading");
  return TextOr(catalog, "check_short", "checking");
}

// Install or update: a full run once the folder is known to be writable.
ClickResult StartFullRun(LauncherUi& ui, const std::string& client, const ClientEntry& entry, ClientUpdater& updater,
                         const std::string& reason) {
  if (!EnsureWriteAccess(ui, client, &entry, reason, &updater)) return ClickResult::Refused;
  updater.Start();
  return ClickResult::RunStarted;
}

void SaveLastCheck(LauncherUi& ui, const std::string& client, std::int64_t t) {
  ui.config().ModifyClient(client, [&](ClientEntry& e) { e.last_run_check = t; });
}

bool Playable(const ClientEntry& entry) {
  const bool installed = entry.install_state == kInstallStateInstalled || entry.install_state == kInstallStateReady;
  return installed && !entry.run_path.empty();
}

ClickResult Launch(LauncherUi& ui, const std::string& client, const ClientEntry& entry, std::int64_t t) {
  const std::string fullRunPath = entry.install_path + "/" + entry.run_path;
  TrackEvent("game_launch_attempt", client, "launch", "");
  LogLine("[INFO] play clicked client=" + client + " installPath=" + entry.install_path + " runPath=" + entry.run_path +
          " fullRunPath=" + fullRunPath);
  LogLine("[INFO] dispatching background game launch client=" + client + " fullRunPath=" + fullRunPath);
  ui.services().launchGame(client, fullRunPath, entry.install_path);
  SaveLastCheck(ui, client, t);
  return ClickResult::GameLaunched;
}

ClickResult Play(LauncherUi& ui, const std::string& client, const ClientEntry& entry, ClientUpdater& updater) {
  if (!Playable(entry)) return ClickResult::Nothing;
  const std::int64_t t = ui.services().unixNow();
  if (t - entry.last_run_check <= kRecheckAfterSeconds) return Launch(ui, client, entry, t);
  // The check runs on the updater's worker, shown on the card; the game starts when it has
  // ended without an update to fetch (FinishPrePlayCheck). A check-only run starts only
  // from IDLE: a finished run is joined (at once: its worker has ended) and its READY or
  // error set aside first.
  if (updater.WorkerJoinable() && updater.runFinished()) updater.Stop();
  if (updater.status() == UpdaterStatus::READY || updater.status() == UpdaterStatus::STATUS_ERROR) {
    updater.ResetToIdle();
  }
  updater.StartCheckOnly(true);
  if (!updater.WorkerJoinable()) return ClickResult::Nothing;
  ui.prePlayChecks[client] = t;
  LogLine("[INFO] pre-play check started client=" + client);
  return ClickResult::CheckStarted;
}

}  // namespace

MainButtonModel MainButtonFor(int installState, const UpdaterSnapshot& snapshot, const LanguageCatalog& catalog) {
  MainButtonModel m;
  const bool busy = IsBusy(snapshot.status);
  // A run whose worker has not ended yet owns the updater: the button waits for it, in
  // the stopping state after a stop, else in the state the run shows (or checking).
  if (snapshot.stopping || busy || snapshot.runActive) {
    const UpdaterStatus shown = busy ? snapshot.status : UpdaterStatus::CHECKING_FILES;
    m.busy = true;
    m.enabled = busy && !snapshot.stopping;
    m.label = snapshot.stopping ? Utf8Upper(catalog.Text("stopping"))
                                : Utf8Upper(ShortBusyText(shown, catalog)) + " / " + Utf8Upper(catalog.Text("stop"));
    m.size = {140, 40};
    m.colours = kCardAccentButton;
    return m;
  }
  const char* key = installState == kInstallStateNotInstalled       ? "install"
                    : installState == kInstallStateUpdateAvailable ? "update"
                                                                    : "play";
  m.label = Utf8Upper(catalog.Text(key));
  m.size = {100, 40};
  m.colours = installState == kInstallStateUpdateAvailable ? kUpdateButton : kCardAccentButton;
  return m;
}

bool MainButtonCoolingDown(LauncherUi& ui, const std::string& client) {
  auto it = ui.playCooldowns.find(client);
  return it != ui.playCooldowns.end() && it->second > ui.services().steadyNow();
}

ClickResult OnMainButtonClick(LauncherUi& ui, const std::string& client) {
  ClientUpdater* updater = ui.Updater(client);
  const auto entry = ui.config().FindClient(client);
  // The apply job unpacks into the folder and reads the check's results meanwhile.
  if (!updater || !entry || ApplyJobRunning(ui, client)) return ClickResult::Nothing;
  const UpdaterSnapshot s = TakeSnapshot(*updater);
  if (s.stopping) return ClickResult::Nothing;
  if (IsBusy(s.status)) {
    // The run sees the flags at its next step and ends on its own thread; the frame loop
    // never waits for it.
    LogLine("[INFO] stop requested from the window client=" + client);
    updater->RequestStopAll();
    return ClickResult::Stopped;
  }
  // A run that has set its last status but not ended yet still owns the updater.
  if (s.runActive) return ClickResult::Nothing;
  ui.playCooldowns[client] = ui.services().steadyNow() + kPlayCooldown;
  if (entry->install_state == kInstallStateNotInstalled || entry->install_state == kInstallStateUpdateAvailable) {
    return StartFullRun(ui, client, *entry, *updater, "install_or_update");
  }
  return Play(ui, client, *entry, *updater);
}

std::optional<ClickResult> FinishPrePlayCheck(LauncherUi& ui, const std::string& client) {
  auto pending = ui.prePlayChecks.find(client);
  ClientUpdater* updater = ui.Updater(client);
  if (pending == ui.prePlayChecks.end() || !updater) return std::nullopt;
  const UpdaterSnapshot s = TakeSnapshot(*updater);
  if (s.runActive) return std::nullopt;
  const std::int64_t t = pending->second;
  ui.prePlayChecks.erase(pending);
  // The entry as the check left it (a new run path, a new install state).
  const auto entry = ui.config().FindClient(client);
  if (!entry || updater->stopRequested()) {
    LogLine("[INFO] pre-play check stopped, game not started client=" + client);
    return ClickResult::Nothing;
  }
  if (entry->install_state == kInstallStateUpdateAvailable) {
    return StartFullRun(ui, client, *entry, *updater, "auto_update_before_play");
  }
  if (!Playable(*entry)) return ClickResult::Nothing;
  return Launch(ui, client, *entry, t);
}

void FinishPrePlayChecks(LauncherUi& ui) {
  for (auto it = ui.prePlayChecks.begin(); it != ui.prePlayChecks.end();) {
    const std::string client = (it++)->first;
    FinishPrePlayCheck(ui, client);
  }
}

bool EnsureWriteAccess(LauncherUi& ui, const std::string& client, const ClientEntry* entry, const std::string& reason,
                       ClientUpdater* updater) {
  if (!entry || entry->install_path.empty()) return true;
  if (ui.services().needsElevation(entry->install_path)) {
    if (updater) updater->SetErrorKey("error_admin_required");
    LogLine("[WARN] " + reason + " requires elevation client=" + client + " installPath=" + entry->install_path);
    return ui.services().relaunchElevated();
  }
  if (updater) updater->ClearErrorKey();
  return true;
}

}  // namespace hv::ui
