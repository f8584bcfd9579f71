/*
 * Takes the launcher from process start to exit code. RunLauncher settles elevation and the
 * single-instance claim first, so a second copy returns before StartLog would truncate the log. It
 * then brings up the log, libcurl, configuration, telemetry, language and window in that order,
 * and stays in the frame loop until that returns. Shutdown ends the window first, then telemetry,
 * then libcurl, and gives up the instance claim last.
 */
#include "app/startup.h"

#include <cstdio>
#include <memory>

#include "log/log.h"
#include "net/downloader.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "system/single_instance.h"
#include "telemetry/telemetry.h"
#include "ui/launcher_ui.h"

namespace hv {

void ApplyFirstRunLanguage(LauncherConfig& config, const LanguageCatalog& catalog, const std::string& locale) {
  if (config.HasStoredLanguage()) return;
  const std::string resolved = LanguageCatalog::ResolveLocaleLanguage(locale, catalog.AvailableCodes());
  LogLine("[INFO] first run locale detection locale=" + (locale.empty() ? std::string("unknown") : locale) +
          " resolvedLanguage=" + resolved);
  config.SetLanguage(resolved);
  for (const auto& [id, entry] : config.Clients()) {
    // A client with its own choice keeps it; the others get the launcher language as
    // ClientLanguageFor maps it for them.
    if (entry.has_language_preference) {
      LogLine("[INFO] skipping client locale language sync client=" + id + " reason=stored_preference");
      continue;
    }
    const std::string clientLanguage = LanguageCatalog::ClientLanguageFor(id, resolved);
    config.ModifyClient(
        id,
        [&](ClientEntry& e) {
          e.custom_settings["language"] = clientLanguage;
          e.custom_settings_follow_launcher["language"] = true;
          e.has_language_preference = true;
        },
        false);
    LogLine("[INFO] first run client language sync client=" + id + " launcherLanguage=" + resolved +
            " clientLanguage=" + clientLanguage);
  }
  // One Save after the loop covers every client changed in it.
  config.Save();
}

int RunLauncher() {
  os::KeepFreeMemoryReturnable();
  const std::string ownDir = ExecutableDir();
  if (!ownDir.empty() && NeedsElevation(ownDir)) {
    RelaunchElevated({});  // ends the process when the elevated copy started
    // Reached only when no elevated copy took over.
    return kLauncherExitFailed;
  }

  SingleInstance instance;
  switch (instance.Acquire()) {
    case SingleInstance::Outcome::Failed:
      return kLauncherExitFailed;
    case SingleInstance::Outcome::AlreadyRunning:
      instance.AskRunningInstanceToShow();
      return kLauncherExitOk;
    case SingleInstance::Outcome::Owned:
      break;
  }

  StartLog();
  LogLine("[INFO] launcher startup");
  // Held by pointer so that reset() can end libcurl at a chosen point, after the window and
  // telemetry, rather than at scope exit.
  auto curl = std::make_unique<CurlGlobalScope>();
  LogLine("[INFO] curl initialized");
  LauncherConfig& config = LauncherConfig::Instance();
  config.Load();
  StartTelemetry();
  TrackEvent("launcher_open", "", "", "");
  LanguageCatalog& catalog = LanguageCatalog::Instance();
  if (!config.HasStoredLanguage()) ApplyFirstRunLanguage(config, catalog, UserLocaleName());
  // Comes after the first-run step, so the catalog gets the language just chosen there.
  catalog.SetLanguage(config.Language());

  auto ui = std::make_unique<ui::LauncherUi>(config, catalog);
  if (!ui->InitializeUi()) {
    LogLine("[ERROR] failed to initialize UI");
    std::fputs("Failed to init UI\n", stderr);
    std::fflush(stderr);
    // The updaters' start-up checks may still be transferring: they end before libcurl does.
    ui.reset();
    StopTelemetry();
    curl.reset();
    instance.Release();
    return kLauncherExitFailed;
  }
  ui->ListenForShowRequests(instance);
  ui->RunFrameLoop();

  ui.reset();
  StopTelemetry();
  curl.reset();
  LogLine("[INFO] launcher shutdown");
  instance.Release();
  return kLauncherExitOk;
}

}  // namespace hv
