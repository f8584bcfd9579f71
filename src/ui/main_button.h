#pragma once
// The card's main button: what it shows for a client's install state and updater status,
// and what a click does (install, update, play or stop). The drawing code calls these;
// tests call them without a window.

#include <optional>
#include <string>

#include <imgui.h>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "ui/screen_colours.h"
#include "update/client_updater.h"

namespace hv::ui {

class LauncherUi;

struct UpdaterSnapshot;

struct MainButtonModel {
  std::string label;  // already upper-cased
  bool busy = false;  // the stop button
  bool enabled = true;  // false while a stopped or finishing run's worker has not ended
  ImVec2 size;
  ButtonColours colours;
};

MainButtonModel MainButtonFor(int installState, const UpdaterSnapshot& snapshot, const LanguageCatalog& catalog);

// True while a click on the not-busy button is still being debounced.
bool MainButtonCoolingDown(LauncherUi& ui, const std::string& client);

enum class ClickResult {
  Stopped,            // busy: the run was asked to stop (it ends on its own thread)
  RunStarted,         // install, update, or the update a pre-play check found
  GameLaunched,
  CheckStarted,       // the pre-play check runs; the game starts when it ends without updates
  Refused,            // write access needed elevation and the relaunch failed
  Nothing,            // no client, no updater, nothing to play, a run still ending
};

// A click on the card's main button of `client`.
ClickResult OnMainButtonClick(LauncherUi& ui, const std::string& client);

// Every frame: once the client's pre-play check has ended, starts the game, or the update
// the check found. nullopt while no check is pending or it still runs.
std::optional<ClickResult> FinishPrePlayCheck(LauncherUi& ui, const std::string& client);
// The same for every client with a pending check (the screen shows only some of them).
void FinishPrePlayChecks(LauncherUi& ui);

// Before anything writes into the client's install folder: true when the action may go
// on; false when elevation was needed and the elevated relaunch failed (a successful one
// ends the process).
bool EnsureWriteAccess(LauncherUi& ui, const std::string& client, const ClientEntry* entry, const std::string& reason,
                       ClientUpdater* updater);

}  // namespace hv::ui
