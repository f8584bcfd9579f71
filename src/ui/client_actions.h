#pragma once
// What the card's maintenance buttons and the client settings dialog do: repair,
// uninstall, editing the stored setting values and the apply job. The drawing code calls
// these; tests and halvorn-cli call them without a window.

#include <optional>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "update/client_updater.h"
#include "update/manifest/manifest.h"

namespace hv::ui {

class LauncherUi;

// The stored value of a select setting: the member named by its id when it is a string,
// "true" / "false" for a boolean, else the setting's default.
std::string SettingValueText(const ClientEntry& entry, const ClientSettingDef& def);
// The stored value of a toggle: a boolean member as it is, a string member true exactly
// for "true", else the setting's default.
bool SettingValueBool(const ClientEntry& entry, const ClientSettingDef& def);

// The apply job's body: installs the options the entry's values select, in the order of
// the client's settings, stopping at the first failure. True when every option that had to
// be applied was applied. The caller keeps update runs of this client away meanwhile.
bool ApplyClientSettings(const ClientEntry& entry, ClientUpdater& updater);

// The client's settings from the updater's last check, as the window last saw them: the
// copy is renewed whenever no run is replacing them.
const std::vector<ClientSettingDef>& ShownClientSettings(LauncherUi& ui, const std::string& client);

// Repair button: a forced verification run once the folder is writable. False when
// nothing was started (no updater, or elevation was needed and the relaunch failed).
bool RepairClient(LauncherUi& ui, const std::string& client);
// Delete button of the uninstall confirmation: the same safe removal as halvorn-cli.
// False when elevation was needed and the relaunch failed (the confirmation stays open). A
// refused uninstall leaves its key on the client's updater.
bool UninstallFromWindow(LauncherUi& ui, const std::string& client);

// Edits of the live entry (in memory; saved when the dialog closes or a job is collected).
void PickSettingChoice(LauncherUi& ui, const std::string& client, const ClientSettingDef& def,
                       const SettingChoice& choice);
void SetToggleSetting(LauncherUi& ui, const std::string& client, const ClientSettingDef& def, bool on);
// Stores the live entry in config.json.
void SaveLiveEntry(LauncherUi& ui, const std::string& client);

// The apply button: false when elevation was needed and the relaunch failed (the notice
// then shows the updater's error text), else the job runs.
bool StartApplyJob(LauncherUi& ui, const std::string& client);
// True while the client's apply job has not finished.
bool ApplyJobRunning(LauncherUi& ui, const std::string& client);
// A finished job's result, collected once: logged, the live entry saved, the notice set
// (and the dialog's close deadline on success). Nullopt while none finished.
std::optional<bool> CollectApplyJob(LauncherUi& ui, const std::string& client);

}  // namespace hv::ui
