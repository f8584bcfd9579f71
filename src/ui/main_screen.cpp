/*
 * Draws the whole launcher screen anew each frame from the LauncherUi state: DrawMainScreen clears
 * the frame record, opens one window over the full display, and puts two client cards in columns
 * above a footer placed by distances from the bottom edge. Each card goes through DrawClientCard,
 * which takes a single updater snapshot and hands it to the progress and button code. Clicks are
 * acted on where the widget is drawn, mostly through OnMainButtonClick, OpenLink or the screen
 * extensions. The helpers write what they drew into ui.lastFrame, and since they read ImGui's last
 * item, they must run before another item is submitted.
 */
#include "ui/main_screen.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>

#include "halvorn/build_config.h"
#include "ui/client_actions.h"
#include "ui/launcher_ui.h"
#include "ui/main_button.h"
#include "ui/screen_colours.h"
#include "ui/text.h"
#include "ui/updater_view.h"
#include "update/transfer/run_progress.h"

namespace hv::ui {
namespace {

// Contents of these children sit at fixed positions, so neither a scrollbar nor the mouse wheel
// may shift them.
constexpr ImGuiWindowFlags kFixedChild = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
// The modern client switch's height; the right column leaves the same space, so that both
// cards start at one height.
constexpr float kSwitchHeight = 28;
constexpr float kSocialIconSize = 24;
constexpr float kSocialIconGap = 8;
constexpr const char* kInactiveSocialTooltip = "Set the URL in settings.bin and make sure the PNG exists in assets";
constexpr const char* kSocialLinks[] = {"website", "discord", "twitch", "facebook", "tiktok", "youtube", "instagram"};

// The text goes through "%s" because titles and translations may contain percent signs, which
// ImGui would otherwise read as format codes.
void Tooltip(LauncherUi& ui, const std::string& text) {
  ImGui::SetTooltip("%s", text.c_str());
  ui.lastFrame.hoveredTooltip = text;
}

// Reads the rectangle of the item submitted last, so it has to follow its widget directly; popping
// styles in between is harmless, another widget is not.
FrameRecord::Button LastItem(const std::string& label, const ImVec4& colour, bool enabled) {
  return {label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), colour, enabled};
}

// A bordered child with a coloured background and one line of text at (10, 6).
void TextBadge(const std::string& id, const ImVec2& size, const ImVec4& background, float rounding,
               const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, background);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
  ImGui::BeginChild(id.c_str(), size, true, kFixedChild);
  ImGui::SetCursorPos(ImVec2(10, 6));
  ImGui::TextUnformatted(text.c_str());
  // EndChild makes the child itself the parent's last item, which is what lets DrawTitleRow ask
  // whether the badge is hovered.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// Changes ASCII letters only, by the distance of 32 between the cases: "youtube" becomes
// "Youtube". Other bytes pass through unchanged.
std::string Capitalised(std::string name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    name[i] = static_cast<char>(i == 0 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : (c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return name;
}

void DrawTitleRow(LauncherUi& ui, const std::string& client, const ClientEntry& entry) {
  // Leaves room for the three maintenance buttons on the same row: each is a 20 pixel icon with 4
  // of padding on both sides, so 3 * 28 = 84, plus two gaps and a margin of 12. DrawMaintenanceRow
  // places its buttons with the same sum, so the two must change together.
  const float available = ImGui::GetContentRegionAvail().x - (2 * ImGui::GetStyle().ItemSpacing.x + 84) - 12;
  if (available <= 0) {
    // The placeholder keeps the row's height, so the SameLine in DrawMaintenanceRow still has a
    // row to continue.
    ImGui::Dummy(ImVec2(0, 30));
    return;
  }
  const std::string title = ClientDisplayName(ui, entry);
  TextBadge("ClientTitleBadge##" + client, ImVec2(std::max(available, 1.0f), 30), kCardAccent, 7, title);
  // The text starts 10 pixels in and the same is kept free on the right, so a badge of 288 shows
  // titles up to 268 whole; only a longer one needs the tooltip.
  if (ImGui::CalcTextSize(title.c_str()).x > available - 20 && ImGui::IsItemHovered()) Tooltip(ui, title);
}

void DrawPathRow(LauncherUi& ui, const std::string& client, const ClientEntry& entry) {
  ImGui::TextUnformatted(ui.catalog().Text("path_label").c_str());
  // ImGui wants a writable buffer even for a read-only field. The zeroed array and the copy limit
  // of one byte less keep it terminated; a path over 511 bytes is cut here for display only, the
  // configuration keeps it whole.
  char path[512] = {};
  std::strncpy(path, entry.install_path.c_str(), sizeof path - 1);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kCardAccent);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, kCardAccentHovered);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, kCardAccentActive);
  // 34 of the 44 pixels are the browse button's width, the other 10 are for the gap before it.
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 44);
  ImGui::InputText(("##Path" + client).c_str(), path, sizeof path, ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleColor(3);
  ImGui::SameLine();
  PushButtonColours(kCardAccentButton);
  // Read once for the whole row, so that the disabled state, the recorded state and the click test
  // agree even if the picker's answer is taken further down.
  const bool picking = ui.folderPicks.count(client) > 0;
  ImGui::BeginDisabled(picking);
  const bool browse = ImGui::Button(("...##Browse" + client).c_str(), ImVec2(34, 0));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  HandCursorWhenHovered();
  RecordControl(ui, "browse##" + client, "...", !picking);
  // An installed client keeps its folder; moving it is a separate action.
  if (browse && !picking && entry.install_state == kInstallStateNotInstalled) ui.StartFolderPick(client);
  // Asked every frame, not just after a click, because the picker answers from its own thread.
  // Taking the answer forgets the pick, so each one is handled once.
  if (const auto folder = ui.TakeFolderPick(client)) {
    // A run may have installed the client while the picker was open.
    const auto now = ui.config().FindClient(client);
    // An empty folder means the picker was cancelled, and the stored path then stays as it is.
    if (!folder->empty() && now && now->install_state == kInstallStateNotInstalled) {
      ui.config().SetInstallPath(client, *folder);
    }
  }
}

// The transfer figures under the bar, from the first full second of data on.
void DrawTransferFigures(LauncherUi& ui, const std::string& client, const UpdaterSnapshot& s) {
  // Any other state forgets the start time, so that the next download waits its own full second
  // before showing figures.
  const bool receiving = s.status == UpdaterStatus::DOWNLOADING && !s.applyingOptions && s.overallProgress > 0;
  if (!receiving) {
    ui.transferSince.erase(client);
    return;
  }
  const auto now = ui.services().steadyNow();
  // try_emplace stores the time on the first frame only and afterwards returns the stored one:
  // data first seen at 10.0 s gives figures from 11.0 s on.
  const auto since = ui.transferSince.try_emplace(client, now).first->second;
  if (now - since < std::chrono::seconds(1)) return;
  // The snapshot carries a fraction, not a byte count, so the bytes are computed back; adding 0.5
  // before the cast rounds to the nearest: 0.5 of 1001 bytes is 500.5, shown as 501.
  const auto done = static_cast<std::int64_t>(s.overallProgress * static_cast<double>(s.totalBytes) + 0.5);
  const std::string figures = TransferFigures(done, s.totalBytes, s.bytesPerSecond, s.secondsLeft);
  ImGui::TextUnformatted(figures.c_str());
  ui.lastFrame.transferFigures[client] = figures;
}

void DrawProgress(LauncherUi& ui, const std::string& client, const UpdaterSnapshot& s) {
  const std::string line = ProgressLine(s, ui.catalog());
  if (line.empty()) {
    // This path never reaches DrawTransferFigures, so the download's start time has to be dropped
    // here as well.
    ui.transferSince.erase(client);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 25);
    return;
  }
  ImGui::TextUnformatted(line.c_str());
  ui.lastFrame.progressLines[client] = line;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kProgressTrack);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, kCardAccentHovered);
  ImGui::PushStyleColor(ImGuiCol_Border, kCardAccentActive);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  // A width of -FLT_MIN stretches the bar to the right edge of the card.
  ImGui::ProgressBar(static_cast<float>(s.overallProgress), ImVec2(-FLT_MIN, 25), "");
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f%%", s.overallProgress * 100.0);
  // The percentage is centred over the bar's own rectangle: a bar from 100 to 400 with a text 40
  // wide puts it at 230. It is drawn through the draw list, so it takes no space in the layout and
  // the bar stays the last item.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 text = ImGui::CalcTextSize(percent);
  ImGui::GetWindowDrawList()->AddText(ImVec2((min.x + max.x - text.x) * 0.5f, (min.y + max.y - text.y) * 0.5f),
                                      IM_COL32_WHITE, percent);
  DrawTransferFigures(ui, client, s);
}

void DrawMainButton(LauncherUi& ui, const std::string& client, const ClientEntry& entry, const UpdaterSnapshot& s) {
  // Pins the button near the card's bottom whatever the rows above take up: in a card 382 high it
  // sits at 324. In a lower card it never goes above 240.
  ImGui::SetCursorPosY(std::max(ImGui::GetWindowHeight() - 58, 240.0f));
  const MainButtonModel model = MainButtonFor(entry.install_state, s, ui.catalog());
  // The cooldown holds back only the not-busy button. A click that starts a run sets the cooldown
  // too, and the stop button that replaces it must work at once. While an apply job unpacks,
  // neither may be used.
  const bool enabled =
      model.enabled && (model.busy || !MainButtonCoolingDown(ui, client)) && !ApplyJobRunning(ui, client);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  PushButtonColours(model.colours);
  ImGui::BeginDisabled(!enabled);
  // ImGui derives the button's identity from the whole string, label included. If the label
  // changes while the mouse is held down, the release no longer counts as a click on the new
  // action.
  const bool clicked =
      ImGui::Button((model.label + "##" + client).c_str(), ImVec2(ButtonWidth(model.label, model.size.x), model.size.y));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar();
  HandCursorWhenHovered();
  ui.lastFrame.mainButtons[client] = LastItem(model.label, model.colours.normal, enabled);
  // The click handler takes a fresh snapshot of its own, since the run may have moved on since
  // this frame's was read. The effect shows from the next frame.
  if (clicked) OnMainButtonClick(ui, client);
}

void DrawSocialRow(LauncherUi& ui) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Centred by the width drawn: each image button adds the frame padding on both sides.
  constexpr int kCount = static_cast<int>(std::size(kSocialLinks));
  const float button = kSocialIconSize + 2 * ImGui::GetStyle().FramePadding.x;
  // With a frame padding of 4, seven buttons of 32 and six gaps of 8 make 272, so on a display
  // 1000 wide the row starts at 364. The floor below keeps the icons on whole pixels.
  const float row = kCount * button + (kCount - 1) * kSocialIconGap;
  ImGui::SetCursorPos(ImVec2(std::floor((display.x - row) * 0.5f), display.y - 68));
  bool first = true;
  for (const char* name : kSocialLinks) {
    if (!first) ImGui::SameLine(0, kSocialIconGap);
    first = false;
    const std::string url = ui.config().SocialUrl(name);
    auto icon = ui.socialIcons.find(name);
    const ImTextureID texture = icon != ui.socialIcons.end() ? icon->second : nullptr;
    // Both the URL and the picture are needed; lacking either, the link is drawn disabled and its
    // tooltip tells how to set it up.
    const bool active = !url.empty() && texture;
    // Subtracting 32 upper-cases the first letter, which holds only because every name in
    // kSocialLinks starts with a lower-case ASCII letter.
    const std::string letter(1, static_cast<char>(name[0] - 32));
    const bool clicked = IconButton(name, texture, letter.c_str(), ImVec2(kSocialIconSize, kSocialIconSize), active);
    const std::string tooltip = active ? Capitalised(name) : kInactiveSocialTooltip;
    ui.lastFrame.social.push_back({name, active, tooltip, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    // Disabled items normally report no hover, yet the inactive links are the ones whose tooltip
    // has something to explain.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      if (active) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      Tooltip(ui, tooltip);
    }
    if (clicked) OpenLink(ui, url);
  }
}

void DrawVersion() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const std::string version = std::string("v") + LAUNCHER_VERSION;
  // Measured first so that the text ends 22 pixels from the right edge however long the version
  // is.
  ImGui::SetCursorPos(ImVec2(display.x - ImGui::CalcTextSize(version.c_str()).x - 22, display.y - 34));
  ImGui::TextUnformatted(version.c_str());
}

// The link the system would not open, in a read-only field above the footer.
void DrawUnopenedLink(LauncherUi& ui) {
  if (ui.unopenedLink.empty()) return;
  // OpenLink sets the deadline; the first frame at or past it removes the notice.
  if (ui.services().steadyNow() >= ui.unopenedLinkUntil) {
    ui.unopenedLink.clear();
    return;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The notice is 34 high and so ends 122 above the bottom, 4 pixels clear of the account panel
  // that starts at 118.
  ImGui::SetCursorPos(ImVec2(20, display.y - 156));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kOpaquePopup);
  ImGui::BeginChild("UnopenedLink", ImVec2(display.x - 40, 34), true, kFixedChild);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(ui.catalog().Text("link_open_failed").c_str());
  ImGui::SameLine();
  // Sized to the link, so unlike the path field it never cuts the text the player is meant to
  // copy. The terminating zero has to be added, as the string's range does not include it.
  std::vector<char> buffer(ui.unopenedLink.begin(), ui.unopenedLink.end());
  buffer.push_back('\0');
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##UnopenedLinkUrl", buffer.data(), buffer.size(), ImGuiInputTextFlags_ReadOnly);
  // Must come before EndChild, after which the last item would be the surrounding child and not
  // the field.
  RecordControl(ui, "unopened_link", ui.unopenedLink, true);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ui.lastFrame.unopenedLinkShown = ui.unopenedLink;
}

void DrawCardChild(LauncherUi& ui, const char* id, const std::string& client) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kCardBackground);
  ImGui::PushStyleColor(ImGuiCol_Border, kCardBorder);
  // Unlike the fixed children, a card may still be scrolled with the wheel, so content pushed down
  // by a long error text stays reachable.
  ImGui::BeginChild(id, ImVec2(0, 382), true, ImGuiWindowFlags_NoScrollbar);
  DrawClientCard(ui, client);
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
}

}  // namespace

std::string ProgressLine(const UpdaterSnapshot& s, const LanguageCatalog& catalog) {
  const bool running = s.status == UpdaterStatus::DOWNLOADING || s.status == UpdaterStatus::VERIFYING ||
                       s.status == UpdaterStatus::CHECKING_FILES;
  // Without a run there is no line, and DrawProgress takes that as the sign to draw no bar either.
  if (!running) return "";
  // The downloads are done; the last file's name would be stale.
  if (s.applyingOptions) return catalog.Text("applying_options");
  std::string file;
  if (s.status == UpdaterStatus::DOWNLOADING) file = s.currentFile;
  if (s.status == UpdaterStatus::VERIFYING) file = catalog.Text("verifying_local_files");
  // A check may not have named a file yet; the general text stands in until it does.
  if (s.status == UpdaterStatus::CHECKING_FILES) file = s.currentFile.empty() ? catalog.Text("checking_files") : s.currentFile;
  return catalog.Text("file_label") + ": " + file;
}

void OpenLink(LauncherUi& ui, const std::string& url) {
  // A link that opens leaves an earlier notice standing until its own deadline; a further failure
  // replaces the link and restarts the eight seconds.
  if (ui.services().openUrl(url)) return;
  ui.unopenedLink = url;
  ui.unopenedLinkUntil = ui.services().steadyNow() + std::chrono::seconds(8);
}

float ButtonWidth(const std::string& label, float minimum) {
  // The text up to "##" is what the button shows.
  const std::string shown = label.substr(0, label.find("##"));
  // Widens the button for long translations: a text of 120.3 with a padding of 8 needs 136.3,
  // rounded up to 137, which beats a minimum of 100. A label without "##" is measured whole.
  return std::max(minimum, std::ceil(ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x));
}

void HandCursorWhenHovered() {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Pushes three colours, so every caller owes a PopStyleColor(3) once its button is drawn.
void PushButtonColours(const ButtonColours& c) {
  ImGui::PushStyleColor(ImGuiCol_Button, c.normal);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c.hovered);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, c.active);
}

// The colour recorded is the style's button colour at the moment of the call, so colours pushed
// for a button count only while they are still pushed. A second call with the same key in one
// frame replaces the first.
void RecordControl(LauncherUi& ui, const std::string& key, const std::string& label, bool enabled) {
  ui.lastFrame.controls[key] = LastItem(label, ImGui::GetStyle().Colors[ImGuiCol_Button], enabled);
}

std::string ClientDisplayName(LauncherUi& ui, const ClientEntry& entry) {
  // Only these ids have a catalog key; a client with another id goes by the name in its
  // configuration entry.
  const char* key = entry.id == "classic"     ? "client_name_classic"
                    : entry.id == "salvation" ? "client_name_modern2"
                    : entry.id == "interlude" ? "client_name_interlude"
                                              : nullptr;
  return key ? TextOrLiteral(ui.catalog(), key, entry.display_name) : entry.display_name;
}

std::string AccountUrlFor(const LauncherConfig& config) {
  // The Spanish address is used only when the language is Spanish and the address is set;
  // otherwise the general one applies, which may itself be empty.
  const std::string spanish = config.AccountUrlEs();
  if (config.Language() == "es" && !spanish.empty()) return spanish;
  return config.AccountUrl();
}

bool IconButton(const std::string& id, ImTextureID texture, const char* letter, const ImVec2& size, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  // This form of ImageButton takes no id of its own, so the pushed one keeps buttons with the same
  // picture or letter apart.
  ImGui::PushID(id.c_str());
  bool clicked = false;
  if (texture) {
    clicked = ImGui::ImageButton(texture, size, ImVec2(0, 0), ImVec2(1, 1), -1, ImVec4(0, 0, 0, 0), kWhite);
  } else {
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // ImageButton adds the frame padding around its picture, so the letter button adds it by hand
    // and the row keeps its layout when a texture is missing: 20 with a padding of 4 gives 28
    // either way.
    clicked = ImGui::Button(letter, ImVec2(size.x + 2 * padding.x, size.y + 2 * padding.y));
  }
  ImGui::PopID();
  ImGui::EndDisabled();
  return clicked && enabled;
}

void DrawSpinner(const std::string& id, float radius, float thickness, const ImVec4& colour) {
  ImGui::PushID(id.c_str());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 centre(pos.x + radius, pos.y + radius);
  // The angle comes from ImGui's clock, at 6 radians a second or roughly one turn each second, so
  // the speed does not depend on the frame rate.
  const float turn = 6.0f * static_cast<float>(ImGui::GetTime());
  ImVec2 points[31];
  for (int i = 0; i <= 30; ++i) {
    // The 31 points join into 30 segments over 4.712389 radians, three quarters of a circle; the
    // open quarter is what makes the turning visible.
    const float angle = (static_cast<float>(i) / 30.0f) * 4.712389f + turn;
    points[i] = ImVec2(centre.x + std::cos(angle) * radius, centre.y + std::sin(angle) * radius);
  }
  ImGui::GetWindowDrawList()->AddPolyline(points, 31, ImGui::GetColorU32(colour), ImDrawFlags_None, thickness);
  // Drawing through the draw list reserves no space, so this placeholder keeps the next item from
  // landing on the spinner.
  ImGui::Dummy(ImVec2(2 * radius, 2 * radius));
  ImGui::PopID();
}

void DrawMaintenanceRow(LauncherUi& ui, const std::string& client, const ClientEntry& entry, ClientUpdater&) {
  // Continues the row DrawTitleRow left open, so it must be called right after it. With a card 480
  // wide and a spacing of 8 the buttons start at 368 and take 100, ending 12 before the edge.
  const float x = ImGui::GetWindowWidth() - (2 * ImGui::GetStyle().ItemSpacing.x + 84) - 12;
  ImGui::SameLine(std::max(x, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
  PushButtonColours(kIconButton);
  const bool installed = entry.install_state != kInstallStateNotInstalled;
  // A running apply job unpacks into the install folder: nothing else may write there.
  const bool writable = installed && !ApplyJobRunning(ui, client);
  struct Action {
    const char* name;
    const char* letter;
    // A reference avoids copying the function each frame; the array lives only for this call,
    // while the functions belong to ui.extensions.
    const std::function<void(LauncherUi&, const std::string&)>& run;
    bool enabled;
  };
  // Repair and uninstall change the install folder and so wait for a running apply job; settings
  // needs only an installed client.
  const Action actions[] = {{"repair", "R", ui.extensions.onRepair, writable},
                            {"settings", "S", ui.extensions.onSettings, installed},
                            {"uninstall", "U", ui.extensions.onUninstall, writable}};
  bool first = true;
  for (const Action& a : actions) {
    if (!first) ImGui::SameLine();
    first = false;
    const std::string id = std::string(a.name) + "##" + client;
    // The lookup adds a null entry for an icon that was never loaded, and IconButton then falls
    // back to the letter.
    const bool clicked = IconButton(id, ui.actionIcons[a.name], a.letter, ImVec2(20, 20), a.enabled);
    RecordControl(ui, id, ui.actionIcons[a.name] ? "" : a.letter, a.enabled);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      Tooltip(ui, ui.catalog().Text(a.name));
    }
    // An extension without a handler leaves its function empty, and calling that would throw.
    if (clicked && a.run) a.run(ui, client);
  }
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
}

void DrawClientCard(LauncherUi& ui, const std::string& client) {
  const auto entry = ui.config().FindClient(client);
  ClientUpdater* updater = ui.Updater(client);
  // A client without a configuration entry or an updater leaves its card blank.
  if (!entry || !updater) return;
  // One read of the updater per frame: the badge, the error line and the button agree.
  const UpdaterSnapshot s = TakeSnapshot(*updater, ui.catalog(), entry->install_state);

  DrawTitleRow(ui, client, *entry);
  DrawMaintenanceRow(ui, client, *entry, *updater);
  // Called every frame and not just after a click, because ImGui keeps a dialog open only while it
  // is submitted again each frame.
  if (ui.extensions.drawClientDialogs) ui.extensions.drawClientDialogs(ui, client);
  ImGui::Separator();
  DrawPathRow(ui, client, *entry);

  const std::string status = ui.catalog().Text("status_label") + ": " + s.statusText;
  TextBadge("StatusBadge##" + client, ImVec2(ImGui::CalcTextSize(status.c_str()).x + 20, 30), kCardAccent, 7, status);
  ui.lastFrame.statusBadges[client] = status;
  if (!s.errorText.empty()) ui.lastFrame.errorLines[client] = s.errorText;
  if (!s.errorText.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, kErrorText);
    // Zero wraps at the card's right edge. A longer error moves the progress bar down but not the
    // main button, which has its own fixed position.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(s.errorText.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  DrawProgress(ui, client, s);
  DrawMainButton(ui, client, *entry, s);
}

void DrawModernClientSwitch(LauncherUi& ui) {
  const std::pair<const char*, const char*> choices[] = {{"modern_current", "classic"}, {"modern2", "salvation"}};
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
  bool first = true;
  for (const auto& [key, client] : choices) {
    if (!first) ImGui::SameLine(0, 10);
    first = false;
    const std::string text = ui.catalog().Text(key);
    // Kept in a variable so that the push and the pop of the colours always match; the click
    // further down changes the selection only after the pop.
    const bool selected = ui.selectedModernClient == client;
    if (selected) PushButtonColours(kSelectedSwitch);
    const bool clicked = ImGui::Button(text.c_str(), ImVec2(ImGui::CalcTextSize(text.c_str()).x + 24, kSwitchHeight));
    if (selected) ImGui::PopStyleColor(3);
    HandCursorWhenHovered();
    ui.lastFrame.modernSwitch[client] =
        LastItem(text, selected ? kSelectedSwitch.normal : ImGui::GetStyle().Colors[ImGuiCol_Button], true);
    if (clicked) {
      // The card is drawn after this switch, so it shows the newly chosen client in the same
      // frame.
      ui.selectedModernClient = client;
      ui.config().SelectModernClient(client);
    }
  }
  ImGui::PopStyleVar();
}

void DrawAccountNotice(LauncherUi& ui) {
  const std::string prefix = ui.catalog().Text("account_notice_prefix");
  const std::string url = AccountUrlFor(ui.config());
  const float prefixWidth = ImGui::CalcTextSize(prefix.c_str()).x;
  const ImVec2 urlSize = url.empty() ? ImVec2(0, 0) : ImGui::CalcTextSize(url.c_str());
  const float linkWidth = url.empty() ? 0.0f : 6 + urlSize.x;
  // Centres the prefix and link as one line: with 960 available, a prefix of 200 and a link of 150
  // plus its gap of 6 start at 302. The minimum of 10 keeps a line that is too wide from starting
  // outside the panel.
  const float x = std::max((ImGui::GetContentRegionAvail().x - prefixWidth - linkWidth) * 0.5f, 10.0f);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, kAccountPanel);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
  ImGui::BeginChild("AccountNoticePanel", ImVec2(0, 38), true, kFixedChild);
  ImGui::SetCursorPos(ImVec2(x, 9));
  ImGui::TextColored(kErrorText, "%s", prefix.c_str());
  ui.lastFrame.accountUrl = url;
  // The check also protects the invisible button, since ImGui does not accept one of zero size.
  if (!url.empty()) {
    ImGui::SameLine(0, 6);
    // Saved before the button, which moves the cursor on; the text and its underline are then
    // drawn over the clickable area at this position.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("AccountNoticeLink", urlSize);
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ui.lastFrame.accountLinkMin = ImGui::GetItemRectMin();
    ui.lastFrame.accountLinkMax = ImGui::GetItemRectMax();
    const ImU32 colour = ImGui::GetColorU32(hovered ? kAccountLinkHovered : kErrorText);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(pos, colour, url.c_str());
    draw->AddLine(ImVec2(pos.x, pos.y + urlSize.y), ImVec2(pos.x + urlSize.x, pos.y + urlSize.y), colour, 1.0f);
    if (clicked) OpenLink(ui, url);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void DrawMainScreen(LauncherUi& ui) {
  // Has to come before any drawing: the helpers only add to the record, so the social links would
  // pile up and the controls of closed dialogs would linger.
  ui.lastFrame = {};
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::Begin("Launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  const float W = ImGui::GetWindowWidth();
  const float H = ImGui::GetWindowHeight();
  // Drawn before all widgets because a draw list paints in order; later the picture would cover
  // them.
  if (ui.backgroundTexture) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 max(min.x + W, min.y + H);
    draw->AddImage(ui.backgroundTexture, min, max);
    draw->AddRectFilled(min, max, kBackgroundOverlay);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, kWhite);

  const char* title = "Halvorn Launcher";
  TextBadge("LauncherTitleBadge", ImVec2(ImGui::CalcTextSize(title).x + 20, 30), kTitleBadge, 4, title);
  if (ui.extensions.drawLanguageSelector) ui.extensions.drawLanguageSelector(ui);

  ImGui::SetCursorPosY(52);
  // Both columns share what is left after 40 pixels for the edges and the gap: a window 1000 wide
  // gives 480 each.
  const float column = (W - 40) * 0.5f;
  // The height holds the switch and the card, 28 + 382 = 410, and leaves 10 for the spacing
  // between them.
  ImGui::BeginChild("ModernClientColumn", ImVec2(column, 420), false, kFixedChild);
  DrawModernClientSwitch(ui);
  DrawCardChild(ui, "ModernClientCard", ui.selectedModernClient);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("OriginalClientColumn", ImVec2(column, 420), false, kFixedChild);
  ImGui::Dummy(ImVec2(0, kSwitchHeight));
  DrawCardChild(ui, "OriginalClientCard", "interlude");
  ImGui::EndChild();

  // From here on every part sets its own position from the bottom edge, so the height of the cards
  // has no influence on the footer.
  ImGui::SetCursorPos(ImVec2(20, H - 118));
  ImGui::BeginChild("FooterAccountNoticeContainer", ImVec2(W - 40, 38), false, kFixedChild);
  DrawAccountNotice(ui);
  ImGui::EndChild();

  DrawSocialRow(ui);
  DrawUnopenedLink(ui);
  DrawVersion();
  ImGui::PopStyleColor();
  ImGui::End();
}

}  // namespace hv::ui
