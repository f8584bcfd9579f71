/*
 * Draws the client settings dialog and the uninstall confirmation as ImGui modals, rebuilt each
 * frame from the live entry. The callbacks of StandardScreenExtensions open a popup by its id when
 * a card button is pressed, and drawClientDialogs then has to run each frame for the open popup to
 * appear. Clicks are passed on to the functions of client_actions; the running job, the notice and
 * the close deadline live in LauncherUi, not here. What was drawn is also written to ui.lastFrame,
 * with the rectangles of its controls.
 */
#include "ui/client_dialogs.h"

#include <algorithm>

#include <imgui.h>

#include "ui/client_actions.h"
#include "ui/language_selector.h"
#include "ui/launcher_ui.h"
#include "ui/main_screen.h"
#include "ui/screen_colours.h"
#include "ui/text.h"
#include "ui/updater_view.h"

namespace hv::ui {
namespace {

const ImVec4 kDialogBackground{0.025f, 0.075f, 0.16f, 0.78f};
const ImVec4 kDialogBorder{0.34f, 0.68f, 1.0f, 0.62f};
// The widest text line of the settings dialog: its largest width (560) less its padding.
constexpr float kDialogTextWidth = 560 - 2 * 18;
const ImVec4 kDialogHeading{0.55f, 0.8f, 1.0f, 1.0f};
const ImVec4 kSpinner{0.4f, 0.8f, 1.0f, 1.0f};
const ImVec4 kNotice{0.8f, 0.8f, 1.0f, 1.0f};
const ButtonColours kApplyButton{{0.10f, 0.38f, 0.72f, 0.96f}, {0.16f, 0.50f, 0.88f, 1.0f}, {0.07f, 0.27f, 0.58f, 1.0f}};

void PushDialogStyle() {
  // Applies to the next window begun, so it must come directly before the popup. The width stays
  // between 420 and 560 and the height grows with the content up to 560.
  ImGui::SetNextWindowSizeConstraints(ImVec2(420, 0), ImVec2(560, 560));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, kDialogBackground);
  ImGui::PushStyleColor(ImGuiCol_Border, kDialogBorder);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
}

// The counts must match the two variables and two colours pushed above. Each way out of the dialog
// calls this once, or the style would leak into the rest of the frame.
void PopDialogStyle() {
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

void DrawSelectSetting(LauncherUi& ui, const std::string& client, const ClientEntry& entry,
                       const ClientSettingDef& def) {
  const std::string current = SettingValueText(entry, def);
  // Index 0 stands when no choice has the stored value, so the preview then shows the first
  // choice. An empty list is handled separately below, where there is nothing to index.
  std::size_t selected = 0;
  for (std::size_t i = 0; i < def.choices.size(); ++i) {
    if (def.choices[i].value == current) {
      selected = i;
      break;
    }
  }
  const std::string preview = def.choices.empty() ? "" : ui.catalog().Text(def.choices[selected].label_key);
  ImGui::TextUnformatted(ui.catalog().Text(def.label_key).c_str());
  // ImGui does not display what follows "##". The setting's id and the client together keep the
  // combos of different settings and clients apart.
  const std::string id = "##" + def.id + client;
  // The list would otherwise take the dialog's see-through background.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, kOpaquePopup);
  const bool open = ImGui::BeginCombo(id.c_str(), preview.c_str());
  RecordControl(ui, "combo" + id, preview, true);
  // EndCombo may be called only when BeginCombo returned true, so the closed case pops the colour
  // and leaves here.
  if (!open) {
    ImGui::PopStyleColor();
    return;
  }
  // The list window is current here: its rectangle and the background it was given.
  const ImVec2 listMin = ImGui::GetWindowPos();
  const ImVec2 listMax(listMin.x + ImGui::GetWindowWidth(), listMin.y + ImGui::GetWindowHeight());
  ui.lastFrame.controls["list" + id] = {preview, listMin, listMax, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg), true};
  for (std::size_t i = 0; i < def.choices.size(); ++i) {
    // The index goes into the id, so two choices with the same translated label remain separate
    // items.
    ImGui::PushID(static_cast<int>(i));
    const std::string label = ui.catalog().Text(def.choices[i].label_key);
    if (ImGui::Selectable(label.c_str(), i == selected)) PickSettingChoice(ui, client, def, def.choices[i]);
    // Puts the focus on the current choice when the list opens, which also scrolls a long list to
    // it.
    if (i == selected) ImGui::SetItemDefaultFocus();
    RecordControl(ui, "choice##" + def.id + client + "#" + def.choices[i].value, label, true);
    ImGui::PopID();
  }
  ImGui::EndCombo();
  ImGui::PopStyleColor();
}

void DrawToggleSetting(LauncherUi& ui, const std::string& client, const ClientEntry& entry,
                       const ClientSettingDef& def) {
  const std::string label = ui.catalog().Text(def.label_key);
  bool on = SettingValueBool(entry, def);
  // Checkbox flips the local copy and returns true only in the frame of the click, so the entry is
  // written once per click and not in each frame.
  if (ImGui::Checkbox(label.c_str(), &on)) SetToggleSetting(ui, client, def, on);
  RecordControl(ui, "toggle##" + def.id + client, label, true);
}

void DrawSettingsList(LauncherUi& ui, const std::string& client, const ClientEntry& entry) {
  const std::vector<ClientSettingDef>& settings = ShownClientSettings(ui, client);
  if (settings.empty()) {
    ImGui::TextUnformatted(ui.catalog().Text("no_custom_settings").c_str());
    return;
  }
  // A setting of a type other than these two draws nothing, just as ApplyClientSettings installs
  // nothing for it.
  for (const ClientSettingDef& def : settings) {
    if (def.type == "select") DrawSelectSetting(ui, client, entry, def);
    if (def.type == "toggle") DrawToggleSetting(ui, client, entry, def);
  }
}

// The job's spinner while it runs, else the apply button. A busy updater may replace the
// settings and options under the job, so the button waits for it.
void DrawApplyArea(LauncherUi& ui, const std::string& client, ClientUpdater& updater) {
  if (ui.applyJobs.count(client)) {
    if (ApplyJobRunning(ui, client)) {
      ImGui::TextUnformatted(ui.catalog().Text("apply_in_progress").c_str());
      ImGui::SameLine();
      DrawSpinner("apply_spinner_" + client, 10, 2.5f, kSpinner);
      RecordControl(ui, "spinner##" + client, "", true);
      return;
    }
    // The finished job is collected here, in the drawing code, and removed from applyJobs. Control
    // then falls through, so the apply button is back in this same frame.
    CollectApplyJob(ui, client);
  }
  const bool busy = NeedsFrames(updater);
  const std::string label = Utf8Upper(ui.catalog().Text(busy ? "apply_waiting_for_update" : "apply"));
  const float width = ButtonWidth(label, 112);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  PushButtonColours(kApplyButton);
  // Disabling greys the button and blocks clicks; the test of busy before StartApplyJob keeps the
  // same rule for the call itself.
  ImGui::BeginDisabled(busy);
  const bool clicked = ImGui::Button((label + "##apply" + client).c_str(), ImVec2(width, 32));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  // Refers to the last item drawn, as RecordControl does, so both must follow the button before
  // another item is added.
  HandCursorWhenHovered();
  RecordControl(ui, "apply##" + client, label, !busy);
  if (clicked && !busy) StartApplyJob(ui, client);
}

}  // namespace

// The opening callback and the drawing code must both take the id from here. ImGui hashes the
// whole string, the translated title included, so a different text on either side would name a
// different popup.
std::string SettingsPopupId(LauncherUi& ui, const std::string& client) {
  return ui.catalog().Text("client_settings") + "##" + client;
}

std::string UninstallPopupId(LauncherUi& ui, const std::string& client) {
  return ui.catalog().Text("confirm_uninstall_title") + "##" + client;
}

void DrawClientSettingsDialog(LauncherUi& ui, const std::string& client, const ClientEntry&, ClientUpdater& updater) {
  PushDialogStyle();
  bool open = true;
  // When this returns false, EndPopup must not be called; only the style is undone.
  if (!ImGui::BeginPopupModal(SettingsPopupId(ui, client).c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The popup's own close button: the edits are kept, nothing is applied.
    if (!open) SaveLiveEntry(ui, client);
    PopDialogStyle();
    return;
  }
  ui.lastFrame.popupsOpen.push_back(SettingsPopupId(ui, client));
  auto deadline = ui.settingsCloseDeadlines.find(client);
  // The deadline was set by CollectApplyJob after a successful apply. It is erased when used, so
  // it cannot close the dialog again when that is next opened.
  if (deadline != ui.settingsCloseDeadlines.end() && deadline->second <= ui.services().steadyNow()) {
    ui.settingsCloseDeadlines.erase(deadline);
    // Closing only marks the popup. The rest of this frame is still drawn, and EndPopup is still
    // due.
    ImGui::CloseCurrentPopup();
  }
  // Read afresh from the configuration, so a choice made in an earlier frame shows at once. The
  // entry can also be gone by now, and then the popup is ended empty.
  const auto live = ui.config().FindClient(client);
  if (!live) {
    ImGui::EndPopup();
    PopDialogStyle();
    return;
  }
  // The heading and the client's title on lines of their own: together they do not fit
  // the dialog's width in every language.
  const std::string heading = ui.catalog().Text("client_settings");
  const std::string title = ClientDisplayName(ui, *live);
  ImGui::TextColored(kDialogHeading, "%s", heading.c_str());
  // Wrap positions are relative to the window: with the cursor at the left padding of 18, text
  // wraps at 18 + 524 = 542. A long title thus breaks into lines instead of pushing the dialog
  // wider.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDialogTextWidth);
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopTextWrapPos();
  // The width the two heading lines take, with the title capped where it wraps: a heading of 150
  // and a title of 600 give 524. It is only recorded in lastFrame.
  const float headingWidth = std::max(ImGui::CalcTextSize(heading.c_str()).x,
                                      std::min(ImGui::CalcTextSize(title.c_str()).x, kDialogTextWidth));
  ImGui::Separator();
  ImGui::Spacing();
  DrawSettingsList(ui, client, *live);
  ImGui::Spacing();
  DrawApplyArea(ui, client, updater);

  // Puts the close button beside whichever DrawApplyArea drew last, the spinner or the apply
  // button.
  ImGui::SameLine();
  const std::string close = Utf8Upper(ui.catalog().Text("close"));
  if (ImGui::Button((close + "##close" + client).c_str(), ImVec2(ButtonWidth(close, 100), 32))) {
    // Keeps the edits without installing them, as the popup's own close button does.
    SaveLiveEntry(ui, client);
    ImGui::CloseCurrentPopup();
  }
  HandCursorWhenHovered();
  RecordControl(ui, "close##" + client, close, true);

  // Read after DrawApplyArea, so a notice set by a job started or collected in this frame already
  // shows. A client without one gets an empty string, which draws nothing.
  const std::string notice = ui.clientNotices[client];
  if (!notice.empty()) {
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, kNotice);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDialogTextWidth);
    ImGui::TextUnformatted(notice.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  // Window position and size are those of the popup only until EndPopup, so they are recorded
  // before it.
  ui.lastFrame.settingsDialogs[client] = {ImGui::GetWindowPos(),
                                          ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                                                 ImGui::GetWindowPos().y + ImGui::GetWindowHeight()),
                                          ImGui::GetFontSize() + 2 * style.FramePadding.y, notice, headingWidth};
  ImGui::EndPopup();
  PopDialogStyle();
}

void DrawUninstallConfirmation(LauncherUi& ui, const std::string& client) {
  if (!ImGui::BeginPopupModal(UninstallPopupId(ui, client).c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ui.lastFrame.popupsOpen.push_back(UninstallPopupId(ui, client));
  ImGui::TextUnformatted(ui.catalog().Text("confirm_uninstall").c_str());
  // What goes: the client by its title, and the folder it lives in.
  if (const auto entry = ui.config().FindClient(client)) {
    ImGui::Spacing();
    ImGui::TextColored(kDialogHeading, "%s", ClientDisplayName(ui, *entry).c_str());
    ImGui::Text("%s: %s", ui.catalog().Text("path_label").c_str(), entry->install_path.c_str());
    ui.lastFrame.uninstallTarget = {ClientDisplayName(ui, *entry), entry->install_path};
  }
  ImGui::Spacing();
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  PushButtonColours(kDangerButton);
  const std::string del = Utf8Upper(ui.catalog().Text("delete"));
  // The click is kept and acted on at the end, after the style is popped and the cancel button
  // drawn, so each frame of the dialog is complete.
  const bool remove = ImGui::Button((del + "##delete" + client).c_str(), ImVec2(ButtonWidth(del, 100), 0));
  HandCursorWhenHovered();
  // The item rectangle belongs to the last item drawn, so this must precede the cancel button. The
  // colour is recorded by hand as the one pushed for this button.
  ui.lastFrame.controls["delete##" + client] = {del, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                kDangerButton.normal, true};
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  ImGui::SameLine();
  const std::string cancel = Utf8Upper(ui.catalog().Text("cancel"));
  const bool dismissed = ImGui::Button((cancel + "##cancel" + client).c_str(), ImVec2(ButtonWidth(cancel, 100), 0));
  HandCursorWhenHovered();
  RecordControl(ui, "cancel##" + client, cancel, true);
  // UninstallFromWindow runs only on a click on delete. When it returns false the popup stays
  // open, while cancel closes it without touching the client.
  if ((remove && UninstallFromWindow(ui, client)) || dismissed) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// Bundles the callbacks through which the main screen reaches these dialogs. ImGui derives popup
// ids from the current window and id stack, so onSettings and onUninstall must be called at the
// same level as drawClientDialogs, or the opened popup is not found.
ScreenExtensions StandardScreenExtensions() {
  ScreenExtensions x;
  x.onRepair = [](LauncherUi& ui, const std::string& client) { RepairClient(ui, client); };
  x.onSettings = [](LauncherUi& ui, const std::string& client) {
    ImGui::OpenPopup(SettingsPopupId(ui, client).c_str());
  };
  x.onUninstall = [](LauncherUi& ui, const std::string& client) {
    ImGui::OpenPopup(UninstallPopupId(ui, client).c_str());
  };
  x.drawClientDialogs = [](LauncherUi& ui, const std::string& client) {
    const auto entry = ui.config().FindClient(client);
    ClientUpdater* updater = ui.Updater(client);
    // Without an entry or an updater neither dialog is drawn, even if its popup was opened.
    if (!entry || !updater) return;
    DrawClientSettingsDialog(ui, client, *entry, *updater);
    DrawUninstallConfirmation(ui, client);
  };
  x.drawLanguageSelector = [](LauncherUi& ui) { DrawLanguageSelector(ui); };
  return x;
}

}  // namespace hv::ui
