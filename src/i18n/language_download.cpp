// ApplyLanguage: fetching a language file that is missing locally from the patch mirrors.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "net/downloader.h"
#include "net/mirrors.h"
#include "platform/os.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kMirrorSeconds = 3;
constexpr auto kFetchBudget = std::chrono::seconds(6);
// The fetch writes the downloader's own lines only.
constexpr MirrorWalkLabels kLanguageWalk{nullptr, nullptr, nullptr, nullptr};

// True when anything at all is there; an error other than "not found" counts as something,
// so the catalog never overwrites what it could not inspect.
bool SomethingExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(os::ToFsPath(path), ec);
  if (ec) return !os::IsNotFoundError(ec);
  return status.type() != fs::file_type::not_found;
}

}  // namespace

void LanguageCatalog::ApplyLanguage(const std::string& code, bool allowDownload) {
  // The mirror list is read only when a download will really be attempted.
  const bool fetch = allowDownload && code != CurrentCode() && !SomethingExists(FilePath(code));
  ApplyLanguage(code, allowDownload, fetch ? LauncherConfig::Instance().MirrorUrls() : std::vector<std::string>{});
}

void LanguageCatalog::ApplyLanguage(const std::string& code, bool allowDownload,
                                    const std::vector<std::string>& baseUrls) {
  if (code == CurrentCode()) return;
  const std::string target = FilePath(code);
  if (allowDownload && !SomethingExists(target)) {
    if (!SomethingExists(kFolder)) {
      std::error_code ec;
      fs::create_directories(os::ToFsPath(kFolder), ec);
    }
    MirrorFileWalk walk;
    for (const std::string& base : baseUrls) walk.urls.push_back(base + "/languages/" + code + ".json");
    walk.targetPath = target;
    walk.labels = kLanguageWalk;
    // A language file is a few kilobytes of text; more is not one. The fetch blocks the
    // window's frame loop, so a stalled mirror gets a few seconds and the whole fetch a
    // few more, after which the texts stay English.
    walk.options = {.lowSpeedLimit = 256, .lowSpeedTime = 60, .timeout = kMirrorSeconds, .maxBytes = 1 << 20};
    walk.deadline = std::chrono::steady_clock::now() + kFetchBudget;
    Downloader downloader;
    if (DownloadFileFromMirrors(downloader, walk).ok) {
      std::unique_lock lock(mutex_);
      if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
  }
  SetLanguage(code);
}

}  // namespace hv
