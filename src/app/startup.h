#pragma once
// The launcher's start-up steps that have a rule of their own (the entry in main.cpp runs
// them in order).

#include <string>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"

namespace hv {

// Exit codes of the launcher.
inline constexpr int kLauncherExitOk = 0;
inline constexpr int kLauncherExitFailed = -1;

// The very first run (config.json names no language): the launcher language from the
// user's locale ("" when unknown), stored, and carried into every client that has no
// language of its own yet. Does nothing when a language is stored.
void ApplyFirstRunLanguage(LauncherConfig& config, const LanguageCatalog& catalog, const std::string& locale);

// The whole launcher: start-up, window, shutdown. Returns the exit code.
int RunLauncher();

}  // namespace hv
