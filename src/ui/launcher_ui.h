#pragma once
// LauncherUi: the launcher's one window. It owns the backend (window and device), the
// ImGui context, one ClientUpdater per configured client and the state the screens keep
// between frames. Constructed by the entry after configuration and language are loaded;
// the construction runs the start-up check of every client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "ui/backend/backend.h"
#include "ui/fonts.h"
#include "update/client_updater.h"

namespace hv {
class SingleInstance;
}

namespace hv::ui {

class LauncherUi;

// What a click reaches outside the window. Production leaves every member empty and gets
// the real operations; tests replace the ones they watch.
struct UiServices {
  std::function<bool(const std::string& path)> needsElevation;
  std::function<bool()> relaunchElevated;  // returns only when the relaunch failed
  std::function<void(const std::string& client, const std::string& fullRunPath, const std::string& installPath)>
      launchGame;
  std::function<bool(const std::string& url)> openUrl;
  std::function<std::string()> pickFolder;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<std::int64_t()> unixNow;
  std::function<FontCandidates()> fontCandidates;  // the system's font files
};

// The pieces drawn by the settings dialog, the maintenance actions and the language
// selector. Empty members leave the buttons drawn and without effect.
struct ScreenExtensions {
  std::function<void(LauncherUi&, const std::string& client)> onRepair;
  std::function<void(LauncherUi&, const std::string& client)> onSettings;
  std::function<void(LauncherUi&, const std::string& client)> onUninstall;
  // Every frame, per card, after the maintenance row (dialogs and popups of the client).
  std::function<void(LauncherUi&, const std::string& client)> drawClientDialogs;
  // The flag row, right after the title badge.
  std::function<void(LauncherUi&)> drawLanguageSelector;
};

// Where the last frame put its interactive pieces (screen coordinates), so that tests
// and the screenshot script can aim at them without a copy of the layout rules.
struct FrameRecord {
  struct Button {
    std::string label;
    ImVec2 min, max;
    ImVec4 colour;  // normal background colour
    bool enabled = true;
  };
  std::map<std::string, Button> mainButtons;    // by client id
  std::map<std::string, Button> modernSwitch;   // by client id it selects
  struct SocialLink {
    std::string name;
    bool active = false;
    std::string tooltip;
    ImVec2 min, max;
  };
  std::vector<SocialLink> social;
  std::string accountUrl;  // empty: the footer shows no link
  ImVec2 accountLinkMin, accountLinkMax;
  std::string hoveredTooltip;  // the tooltip text this frame showed, if any
  // The maintenance buttons, the dialogs' pieces and the flags, by their ImGui id
  // ("repair##interlude", "apply##interlude", "lang##es", ...).
  std::map<std::string, Button> controls;
  // Open settings dialogs this frame: client id -> the dialog's window rectangle.
  struct Dialog {
    ImVec2 min, max;
    float titleBarHeight = 0;
    std::string notice;
    float headingWidth = 0;  // the widest line of the heading
  };
  std::map<std::string, Dialog> settingsDialogs;
  std::vector<std::string> popupsOpen;  // ids of every popup drawn this frame
  // Each card's status badge and error line as drawn, by client id.
  std::map<std::string, std::string> statusBadges, errorLines;
  // The line above a card's bar, by client id (absent: no bar drawn).
  std::map<std::string, std::string> progressLines;
  // The line under a running download's bar, by client id (absent: none drawn).
  std::map<std::string, std::string> transferFigures;
  std::string unopenedLinkShown;  // the URL of the copy-it notice, when drawn
  // The open uninstall confirmation's client title and folder.
  std::pair<std::string, std::string> uninstallTarget;
};

class LauncherUi {
 public:
  // Null backend: the platform's. The catalog must outlive the object.
  explicit LauncherUi(LauncherConfig& config = LauncherConfig::Instance(),
                      LanguageCatalog& catalog = LanguageCatalog::Instance(),
                      std::unique_ptr<UiBackend> backend = nullptr, UiServices services = {});
  ~LauncherUi();  // ShutdownUi
  LauncherUi(const LauncherUi&) = delete;
  LauncherUi& operator=(const LauncherUi&) = delete;

  // Window, device, ImGui, fonts, style and textures. False: no window can be shown.
  bool InitializeUi();
  // Until the window has closed.
  void RunFrameLoop();
  // Idempotent: stops the updaters, waits for apply jobs, releases everything.
  void ShutdownUi();

  // Show requests of later launcher instances bring the window forward; they wake the loop.
  void ListenForShowRequests(SingleInstance& instance);

  // Before a frame's BeginFrame: what must change outside a frame (the font atlas).
  void BeforeFrame();
  // One frame's drawing (between ImGui::NewFrame and ImGui::Render).
  void DrawFrame();
  // The atlas holds the glyphs of one CJK script at most (the launcher language's); a
  // switch to the other one rebuilds it before the next frame.
  void RequestFontLanguage(const std::string& language);
  // The style of the window: the dark preset and the launcher's changes.
  static void ApplyStyle(ImGuiStyle& style);

  LauncherConfig& config() { return config_; }
  LanguageCatalog& catalog() { return catalog_; }
  UiBackend& backend() { return *backend_; }
  const UiServices& services() const { return services_; }
  ScreenExtensions extensions;
  FrameRecord lastFrame;

  // ---- state kept between frames ----
  std::map<std::string, std::unique_ptr<ClientUpdater>> updaters;
  std::string selectedModernClient = "salvation";
  ImTextureID backgroundTexture = nullptr;
  std::map<std::string, ImTextureID> socialIcons;
  std::map<std::string, ImTextureID> actionIcons;
  std::map<std::string, ImTextureID> flagIcons;
  std::map<std::string, std::chrono::steady_clock::time_point> playCooldowns;
  // Clients whose pre-play check runs, with the click's Unix time.
  std::map<std::string, std::int64_t> prePlayChecks;
  // When the first bytes of the client's running download were seen (its figures wait a
  // second, until the rate means something).
  std::map<std::string, std::chrono::steady_clock::time_point> transferSince;
  // A link the system could not open, shown for the player to copy until the deadline.
  std::string unopenedLink;
  std::chrono::steady_clock::time_point unopenedLinkUntil{};
  std::map<std::string, std::string> clientNotices;
  std::map<std::string, std::future<bool>> applyJobs;
  std::map<std::string, std::chrono::steady_clock::time_point> settingsCloseDeadlines;
  // The clients' settings as last copied from their updaters (see ShownClientSettings).
  std::map<std::string, std::vector<ClientSettingDef>> clientSettingsShown;

  ClientUpdater* Updater(const std::string& client);

  // The folder picker runs on a thread of its own (on Linux it waits for a separate
  // program), so the frame loop keeps drawing while it is open; its answer wakes the loop.
  struct FolderPick {
    std::mutex mutex;
    bool done = false;     // mutex
    std::string folder;    // mutex; empty: cancelled
  };
  std::map<std::string, std::shared_ptr<FolderPick>> folderPicks;
  // Opens the picker for the client unless one is open for it already.
  void StartFolderPick(const std::string& client);
  // The answer of the client's picker once it has come (the pick is then forgotten).
  std::optional<std::string> TakeFolderPick(const std::string& client);

 private:
  void RunStartupCheck(const std::string& client, const ClientEntry& entry);
  void ApplyFontLanguageFallback();
  void LoadAllTextures();
  bool AnyUpdaterNeedsFrames() const;
  // Something on screen moves by itself: the apply spinner, a font rebuild to show.
  bool ScreenAnimating();
  // A deadline of the screen (a click's debounce, a notice's or a dialog's end) that lies
  // after `since` and has passed.
  bool DeadlinePassed(std::chrono::steady_clock::time_point since) const;
  // How long the idle loop may sleep: until the next deadline, at most half a second.
  std::chrono::milliseconds IdleWait() const;
  void OnCloseRequested();

  LauncherConfig& config_;
  LanguageCatalog& catalog_;
  std::unique_ptr<UiBackend> backend_;
  UiServices services_;
  ImGuiContext* context_ = nullptr;
  SingleInstance* instance_ = nullptr;
  // The listener thread's way to the backend; cut before the backend goes, since the
  // listener runs until the entry releases the lock, after this object is gone.
  struct WakeLink {
    std::mutex mutex;
    UiBackend* backend = nullptr;
    // Raised with every wake-up (an updater's status, a show request): something to draw.
    std::atomic<std::uint64_t> changes{0};
  };
  std::shared_ptr<WakeLink> wakeLink_ = std::make_shared<WakeLink>();
  bool shutDown = false;
  std::string fontAtlasLanguage_;   // the language the atlas was built for
  std::string pendingFontLanguage_;  // rebuild for this one before the next frame
};

}  // namespace hv::ui
