#pragma once
// The one place where the window reads an updater's state. Everything the screen shows of
// an updater comes from one snapshot per frame, taken here through the updater's public
// accessors (atomics read directly, texts copied under the updater's locks), so that a
// change of the updater's interface touches only this file.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "i18n/language_catalog.h"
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
  // The player's stop was raised and the run has not ended yet.
  bool stopping = false;
  // The run unpacks its configured options after the downloads.
  bool applyingOptions = false;
  // The download run's figures: bytes to do, the recent rate, the time left (-1 while
  // unknown).
  std::int64_t totalBytes = 0;
  double bytesPerSecond = 0.0;
  std::int64_t secondsLeft = -1;
};

// UI thread (it owns the updater's worker handle). The status is read once; the texts
// follow from that one value (`installState`: the entry's, read by the caller for the
// same frame). A STATUS_ERROR without a key of its own gets the generic failure text.
UpdaterSnapshot TakeSnapshot(const ClientUpdater& updater, LanguageCatalog& catalog, std::int32_t installState);
// The state alone, without the texts.
UpdaterSnapshot TakeSnapshot(const ClientUpdater& updater);

// Checking the launcher or the files, downloading or verifying: the card shows the stop
// button. UPDATING_LAUNCHER does not count.
bool IsBusy(UpdaterStatus status);

// Whether the frame loop must keep drawing for this updater: any status but IDLE, READY
// and STATUS_ERROR, or a run that is still writing its results.
bool NeedsFrames(const UpdaterSnapshot& snapshot);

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
