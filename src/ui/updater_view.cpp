#include "ui/updater_view.h"

namespace hv::ui {
namespace {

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
  s.statusText = updater.StatusText();
  s.errorText = updater.ErrorText();
  s.runActive = RunActive(updater);
  return s;
}

bool IsBusy(UpdaterStatus status) {
  return status == UpdaterStatus::CHECKING_LAUNCHER || status == UpdaterStatus::CHECKING_FILES ||
         status == UpdaterStatus::DOWNLOADING || status == UpdaterStatus::VERIFYING;
}

bool NeedsFrames(const UpdaterSnapshot& snapshot) { return !AtRest(snapshot.status) || snapshot.runActive; }

void PrepareSynchronousCheck(ClientUpdater& updater) {
  updater.PrepareForegroundCheck();
}

bool NeedsFrames(const ClientUpdater& updater) { return !AtRest(updater.status()) || RunActive(updater); }

std::optional<std::vector<ClientSettingDef>> ClientSettingsCopy(const ClientUpdater& updater) {
  return updater.ClientSettings();
}

UpdatePlan PlanCopy(const ClientUpdater& updater) { return updater.LastPlanWithoutLists(); }

}  // namespace hv::ui
