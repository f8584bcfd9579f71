/*
 * Keeps the state of one client's update run and lets other threads read it, stop it or feed it.
 * Progress and the error key sit behind stateMutex_, the running downloaders behind
 * downloadersMutex_, and the plan behind planMutex_; no method here holds two of these locks at
 * once. A plan is never changed after publication: a new one replaces the pointer, and readers
 * work on the snapshot they took. A stop raises a flag and then reaches the registered
 * downloaders, and PrepareForegroundCheck must lower that flag before the next run.
 */
#include "update/client_updater.h"

#include <utility>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "i18n/language_catalog.h"
#include "platform/os.h"
#include "system/file_helpers.h"

namespace hv {

// Fixed names that do not pass through the catalog. With no default case, a compiler can warn when
// a new enumerator is left out; a value outside the enum gives "UNKNOWN".
std::string StatusName(UpdaterStatus status) {
  switch (status) {
    case UpdaterStatus::IDLE: return "IDLE";
    case UpdaterStatus::CHECKING_LAUNCHER: return "CHECKING_LAUNCHER";
    case UpdaterStatus::UPDATING_LAUNCHER: return "UPDATING_LAUNCHER";
    case UpdaterStatus::CHECKING_FILES: return "CHECKING_FILES";
    case UpdaterStatus::DOWNLOADING: return "DOWNLOADING";
    case UpdaterStatus::VERIFYING: return "VERIFYING";
    case UpdaterStatus::READY: return "READY";
    case UpdaterStatus::STATUS_ERROR: return "STATUS_ERROR";
  }
  return "UNKNOWN";
}

namespace {

// The numbers must stay in step with the integer values of UpdaterStatus, because callers pass the
// status cast to an integer. Null marks a number without a key.
const char* StatusKey(std::int32_t status) {
  switch (status) {
    case 0: return "idle";
    case 1: return "checking_launcher";
    case 2: return "updating_launcher";
    case 3: return "checking_files";
    case 4: return "downloading";
    case 5: return "verifying";
    case 6: return "ready";
    case 7: return "error";
    default: return nullptr;
  }
}

}  // namespace

// The install state matters only while idle: status 4 gives the "downloading" text whatever
// installState is, and an unknown status such as 9 gives "".
std::string StatusText(std::int32_t status, std::int32_t installState, LanguageCatalog& catalog) {
  if (status == static_cast<std::int32_t>(UpdaterStatus::IDLE) && installState == kInstallStateUpdateAvailable) {
    return catalog.Text("update_available");
  }
  const char* key = StatusKey(status);
  if (!key) return "";
  return catalog.Text(key);
}

ClientUpdater::ClientUpdater(std::string id, LauncherConfig& config, LanguageCatalog* catalog, EngineHooks hooks)
    : clientId_(std::move(id)), config_(config), catalog_(catalog), hooks_(std::move(hooks)) {
  // An empty plan is published from the start so that plan_ is never null; the getters dereference
  // it unchecked.
  UpdatePlan plan;
  plan.clientId = clientId_;
  plan_ = std::make_shared<const UpdatePlan>(std::move(plan));
}

ClientUpdater::~ClientUpdater() { Stop(); }

void ClientUpdater::RequestStopAll() {
  // The flag goes up before the list is copied. A downloader registering meanwhile is either in
  // that copy or sees the flag in RegisterDownloader, so none slips through; being told twice is
  // possible.
  stopRequested_.store(true);
  downloader_.RequestStop();
  StopActiveDownloaders();
}

void ClientUpdater::StopActiveDownloaders() {
  // RequestStop writes a log line; take a copy so the log's lock is never taken while
  // downloadersMutex_ is held. The shared pointers keep the downloaders alive meanwhile.
  std::vector<std::shared_ptr<Downloader>> running;
  {
    std::lock_guard<std::mutex> lock(downloadersMutex_);
    running = activeDownloaders_;
  }
  for (auto& d : running) {
    if (d) d->RequestStop();
  }
}

void ClientUpdater::RegisterDownloader(const std::shared_ptr<Downloader>& downloader) {
  {
    std::lock_guard<std::mutex> lock(downloadersMutex_);
    activeDownloaders_.push_back(downloader);
  }
  // A stop that arrived before the registration above must still reach this downloader.
  if (stopRequested_.load()) downloader->RequestStop();
}

void ClientUpdater::UnregisterDownloader(const std::shared_ptr<Downloader>& downloader) {
  std::lock_guard<std::mutex> lock(downloadersMutex_);
  auto& list = activeDownloaders_;
  // Matches by pointer identity; a downloader that is not in the list changes nothing.
  list.erase(std::remove(list.begin(), list.end(), downloader), list.end());
}

std::size_t ClientUpdater::ActiveDownloaderCount() const {
  std::lock_guard<std::mutex> lock(downloadersMutex_);
  return activeDownloaders_.size();
}

std::string ClientUpdater::StatusText() const {
  LanguageCatalog& catalog = catalog_ ? *catalog_ : LanguageCatalog::Instance();
  // Read once, so that the idle test and the text returned concern the same status even if it
  // changes meanwhile.
  const auto value = static_cast<std::int32_t>(status_.load());
  std::int32_t installState = kInstallStateNotInstalled;
  if (value == static_cast<std::int32_t>(UpdaterStatus::IDLE)) {
    if (auto entry = config_.FindClient(clientId_)) installState = entry->install_state;
  }
  return hv::StatusText(value, installState, catalog);
}

std::string ClientUpdater::ErrorText() const {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (errorKey_.empty()) return "";
    key = errorKey_;
  }
  // The catalog has its own lock; it is not taken while stateMutex_ is held.
  LanguageCatalog& catalog = catalog_ ? *catalog_ : LanguageCatalog::Instance();
  return catalog.Text(key);
}

std::string ClientUpdater::CurrentFile() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return currentFile_;
}

void ClientUpdater::SetErrorKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  errorKey_ = key;
}

// Test and store happen under one lock, so among several failing threads the first key wins. With
// no error yet, "a" is stored and "" returned; a following "b" returns "a" and leaves it in place.
std::string ClientUpdater::SetFirstErrorKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!errorKey_.empty()) return errorKey_;
  errorKey_ = key;
  return "";
}

void ClientUpdater::ClearErrorKey() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  errorKey_.clear();
}

std::string ClientUpdater::ErrorKey() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return errorKey_;
}

std::int64_t ClientUpdater::CompletedBytes() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return completedBytes_;
}

void ClientUpdater::AddCompletedBytes(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  completedBytes_ += bytes;
}

void ClientUpdater::SetCurrentFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  currentFile_ = path;
}

UpdatePlan ClientUpdater::LastPlan() const { return *CurrentPlan(); }

UpdatePlan ClientUpdater::LastPlanWithoutLists() const { return PlanWithoutLists(*CurrentPlan()); }

std::shared_ptr<const UpdatePlan> ClientUpdater::CurrentPlan() const {
  std::lock_guard<std::mutex> lock(planMutex_);
  return plan_;
}

void ClientUpdater::PublishPlan(UpdatePlan plan) {
  // Built before locking, so the lock covers only the pointer swap.
  auto next = std::make_shared<const UpdatePlan>(std::move(plan));
  std::shared_ptr<const UpdatePlan> old;
  {
    std::lock_guard<std::mutex> lock(planMutex_);
    old = std::exchange(plan_, std::move(next));
  }
  // The old plan goes outside the lock.
}

// Carries the hash cache over into the stripped plan. Reading and publishing lock separately, so
// no other thread may publish in between.
void ClientUpdater::ClearPlanResult() {
  const std::shared_ptr<const UpdatePlan> old = CurrentPlan();
  UpdatePlan cleared = PlanWithoutLists(*old);
  cleared.hashCache = old->hashCache;
  PublishPlan(std::move(cleared));
}

// Each getter takes its own snapshot, so two calls may answer from different plans; use one
// LastPlan copy when values must belong together.
std::vector<ManifestFile> ClientUpdater::downloadList() const { return CurrentPlan()->downloadList; }

std::int64_t ClientUpdater::totalBytes() const {
  // A negative run total means none is set and the plan's total counts; 0 is a real total and is
  // returned as such.
  const std::int64_t run = runTotalBytes_.load();
  return run >= 0 ? run : CurrentPlan()->totalBytes;
}

std::string ClientUpdater::manifestVersion() const { return CurrentPlan()->manifestVersion; }

MirrorList ClientUpdater::mirrorOrder() const { return CurrentPlan()->mirrorOrder; }

std::map<std::string, ManifestOption> ClientUpdater::manifestOptions() const { return CurrentPlan()->options; }

std::vector<ClientSettingDef> ClientUpdater::ClientSettings() const {
  // Held in a local because the iterator below points into this plan, which another thread may
  // replace meanwhile.
  const std::shared_ptr<const UpdatePlan> plan = CurrentPlan();
  auto it = plan->clientSettings.find(clientId_);
  return it == plan->clientSettings.end() ? std::vector<ClientSettingDef>{} : it->second;
}

std::int64_t ClientUpdater::UnixNow() const {
  if (hooks_.unixNow) return hooks_.unixNow();
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Does not look at stopRequested_: without a hook the whole wait passes even after a stop.
void ClientUpdater::Sleep(std::chrono::milliseconds wait) const {
  if (hooks_.sleep) {
    hooks_.sleep(wait);
    return;
  }
  std::this_thread::sleep_for(wait);
}

TransferOptions ClientUpdater::AdjustTransfer(const TransferOptions& options) const {
  return hooks_.adjustTransfer ? hooks_.adjustTransfer(options) : options;
}

std::uint64_t ClientUpdater::FreeSpace(const std::string& path) const {
  return hooks_.freeSpace ? hooks_.freeSpace(path) : GetFreeDiskSpace(path);
}

void ClientUpdater::SetStatus(UpdaterStatus status) {
  // Stored before the observer runs, so an observer that asks for the status sees the new one. It
  // is called on the caller's thread, even when the status did not change.
  status_.store(status);
  if (statusObserver_) statusObserver_();
}

void ClientUpdater::ResetToIdle() {
  // Cleared first, so that the observer SetStatus calls never finds idle paired with the old
  // error.
  ClearErrorKey();
  SetStatus(UpdaterStatus::IDLE);
}

// Without this, a stop flag left from an earlier run would make RegisterDownloader stop each new
// downloader at once. Call it before the run starts, since it also drops a stop already requested.
void ClientUpdater::PrepareForegroundCheck() {
  downloader_.ClearStopRequest();
  stopRequested_.store(false);
  checkOnly_.store(false);
}

}  // namespace hv
