#include "update/client_updater.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "i18n/language_catalog.h"
#include "platform/os.h"

namespace hv {

std::string StatusName(std::int32_t status) {
  switch (status) {
    case 0: return "IDLE";
    case 1: return "CHECKING_LAUNCHER";
    case 2: return "UPDATING_LAUNCHER";
    case 3: return "CHECKING_FILES";
    case 4: return "DOWNLOADING";
    case 5: return "VERIFYING";
    case 6: return "READY";
    case 7: return "STATUS_ERROR";
    default: return "UNKNOWN";
  }
}

std::string StatusName(UpdaterStatus status) { return StatusName(static_cast<std::int32_t>(status)); }

namespace {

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

ClientUpdater::ClientUpdater(std::string id, LauncherConfig& config, LanguageCatalog* catalog)
    : clientId(std::move(id)), config_(config), catalog_(catalog) {}

ClientUpdater::~ClientUpdater() { Stop(); }

void ClientUpdater::RequestStopAll() {
  stopRequested.store(true);
  downloader.RequestStop();
  StopActiveDownloaders();
}

void ClientUpdater::StopActiveDownloaders() {
  // RequestStop writes a log line; take a copy so the log's lock is never taken while
  // downloadersMutex is held. The shared pointers keep the downloaders alive meanwhile.
  std::vector<std::shared_ptr<Downloader>> running;
  {
    std::lock_guard<std::mutex> lock(downloadersMutex);
    running = activeDownloaders;
  }
  for (auto& d : running) {
    if (d) d->RequestStop();
  }
}

std::string ClientUpdater::StatusText() const {
  const auto value = static_cast<std::int32_t>(status.load());
  LanguageCatalog& catalog = catalog_ ? *catalog_ : LanguageCatalog::Instance();
  if (value == static_cast<std::int32_t>(UpdaterStatus::IDLE)) {
    auto entry = config_.FindClient(clientId);
    if (entry && entry->install_state == kInstallStateUpdateAvailable) return catalog.Text("update_available");
  }
  const char* key = StatusKey(value);
  if (!key) return "";
  return catalog.Text(key);
}

std::string ClientUpdater::ErrorText() const {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (errorKey.empty()) return "";
    key = errorKey;
  }
  // The catalog has its own lock; it is not taken while stateMutex is held.
  LanguageCatalog& catalog = catalog_ ? *catalog_ : LanguageCatalog::Instance();
  return catalog.Text(key);
}

std::string ClientUpdater::CurrentFile() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return currentFile;
}

const std::vector<ClientSettingDef>& ClientUpdater::ClientSettings() const {
  static const std::vector<ClientSettingDef> kEmpty;
  auto it = clientSettings.find(clientId);
  return it == clientSettings.end() ? kEmpty : it->second;
}

void ClientUpdater::SetErrorKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(stateMutex);
  errorKey = key;
}

void ClientUpdater::ClearErrorKey() {
  std::lock_guard<std::mutex> lock(stateMutex);
  errorKey.clear();
}

std::string ClientUpdater::ErrorKey() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return errorKey;
}

std::int64_t ClientUpdater::CompletedBytes() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return completedBytes;
}

void ClientUpdater::SetCurrentFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(stateMutex);
  currentFile = path;
}

std::int64_t ClientUpdater::UnixNow() const {
  if (hooks.unixNow) return hooks.unixNow();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void ClientUpdater::Sleep(std::chrono::milliseconds wait) const {
  if (hooks.sleep) {
    hooks.sleep(wait);
    return;
  }
  std::this_thread::sleep_for(wait);
}

std::string LocalFilePath(const std::string& installPath, const std::string& manifestPath) {
  std::string rel = manifestPath;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return installPath + "/" + rel;
}

std::string NormalisedPath(const std::string& path) {
  return os::FromFsPath(os::ToFsPath(path).lexically_normal().make_preferred());
}

}  // namespace hv
