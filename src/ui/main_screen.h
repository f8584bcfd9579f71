#pragma once
// The launcher's one screen: two client cards (the modern column switches between classic
// and salvation, the original column holds interlude), the account footer, the social
// links and the version. All of it is redrawn every frame from the configuration, the
// catalog and one snapshot per updater.

#include <string>

#include <imgui.h>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "ui/screen_colours.h"
#include "update/client_updater.h"

namespace hv::ui {

class LauncherUi;
struct UpdaterSnapshot;

void DrawMainScreen(LauncherUi& ui);
void DrawClientCard(LauncherUi& ui, const std::string& client);
void DrawModernClientSwitch(LauncherUi& ui);
void DrawAccountNotice(LauncherUi& ui);
// Repair, settings and uninstall on the card's title row; enabled while the client is installed.
void DrawMaintenanceRow(LauncherUi& ui, const std::string& client, const ClientEntry& entry, ClientUpdater& updater);

// An image button of the texture, or a text button with the letter of the same outer size
// when there is none. Disabled: drawn faded and never clicked.
bool IconButton(const std::string& id, ImTextureID texture, const char* letter, const ImVec2& size, bool enabled);
// Three quarters of a circle turning at 6 radians per second.
void DrawSpinner(const std::string& id, float radius, float thickness, const ImVec4& colour);

// The width of a button that shows `label`: the label plus the frame padding on both
// sides, never less than `minimum`. Every fixed-size button of the screen and the dialogs
// grows this way, so that no translation is cut.
float ButtonWidth(const std::string& label, float minimum);

// Small pieces every screen part uses.
void HandCursorWhenHovered();
void PushButtonColours(const ButtonColours& c);  // pops with ImGui::PopStyleColor(3)

// Remembers where the last item was drawn, under `key`, in the frame record.
void RecordControl(LauncherUi& ui, const std::string& key, const std::string& label, bool enabled);

// The line above the card's progress bar: the file, the verification or the options
// phase; empty for a state without a bar.
std::string ProgressLine(const UpdaterSnapshot& s, const LanguageCatalog& catalog);

// The card's title: the catalog's text for the client, else its configured display name.
std::string ClientDisplayName(LauncherUi& ui, const ClientEntry& entry);

// Opens a link in the system's browser; when that fails, the screen shows the URL for a
// few seconds, selectable, so that the player can copy it.
void OpenLink(LauncherUi& ui, const std::string& url);

// The footer's account page for the launcher language; empty when settings.bin names none.
std::string AccountUrlFor(const LauncherConfig& config);

}  // namespace hv::ui
