#include "update/self_update/launcher_update.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "halvorn/build_config.h"
#include "net/mirrors.h"
#include "platform/command_line.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "update/self_update/package_signature.h"

namespace hv {

namespace {

constexpr const char* kPackageName = "launcher_update.zip";

bool Listed(const MirrorList& list, const std::string& url) {
  for (const std::string& u : list) {
    if (u == url) return true;
  }
  return false;
}

std::string TrimTrailingSeparators(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void AppendUnique(std::vector<std::string>& list, const std::string& url) {
  for (const std::string& u : list) {
    if (u == url) return;
  }
  list.push_back(url);
}

std::string FolderOf(const std::string& path) { return os::FromFsPath(os::ToFsPath(path).parent_path()); }

std::string JoinPath(const std::string& folder, const std::string& name) {
  return os::FromFsPath(os::ToFsPath(folder) / os::ToFsPath(name));
}

bool ExistsNoThrow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(os::ToFsPath(path), ec) && !ec;
}

constexpr std::int64_t kVersionFileCap = 64 * 1024;

// A member the signature check needs; "" when absent or not a string, which the check
// then refuses as malformed.
std::string OptionalStringMember(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::uint64_t> OptionalSizeMember(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

PackageCheck SignedPackage(const nlohmann::json& doc, const std::string& version, const LauncherConfig& config) {
  PackageCheck check;
  check.version = version;
  check.size = OptionalSizeMember(doc, "size");
  check.sha256Hex = OptionalStringMember(doc, "sha256");
  check.signatureB64 = OptionalStringMember(doc, "signature");
  check.publicKeyB64 = config.UpdatePublicKey();
  return check;
}

// The signed statement, and a version that is not a step back: a replayed older release
// would otherwise install, since the signature alone cannot tell it from a new one.
bool StatementAcceptable(const PackageCheck& check, std::string& why) {
  if (!VerifyStatement(check, why)) return false;
  const std::optional<int> order = CompareDottedVersions(check.version, LAUNCHER_VERSION);
  if (!order) {
    why = "signed version " + check.version + " cannot be compared with the running " + LAUNCHER_VERSION;
    return false;
  }
  if (*order < 0) {
    why = "signed version " + check.version + " is lower than the running " + LAUNCHER_VERSION;
    return false;
  }
  return true;
}

// The downloaded file against the statement; a file that cannot even be read is refused
// the same way.
bool PackageFileAcceptable(const std::string& target, const PackageCheck& check, std::string& why) {
  try {
    return VerifyPackageFile(target, check, why);
  } catch (const std::exception& e) {
    why = std::string("cannot check the package: ") + e.what();
  } catch (...) {
    why = "cannot check the package";
  }
  return false;
}

// The folder the package lands in: the launcher's, or the working directory when the
// executable's path cannot be read.
std::string PackageFolder(const SelfUpdateOptions& options) {
  std::string folder = options.launcherExecutable.empty() ? ExecutableDir() : FolderOf(options.launcherExecutable);
  if (folder.empty()) folder = os::FromFsPath(std::filesystem::current_path());  // may throw: the guard catches it
  return folder;
}

void RejectPackage(const LauncherCheckRun& run, const std::string& target, const std::string& why) {
  std::error_code ec;
  std::filesystem::remove(os::ToFsPath(target), ec);
  LogLine("[WARN] launcher package rejected: " + why);
  LogLine("[ERROR] launcher update signature verification failed");
  run.setStatus(UpdaterStatus::STATUS_ERROR);
}

// Steps after the version file answered; runs inside the metadata guard.
LauncherCheckOutcome CompareAndUpdate(const LauncherCheckRun& run, const std::string& body, const MirrorList& configured,
                      MirrorList order, const std::string& chosen, std::int64_t now,
                      const SelfUpdateOptions& options) {
  LauncherConfig& config = run.config;
  const nlohmann::json doc = nlohmann::json::parse(body);
  const std::string remote = doc.at("version").get<std::string>();
  const std::string retryVersion = config.LauncherUpdateRetryVersion();
  const std::int32_t retryCount = config.LauncherUpdateRetryCount();
  LogLine(std::string("[INFO] launcher version local=") + LAUNCHER_VERSION + " remote=" + remote);

  // "1.0.186" and "1.0.186.0" are one version: fetching it again would only install the
  // running launcher over itself, up to the retry limit.
  const bool sameAsRetried = SameVersion(remote, retryVersion);
  if (SameVersion(remote, LAUNCHER_VERSION)) {
    config.ClearLauncherUpdateRetry();
    if (!chosen.empty()) config.SetLauncherPreferredBaseUrl(chosen, now);
    LogLine("[INFO] launcher already up to date");
    return LauncherCheckOutcome::UpToDate;
  }
  if (sameAsRetried && retryCount >= LAUNCHER_RETRY_LIMIT) {
    LogLine("[WARN] launcher self-update skipped due to retry limit remote=" + remote +
            " retries=" + std::to_string(retryCount));
    return LauncherCheckOutcome::RetryLimit;
  }

  run.setStatus(UpdaterStatus::UPDATING_LAUNCHER);
  const std::string url = doc.at("launcher_url").get<std::string>();
  const std::string target = JoinPath(PackageFolder(options), kPackageName);
  LogLine("[INFO] launcher update required url=" + url + " target=" + target);
  const std::vector<std::string> candidates = LauncherPackageCandidates(url, order);
  for (const std::string& candidate : candidates) LogLine("[INFO] launcher update candidate url=" + candidate);

  const std::int32_t attempt = sameAsRetried ? retryCount + 1 : 1;
  config.SetLauncherUpdateRetry(remote, attempt);
  LogLine("[INFO] launcher self-update attempt remote=" + remote + " attempt=" + std::to_string(attempt));

  // Nothing from the package runs, and no mirror is remembered for it, unless it is the
  // package the publisher signed. The statement is checked first, so nothing unsigned or
  // older is downloaded at all, and the download stops at the signed size.
  const PackageCheck check = SignedPackage(doc, remote, config);
  std::string why;
  if (!StatementAcceptable(check, why)) {
    RejectPackage(run, target, why);
    return LauncherCheckOutcome::Failed;
  }

  std::size_t used = static_cast<std::size_t>(-1);
  TransferOptions limits;
  limits.lowSpeedLimit = 256;
  limits.lowSpeedTime = 60;
  limits.timeout = 0;
  limits.maxBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(*check.size, INT64_MAX));
  MirrorFileWalk walk;
  walk.urls = candidates;
  walk.targetPath = target;
  walk.options = limits;
  const MirrorFileResult fetched = DownloadFileFromMirrors(run.downloader, walk);
  used = fetched.usedIndex;
  if (!fetched.ok) {
    // A body longer than the signed size is not the signed package: that is a rejection,
    // not a network failure.
    if (run.downloader.LastFailure() == TransferFailure::Integrity) {
      RejectPackage(run, target, "the package is larger than its signed size " + std::to_string(*check.size));
      return LauncherCheckOutcome::Failed;
    }
    LogLine("[ERROR] launcher update download failed");
    run.setStatus(UpdaterStatus::STATUS_ERROR);
    return LauncherCheckOutcome::Failed;
  }
  if (!PackageFileAcceptable(target, check, why)) {
    RejectPackage(run, target, why);
    return LauncherCheckOutcome::Failed;
  }

  if (used < candidates.size()) {
    std::string base = candidates[used];
    const std::size_t cut = base.find("/launcher/");
    if (cut != std::string::npos) base.resize(cut);
    base = TrimTrailingSeparators(base);
    if (!base.empty() && Listed(configured, base)) {
      config.SetLauncherPreferredBaseUrl(base, now);
      LogLine("[INFO] launcher mirror preference updated baseUrl=" + base);
    }
  }

  LogLine("[INFO] launcher update downloaded successfully path=" + target);
  LogLine("[INFO] starting self-update helper");
  if (!StartSelfUpdateHelper(target, options)) {
    LogLine("[ERROR] failed to start self-update helper");
    run.setStatus(UpdaterStatus::STATUS_ERROR);
    return LauncherCheckOutcome::Failed;
  }
  return LauncherCheckOutcome::HandedOver;
}

}  // namespace

std::string ChooseLauncherMirror(const LauncherConfig& config, const MirrorList& list, std::int64_t now,
                                 std::int64_t limit) {
  const std::string preferred = config.LauncherPreferredBaseUrl();
  const std::int64_t setAt = config.LauncherPreferredBaseUrlSetAt();
  if (!preferred.empty() && Listed(list, preferred) && setAt > 0 && now - setAt < limit) return preferred;

  std::string best;
  std::int64_t bestAt = 0;
  for (const auto& [id, entry] : config.Clients()) {
    const std::string& url = entry.preferred_patch_base_url;
    const std::int64_t at = entry.preferred_patch_base_url_set_at;
    if (url.empty() || !Listed(list, url) || at <= 0 || now - at >= limit) continue;
    if (best.empty() || at > bestAt) {
      best = url;
      bestAt = at;
    }
  }
  return best;
}

std::vector<std::string> LauncherPackageCandidates(const std::string& launcherUrl, const MirrorList& order) {
  std::vector<std::string> list;
  if (launcherUrl.empty()) return list;
  if (StartsWith(launcherUrl, "http://") || StartsWith(launcherUrl, "https://")) {
    list.push_back(launcherUrl);
    for (const std::string& base : order) {
      const std::string prefix = TrimTrailingSeparators(base) + "/";
      if (!StartsWith(launcherUrl, prefix)) continue;
      const std::string rel = launcherUrl.substr(prefix.size());
      for (const std::string& other : order) AppendUnique(list, TrimTrailingSeparators(other) + "/" + rel);
      break;
    }
    return list;
  }
  std::size_t start = 0;
  while (start < launcherUrl.size() && (launcherUrl[start] == '/' || launcherUrl[start] == '\\')) ++start;
  const std::string rel = launcherUrl.substr(start);
  for (const std::string& base : order) AppendUnique(list, TrimTrailingSeparators(base) + "/" + rel);
  return list;
}

bool StartSelfUpdateHelper(const std::string& package, const SelfUpdateOptions& options) {
  const std::string exe = options.launcherExecutable.empty() ? ExecutablePath() : options.launcherExecutable;
  if (exe.empty()) {
    LogLine("[ERROR] failed to resolve current executable path for self-update");
    return false;
  }
  LogLine("[INFO] self-update current exe=" + exe);
  LogLine("[INFO] self-update package=" + package);
  const std::string folder = FolderOf(exe);
  const std::string helper = JoinPath(JoinPath(folder, "helper"), os::IsWindows() ? "swapkin.exe" : "swapkin");
  LogLine("[INFO] self-update helper path=" + helper);
  if (!ExistsNoThrow(helper)) {
    LogLine("[ERROR] self-update helper not found: " + helper);
    return false;
  }
  if (!ExistsNoThrow(package)) {
    LogLine("[ERROR] self-update downloaded package not found: " + package);
    return false;
  }
  const std::string pid = std::to_string(os::CurrentProcessId());
  LogLine("[INFO] self-update helper command=" + QuoteArg(helper) + " " + QuoteArg(exe) + " " + QuoteArg(package) +
          " " + pid);
  // The helper is named explicitly and gets its arguments one by one (no shell, no
  // re-parsing of a joined text), so a path with spaces or quotes arrives unchanged.
  const os::SpawnResult started = os::SpawnProcess(helper, {exe, package, pid}, folder, true);
  if (!started.started) {
    LogLine("[ERROR] failed to launch self-update helper (" + std::to_string(started.error) + "): " + helper);
    return false;
  }
  LogLine("[INFO] launched self-update helper: " + helper);
  if (options.endProcess) {
    options.endProcess(0);
    return true;
  }
  os::ExitProcessNow(0);
}

LauncherCheck& ProcessLauncherCheck() {
  static LauncherCheck check;
  return check;
}

LauncherCheckOutcome LauncherCheck::CheckOnce(const LauncherCheckRun& run) {
  if (done_.exchange(true)) {
    LogLine("[INFO] launcher check already performed in this process, skipping for client=" + run.clientId);
    return LauncherCheckOutcome::AlreadyChecked;
  }
  const SelfUpdateOptions& options = options_;
  run.setStatus(UpdaterStatus::CHECKING_LAUNCHER);
  LauncherConfig& config = run.config;
  const MirrorList configured = config.MirrorUrls();
  const std::int64_t now = run.now;
  const std::string chosen = ChooseLauncherMirror(config, configured, now, LAUNCHER_MIRROR_TTL);
  MirrorList order = PreferMirror(configured, chosen);
  if (!chosen.empty()) LogLine("[INFO] using preferred launcher mirror baseUrl=" + chosen);

  std::vector<std::string> urls;
  urls.reserve(order.size());
  for (const std::string& base : order) urls.push_back(base + "/launcher/version.json");
  const MirrorTextResult fetched = DownloadStringFromMirrors(run.downloader, urls, false, kVersionFileCap);
  if (fetched.text.empty()) {
    LogLine("[WARN] launcher version check skipped due to empty response");
    return LauncherCheckOutcome::NoVersionFile;
  }
  if (fetched.mirrorIndex >= 0 && static_cast<std::size_t>(fetched.mirrorIndex) < order.size()) {
    const std::string answered = order[static_cast<std::size_t>(fetched.mirrorIndex)];
    config.SetLauncherPreferredBaseUrl(answered, now);
    LogLine("[INFO] launcher mirror preference updated from version check baseUrl=" + answered);
    order = PreferMirror(configured, answered);
  }

  try {
    return CompareAndUpdate(run, fetched.text, configured, order, chosen, now, options);
  } catch (const std::exception& e) {
    const std::string text = e.what() ? e.what() : "";
    LogLine("[ERROR] failed to parse launcher version metadata: " + (text.empty() ? "unknown exception" : text));
  } catch (...) {
    LogLine("[ERROR] failed to parse launcher version metadata: unknown exception");
  }
  return LauncherCheckOutcome::Unreadable;
}

}  // namespace hv
