#pragma once
// The one place where the window reads an updater's state. Everything the screen shows of
// an updater comes from one snapshot per frame, taken here through the updater's public
// accessors (atomics read directly, texts copied under the updater's locks), so that a
// change of the updater's interface touches only this file.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "update/client_updater.h"

namespace hv::ui {

struct UpdaterSnapshot {
  UpdaterStatus status = UpdaterStatus::IDLE;
  double overallProgress = 0.0;
  std::string currentFile;
  std::string statusText;
  std::string errorText;
  // A worker was started and has not finished its run (its last state writes included).
  bool runActive = false;
};

// UI thread (it owns the updater's worker handle).
UpdaterSnapshot TakeSnapshot(const ClientUpdater& updater);

// Checking the launcher or the files, downloading or verifying: the card shows the stop
// button. UPDATING_LAUNCHER does not count.
bool IsBusy(UpdaterStatus status);

// Whether the frame loop must keep drawing for this updater: any status but IDLE, READY
// and STATUS_ERROR, or a run that is still writing its results.
bool NeedsFrames(const UpdaterSnapshot& snapshot);

// Before the UI thread runs an update check itself: a stop raised earlier (the user's
// stop button) must not abort this new check the way it ended the old run, and the check
// is the full one (files verified), not the start-up check-only look that ran before.
void PrepareSynchronousCheck(ClientUpdater& updater);

// Frame-loop test without the texts (cheap enough for every pass of the loop).
bool NeedsFrames(const ClientUpdater& updater);

// The client's settings and the manifest's options from the last check, as copies. A
// check replaces them on the worker thread, so they are copied only while no run is
// active (nullopt otherwise); the caller keeps the last copy it got.
std::optional<std::vector<ClientSettingDef>> ClientSettingsCopy(const ClientUpdater& updater);
// The plan the updater's last check left (options, settings, install folder, mirrors), copied
// under its lock without its file lists: what an apply job works from while a new check may
// replace it.
UpdatePlan PlanCopy(const ClientUpdater& updater);

}  // namespace hv::ui
