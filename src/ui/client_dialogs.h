#pragma once
// The per-card popups: the client settings dialog and the uninstall confirmation, and the
// screen pieces that fill the main screen's seams (maintenance actions, dialogs, flags).

#include <string>

#include "config/launcher_config.h"
#include "update/client_updater.h"

namespace hv::ui {

class LauncherUi;
struct ScreenExtensions;

// Every frame, per card; draws only while its popup is open.
void DrawClientSettingsDialog(LauncherUi& ui, const std::string& client, const ClientEntry& entry,
                              ClientUpdater& updater);
void DrawUninstallConfirmation(LauncherUi& ui, const std::string& client);

// Popup ids: the translated title, then "##" + client id.
std::string SettingsPopupId(LauncherUi& ui, const std::string& client);
std::string UninstallPopupId(LauncherUi& ui, const std::string& client);

// The launcher's maintenance actions, dialogs and language selector.
ScreenExtensions StandardScreenExtensions();

}  // namespace hv::ui
