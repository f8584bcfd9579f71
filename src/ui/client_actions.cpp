/*
 * Turns the card's and the settings dialog's clicks into work on the configuration and the
 * client's updater. Edits change the live entry; StartApplyJob copies that entry and runs
 * ApplyClientSettings on another thread, which maps the stored values to option archives and
 * installs them. The window polls with ApplyJobRunning and lets CollectApplyJob take the result,
 * save the entry and set the notice. Repair, uninstall and apply go through EnsureWriteAccess
 * first and do nothing to the install when it returns false.
 */
#include "ui/client_actions.h"

#include <chrono>
#include <future>

#include "log/log.h"
#include "ui/launcher_ui.h"
#include "ui/main_button.h"
#include "ui/updater_view.h"
#include "update/archives/client_options.h"
#include "update/client_uninstall.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kCloseAfterSuccess = 1s;

// The result points into entry and is valid only while that entry lives unchanged. Null means that
// no value is stored, or that custom_settings is not an object.
const nlohmann::json* StoredValue(const ClientEntry& entry, const std::string& id) {
  if (!entry.custom_settings.is_object()) return nullptr;
  const auto it = entry.custom_settings.find(id);
  return it == entry.custom_settings.end() ? nullptr : &*it;
}

bool ApplyOptionIfPresent(ClientUpdater& updater, const UpdatePlan& plan, const std::string& name) {
  // A manifest without the option counts as success, so one missing archive does not keep the
  // remaining settings from being applied.
  if (!plan.options.count(name)) {
    LogLine("[INFO] option not present in manifest, skipping: " + name);
    return true;
  }
  return ApplyOptionArchive(plan, updater, name);
}

// The updater's error text, or the generic failure text when it has none.
std::string FailureNotice(LauncherUi& ui, ClientUpdater* updater) {
  const std::string text = updater ? updater->ErrorText() : std::string();
  return text.empty() ? ui.catalog().Text("apply_failed") : text;
}

}  // namespace

std::string SettingValueText(const ClientEntry& entry, const ClientSettingDef& def) {
  const nlohmann::json* stored = StoredValue(entry, def.id);
  // A value of another JSON type, a number for instance, is treated like a missing one.
  if (stored && stored->is_string()) return stored->get<std::string>();
  if (stored && stored->is_boolean()) return stored->get<bool>() ? "true" : "false";
  return def.default_value;
}

bool SettingValueBool(const ClientEntry& entry, const ClientSettingDef& def) {
  const nlohmann::json* stored = StoredValue(entry, def.id);
  if (stored && stored->is_boolean()) return stored->get<bool>();
  if (stored && stored->is_string()) return stored->get<std::string>() == "true";
  return def.default_bool;
}

bool ApplyClientSettings(const ClientEntry& entry, ClientUpdater& updater) {
  const auto settings = ClientSettingsCopy(updater);
  // No copy means there are no settings to go by at the moment, which counts as failure and not as
  // an empty list.
  if (!settings) return false;
  // The options of the last check, unpacked into the folder the entry names now.
  UpdatePlan plan = PlanCopy(updater);
  plan.installPath = entry.install_path;
  bool result = true;
  for (const ClientSettingDef& def : *settings) {
    if (!result) break;
    // A select installs the option of the first choice whose value matches, and nothing when none
    // does. A toggle installs one of its two options: with enabled_option "hd" and an empty
    // disabled_option, on installs "hd" and off installs nothing.
    if (def.type == "select") {
      const std::string current = SettingValueText(entry, def);
      for (const SettingChoice& choice : def.choices) {
        if (choice.value != current) continue;
        result = ApplyOptionIfPresent(updater, plan, choice.option);
        break;
      }
    } else if (def.type == "toggle") {
      const std::string& option = SettingValueBool(entry, def) ? def.enabled_option : def.disabled_option;
      if (!option.empty()) result = ApplyOptionIfPresent(updater, plan, option);
    }
  }
  return result;
}

// When no copy can be had, the list from an earlier frame stays, so the dialog does not go blank
// during a run. A client not seen before gets an empty list.
const std::vector<ClientSettingDef>& ShownClientSettings(LauncherUi& ui, const std::string& client) {
  std::vector<ClientSettingDef>& shown = ui.clientSettingsShown[client];
  if (ClientUpdater* updater = ui.Updater(client)) {
    if (auto copy = ClientSettingsCopy(*updater)) shown = std::move(*copy);
  }
  return shown;
}

bool RepairClient(LauncherUi& ui, const std::string& client) {
  ClientUpdater* updater = ui.Updater(client);
  const auto entry = ui.config().FindClient(client);
  if (!updater || !entry) return false;
  if (!EnsureWriteAccess(ui, client, &*entry, "repair", updater)) return false;
  LogLine("[INFO] repair requested client=" + client);
  updater->StartRepair();
  // Set after the run is queued, so a refused write access leaves the previous notice alone.
  ui.clientNotices[client] = ui.catalog().Text("repair_queued");
  return true;
}

bool UninstallFromWindow(LauncherUi& ui, const std::string& client) {
  const auto entry = ui.config().FindClient(client);
  ClientUpdater* updater = ui.Updater(client);
  if (!EnsureWriteAccess(ui, client, entry ? &*entry : nullptr, "uninstall", updater)) return false;
  // A refused uninstall removed nothing and left the entry as it was: the card keeps
  // showing the installed client, with the reason as its error.
  const std::string key = UninstallErrorKey(UninstallClient(ui.config(), client));
  if (!updater) return true;
  if (!key.empty()) {
    updater->SetErrorKey(key);
  } else if (!NeedsFrames(*updater)) {
    // The last run's READY or error belonged to the install that is gone.
    updater->ResetToIdle();
  }
  return true;
}

void PickSettingChoice(LauncherUi& ui, const std::string& client, const ClientSettingDef& def,
                       const SettingChoice& choice) {
  ui.config().ModifyClient(
      client,
      [&](ClientEntry& e) {
        e.custom_settings[def.id] = choice.value;
        // An explicit choice ends following: the false stored under the setting's id records that
        // the user picked this value.
        if (def.follow_launcher) {
          if (!e.custom_settings_follow_launcher.is_object()) e.custom_settings_follow_launcher = nlohmann::json::object();
          e.custom_settings_follow_launcher[def.id] = false;
        }
      },
      false);
}

void SetToggleSetting(LauncherUi& ui, const std::string& client, const ClientSettingDef& def, bool on) {
  ui.config().ModifyClient(client, [&](ClientEntry& e) { e.custom_settings[def.id] = on; }, false);
}

void SaveLiveEntry(LauncherUi& ui, const std::string& client) {
  if (const auto entry = ui.config().FindClient(client)) ui.config().UpdateClient(client, *entry);
}

// The job works on a copy of the entry, so choices made while it runs wait for the next apply. The
// updater is captured as a plain pointer and must outlive the job.
bool StartApplyJob(LauncherUi& ui, const std::string& client) {
  ClientUpdater* updater = ui.Updater(client);
  const auto entry = ui.config().FindClient(client);
  if (!updater || !entry) return false;
  if (!EnsureWriteAccess(ui, client, &*entry, "apply_settings", updater)) {
    ui.clientNotices[client] = FailureNotice(ui, updater);
    return false;
  }
  // Clears an earlier error first, so that FailureNotice does not show it for this job.
  updater->ClearErrorKey();
  ui.clientNotices[client] = ui.catalog().Text("apply_in_progress");
  // The async policy is needed: a deferred future does not become ready by polling, and
  // ApplyJobRunning would stay true for good.
  ui.applyJobs[client] = std::async(std::launch::async, [copy = *entry, updater] {
    return ApplyClientSettings(copy, *updater);
  });
  return true;
}

bool ApplyJobRunning(LauncherUi& ui, const std::string& client) {
  auto it = ui.applyJobs.find(client);
  // A wait of zero seconds only asks for the state, so the drawing thread does not block.
  return it != ui.applyJobs.end() && it->second.valid() && it->second.wait_for(0s) != std::future_status::ready;
}

std::optional<bool> CollectApplyJob(LauncherUi& ui, const std::string& client) {
  auto it = ui.applyJobs.find(client);
  if (it == ui.applyJobs.end() || ApplyJobRunning(ui, client)) return std::nullopt;
  // get may be called once per future, so the entry is erased right after it; the next call finds
  // no job and returns nullopt.
  const bool ok = it->second.valid() && it->second.get();
  ui.applyJobs.erase(it);
  LogLine("[INFO] apply settings client=" + client + " success=" + (ok ? "true" : "false"));
  SaveLiveEntry(ui, client);
  if (ok) {
    ui.clientNotices[client] = ui.catalog().Text("apply_success");
    // The dialog compares this with the same clock: a job collected at 100 s closes it in the
    // first frame at or after 101 s.
    ui.settingsCloseDeadlines[client] = ui.services().steadyNow() + kCloseAfterSuccess;
  } else {
    ui.clientNotices[client] = FailureNotice(ui, ui.Updater(client));
  }
  return ok;
}

}  // namespace hv::ui
