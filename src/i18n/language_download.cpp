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
#include "platform/os.h"

namespace hv {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMirrorSeconds = 3;
constexpr auto kFetchBudget = std::chrono::seconds(6);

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
    // A language file is a few kilobytes of text; more is not one. The fetch blocks the
    // window's frame loop, so a stalled mirror gets a few seconds and the whole fetch a
    // few more, after which the texts stay English.
    const auto deadline = std::chrono::steady_clock::now() + kFetchBudget;
    Downloader downloader;
    for (const std::string& base : baseUrls) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const TransferOptions limits{.lowSpeedLimit = 256,
                                   .lowSpeedTime = 60,
                                   .timeout = static_cast<std::int32_t>(std::min<std::int64_t>(left, kMirrorSeconds)),
                                   .maxBytes = 1 << 20};
      if (downloader.DownloadFile(base + "/languages/" + code + ".json", target, ProgressCallback{}, limits)) {
        std::unique_lock lock(mutex_);
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        break;
      }
    }
  }
  SetLanguage(code);
}

}  // namespace hv
