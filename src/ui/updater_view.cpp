/*
 * Turns an updater's state into plain values for the window and decides from the status and the
 * worker whether frames are still needed. The snapshot with texts builds on the one without, so
 * its status text and its error fallback both follow from the status already stored there.
 */
#include "ui/updater_view.h"

namespace hv::ui {
namespace {

// A thread that has ended stays joinable until it is joined, so joinability alone would report a
// run for too long.
bool RunActive(const ClientUpdater& updater) { return updater.WorkerJoinable() && !updater.runFinished(); }

bool AtRest(UpdaterStatus status) {
  return status == UpdaterStatus::IDLE || status == UpdaterStatus::READY || status == UpdaterStatus::STATUS_ERROR;
}

}  // namespace

UpdaterSnapshot TakeSnapshot(const ClientUpdater& updater) {
  UpdaterSnapshot s;
  s.status = updater.status();
  s.overallProgress = updater.overallProgress();
  s.currentFile = updater.CurrentFile();
  s.runActive = RunActive(updater);
  // A stop request still raised after the run has ended does not count as stopping.
  s.stopping = s.runActive && updater.stopRequested();
  s.applyingOptions = updater.applyingOptions();
  s.totalBytes = updater.totalBytes();
  s.bytesPerSecond = updater.bytesPerSecond();
  s.secondsLeft = updater.secondsLeft();
  return s;
}

UpdaterSnapshot TakeSnapshot(const ClientUpdater& updater, LanguageCatalog& catalog, std::int32_t installState) {
  UpdaterSnapshot s = TakeSnapshot(updater);
  s.statusText = StatusText(static_cast<std::int32_t>(s.status), installState, catalog);
  // A key's text is taken whatever the status is; the generic text needs STATUS_ERROR.
  const std::string key = updater.ErrorKey();
  if (!key.empty()) {
    s.errorText = catalog.Text(key);
  } else if (s.status == UpdaterStatus::STATUS_ERROR) {
    s.errorText = catalog.Text("error_download_failed");
  }
  return s;
}

bool IsBusy(UpdaterStatus status) {
  return status == UpdaterStatus::CHECKING_LAUNCHER || status == UpdaterStatus::CHECKING_FILES ||
         status == UpdaterStatus::DOWNLOADING || status == UpdaterStatus::VERIFYING;
}

bool NeedsFrames(const UpdaterSnapshot& snapshot) { return !AtRest(snapshot.status) || snapshot.runActive; }

bool NeedsFrames(const ClientUpdater& updater) { return !AtRest(updater.status()) || RunActive(updater); }

std::optional<std::vector<ClientSettingDef>> ClientSettingsCopy(const ClientUpdater& updater) {
  return updater.ClientSettings();
}

UpdatePlan PlanCopy(const ClientUpdater& updater) { return updater.LastPlanWithoutLists(); }

}  // namespace hv::ui
