#include "ui/launcher_ui.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/log.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "system/game_launch.h"
#include "system/single_instance.h"
#include "telemetry/telemetry.h"
#include "ui/client_actions.h"
#include "ui/client_dialogs.h"
#include "ui/fonts.h"
#include "ui/main_button.h"
#include "ui/main_screen.h"
#include "ui/screen_colours.h"
#include "ui/textures.h"
#include "ui/updater_view.h"
#include "update/client_presence.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5000ms;
constexpr auto kNoTargetSleep = 10ms;
// A virtual display (or a driver that ignores the swap interval) has no vertical blank, so
// presenting with vsync alone does not bound the frame rate.
constexpr auto kMinFrameInterval = std::chrono::microseconds(1000000 / 60);
// Frames drawn after an input event: ImGui shows a click's result, or a window that sizes
// itself, a frame or two after the event.
constexpr int kFramesAfterInput = 3;
// The idle loop wakes at least this often to look at the screen's deadlines.
constexpr auto kLongestIdleWait = std::chrono::milliseconds(500);

UiServices WithDefaults(UiServices s) {
  if (!s.needsElevation) s.needsElevation = [](const std::string& path) { return NeedsElevation(path); };
  if (!s.relaunchElevated) s.relaunchElevated = [] { return RelaunchElevated({}); };
  if (!s.launchGame) {
    s.launchGame = [](const std::string& client, const std::string& fullRunPath, const std::string& installPath) {
      StartBackgroundLaunch(client, fullRunPath, installPath, LauncherConfig::Instance().WineCommand(),
                            [](const std::string& failed, const std::string&) {
                              TrackEvent("game_launch_error", failed, "launch", "process_start_failed");
                            });
    };
  }
  if (!s.openUrl) s.openUrl = [](const std::string& url) { return OpenUrl(url); };
  if (!s.pickFolder) s.pickFolder = [] { return PickInstallFolder(); };
  if (!s.steadyNow) s.steadyNow = [] { return std::chrono::steady_clock::now(); };
  if (!s.unixNow) {
    s.unixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!s.fontCandidates) s.fontCandidates = [] { return PlatformFontCandidates(); };
  return s;
}

// Ends a shutdown that hangs (a worker or a job that does not stop).
void ShutdownWatchdog() {
  std::this_thread::sleep_for(kShutdownGrace);
  LogLine("[ERROR] launcher shutdown exceeded grace period; forcing process exit");
  os::ExitProcessNow(0);
}

struct AssetFile {
  const char* key;
  const char* path;
};
constexpr AssetFile kActionIcons[] = {
    {"repair", "assets/repair.png"}, {"settings", "assets/settings.png"}, {"uninstall", "assets/uninstall.png"}};
constexpr AssetFile kFlags[] = {{"cn", "assets/CN.png"}, {"en", "assets/EN.png"}, {"es", "assets/ES.png"},
                                {"ko", "assets/KR.png"}, {"pt", "assets/PT.png"}, {"ru", "assets/RU.png"}};
constexpr AssetFile kSocialIcons[] = {{"website", "assets/halvorn.png"},   {"discord", "assets/discord.png"},
                                      {"twitch", "assets/twitch.png"},     {"facebook", "assets/facebook.png"},
                                      {"tiktok", "assets/tiktok.png"},     {"youtube", "assets/youtube.png"},
                                      {"instagram", "assets/instagram.png"}};

}  // namespace

LauncherUi::LauncherUi(LauncherConfig& config, LanguageCatalog& catalog, std::unique_ptr<UiBackend> backend,
                       UiServices services)
    : config_(config),
      catalog_(catalog),
      backend_(backend ? std::move(backend) : MakePlatformBackend()),
      services_(WithDefaults(std::move(services))) {
  extensions = StandardScreenExtensions();
  selectedModernClient = config_.SelectedModernClient();
  for (const auto& [id, entry] : config_.Clients()) {
    updaters[id] = std::make_unique<ClientUpdater>(id, config_, &catalog_);
    // A status change on a worker wakes a waiting frame loop, so the last state is drawn.
    updaters[id]->SetStatusObserver([link = wakeLink_] {
      link->changes.fetch_add(1);
      std::lock_guard<std::mutex> lock(link->mutex);
      if (link->backend) link->backend->Wake();
    });
    RunStartupCheck(id, entry);
  }
}

LauncherUi::~LauncherUi() { ShutdownUi(); }

void LauncherUi::StartFolderPick(const std::string& client) {
  if (folderPicks.count(client)) return;
  auto pick = std::make_shared<FolderPick>();
  folderPicks[client] = pick;
  // Detached: a picker still open when the window closes must not hold the exit.
  std::thread([pick, picker = services_.pickFolder, link = wakeLink_] {
    std::string folder = picker();
    {
      std::lock_guard<std::mutex> lock(pick->mutex);
      pick->folder = std::move(folder);
      pick->done = true;
    }
    link->changes.fetch_add(1);
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->backend) link->backend->Wake();
  }).detach();
}

std::optional<std::string> LauncherUi::TakeFolderPick(const std::string& client) {
  auto it = folderPicks.find(client);
  if (it == folderPicks.end()) return std::nullopt;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(it->second->mutex);
    if (!it->second->done) return std::nullopt;
    folder = it->second->folder;
  }
  folderPicks.erase(it);
  return folder;
}

ClientUpdater* LauncherUi::Updater(const std::string& client) {
  auto it = updaters.find(client);
  return it == updaters.end() ? nullptr : it->second.get();
}

void LauncherUi::RunStartupCheck(const std::string& client, const ClientEntry& entry) {
  if (ClientLooksInstalled(entry)) {
    config_.ModifyClient(client, [](ClientEntry& e) { e.install_state = kInstallStateInstalled; }, false);
    updaters[client]->StartCheckOnly();
    return;
  }
  config_.ModifyClient(client, [](ClientEntry& e) { e.install_state = kInstallStateNotInstalled; }, false);
  LogLine("[INFO] skipping startup check for fresh client=" + client + " state=NOT_INSTALLED");
}

void LauncherUi::ApplyStyle(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  style.WindowRounding = 0;
  style.ChildRounding = 10;
  style.PopupRounding = 8;
  style.FramePadding = ImVec2(10, 6);
  style.FrameRounding = 7;
  style.ItemSpacing = ImVec2(8, 8);
  style.GrabRounding = 7;
  style.Colors[ImGuiCol_ChildBg] = ImVec4(0.025f, 0.065f, 0.14f, 0.64f);
  // Combo lists and tooltips are drawn over other controls: opaque, so that nothing
  // shows through the choices.
  style.Colors[ImGuiCol_PopupBg] = kOpaquePopup;
  // ImGui draws a modal's dimming when the frame is rendered, after any push has been
  // popped: the colour lives in the style.
  style.Colors[ImGuiCol_ModalWindowDimBg] = kDialogDim;
  style.Colors[ImGuiCol_Border] = ImVec4(0.36f, 0.62f, 0.90f, 0.35f);
  style.Colors[ImGuiCol_Button] = ImVec4(0.10f, 0.31f, 0.61f, 0.92f);
  style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.16f, 0.43f, 0.76f, 1.0f);
  style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.07f, 0.23f, 0.49f, 1.0f);
}

void LauncherUi::ApplyFontLanguageFallback() {
  const std::string language = config_.Language();
  if ((language == "cn" && !ChineseFontLoaded) || (language == "ko" && !KoreanFontLoaded)) {
    LogLine("[WARN] requested launcher UI language has no compatible font, falling back to english");
    catalog_.ApplyLanguage("en", false);
    config_.SetLanguage("en");
  }
}

void LauncherUi::LoadAllTextures() {
  backgroundTexture = LoadTexture("assets/background.jpg");
  for (const AssetFile& a : kActionIcons) actionIcons[a.key] = LoadTexture(a.path);
  for (const AssetFile& a : kFlags) {
    if (ImTextureID t = LoadTexture(a.path)) flagIcons[a.key] = t;
  }
  for (const AssetFile& a : kSocialIcons) {
    int w = 0, h = 0;
    if (ImTextureID t = LoadTexture(a.path, &w, &h)) socialIcons[a.key] = t;
  }
}

bool LauncherUi::InitializeUi() {
  if (!backend_->CreateWindowAndDevice({[this] { OnCloseRequested(); }})) return false;
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  // The layout is fixed: nothing to remember, no imgui.ini beside the launcher.
  ImGui::GetIO().IniFilename = nullptr;
  fontAtlasLanguage_ = config_.Language();
  LoadUiFonts(*ImGui::GetIO().Fonts, fontAtlasLanguage_, services_.fontCandidates());
  ApplyStyle(ImGui::GetStyle());
  ApplyFontLanguageFallback();
  if (!backend_->InitImGuiBackends()) return false;
  {
    std::lock_guard<std::mutex> lock(wakeLink_->mutex);
    wakeLink_->backend = backend_.get();
  }
  SetTextureDevice(backend_.get());
  LoadAllTextures();
  return true;
}

void LauncherUi::OnCloseRequested() {
  LogLine("[INFO] launcher close requested; arming forced shutdown watchdog");
  std::thread(ShutdownWatchdog).detach();
}

void LauncherUi::ListenForShowRequests(SingleInstance& instance) {
  instance_ = &instance;
  {
    std::lock_guard<std::mutex> lock(wakeLink_->mutex);
    wakeLink_->backend = backend_.get();
  }
  instance.StartListening([link = wakeLink_] {
    link->changes.fetch_add(1);
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->backend) link->backend->Wake();
  });
}

bool LauncherUi::AnyUpdaterNeedsFrames() const {
  for (const auto& [id, updater] : updaters) {
    if (updater && NeedsFrames(*updater)) return true;
  }
  return false;
}

void LauncherUi::DrawFrame() {
  FinishPrePlayChecks(*this);
  DrawMainScreen(*this);
}

void LauncherUi::RequestFontLanguage(const std::string& language) {
  const bool cjk = language == "ko" || language == "cn";
  if (cjk && language != fontAtlasLanguage_) pendingFontLanguage_ = language;
}

void LauncherUi::BeforeFrame() {
  if (pendingFontLanguage_.empty() || !context_) return;
  fontAtlasLanguage_ = pendingFontLanguage_;
  pendingFontLanguage_.clear();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  LoadUiFonts(atlas, fontAtlasLanguage_, services_.fontCandidates());
  backend_->RebuildFontsTexture();
}

bool LauncherUi::ScreenAnimating() {
  if (!pendingFontLanguage_.empty()) return true;
  for (const auto& [client, job] : applyJobs) {
    if (ApplyJobRunning(*this, client)) return true;
  }
  return false;
}

bool LauncherUi::DeadlinePassed(std::chrono::steady_clock::time_point since) const {
  const auto now = services_.steadyNow();
  auto passed = [&](std::chrono::steady_clock::time_point d) { return since < d && d <= now; };
  for (const auto& [client, d] : playCooldowns) {
    if (passed(d)) return true;
  }
  for (const auto& [client, d] : settingsCloseDeadlines) {
    if (passed(d)) return true;
  }
  return !unopenedLink.empty() && passed(unopenedLinkUntil);
}

std::chrono::milliseconds LauncherUi::IdleWait() const {
  using namespace std::chrono;
  const auto now = services_.steadyNow();
  auto next = now + kLongestIdleWait;
  auto consider = [&](steady_clock::time_point d) {
    if (d > now && d < next) next = d;
  };
  for (const auto& [client, d] : playCooldowns) consider(d);
  for (const auto& [client, d] : settingsCloseDeadlines) consider(d);
  if (!unopenedLink.empty()) consider(unopenedLinkUntil);
  return std::max(duration_cast<milliseconds>(next - now) + milliseconds(1), milliseconds(1));
}

void LauncherUi::RunFrameLoop() {
  // Frames are drawn when something may look different: input (a few frames, so that
  // ImGui's hover, click and auto-sized windows settle), an updater's change, a run or an
  // animation in progress, a deadline of the screen. Otherwise the loop sleeps.
  // One more frame after the last busy one, so that what a run wrote last is on screen
  // before the loop goes to sleep; the first pass draws what start-up left.
  bool busyBefore = true;
  bool firstFrameLogged = false;
  int framesOwed = 0;
  std::uint64_t inputsSeen = backend_->InputEvents();
  std::uint64_t changesSeen = wakeLink_->changes.load();
  auto lastFrameAt = services_.steadyNow();
  std::chrono::steady_clock::time_point nextFrame{};
  while (true) {
    backend_->PumpEvents();
    if (backend_->QuitSeen()) return;
    if (instance_ && instance_->TakeShowRequest()) backend_->ShowAndFocus();
    const std::uint64_t inputs = backend_->InputEvents();
    const std::uint64_t changes = wakeLink_->changes.load();
    if (inputs != inputsSeen) framesOwed = kFramesAfterInput;
    if (changes != changesSeen) framesOwed = std::max(framesOwed, 1);
    inputsSeen = inputs;
    changesSeen = changes;
    const bool busy = AnyUpdaterNeedsFrames() || ScreenAnimating();
    const bool render = busy || busyBefore || framesOwed > 0 || DeadlinePassed(lastFrameAt);
    busyBefore = busy;
    if (!render) {
      backend_->WaitEvents(IdleWait());
      continue;
    }
    // Owed frames and deadlines are settled here even when nothing can be drawn, so that
    // a minimised window does not keep owing them.
    if (framesOwed > 0) --framesOwed;
    lastFrameAt = services_.steadyNow();
    if (backend_->IsMinimised() || !backend_->CanRender()) {
      // A pre-play check that ended starts its game whether or not the window shows.
      FinishPrePlayChecks(*this);
      std::this_thread::sleep_for(kNoTargetSleep);
      continue;
    }
    BeforeFrame();
    backend_->BeginFrame();
    ImGui::NewFrame();
    DrawFrame();
    ImGui::Render();
    backend_->Present(kClearColour);
    const auto now = std::chrono::steady_clock::now();
    if (now < nextFrame) std::this_thread::sleep_until(nextFrame);
    nextFrame = std::max(now, nextFrame) + kMinFrameInterval;
    // Start-up time is measured up to this line.
    if (!firstFrameLogged) {
      firstFrameLogged = true;
      LogLine("[INFO] first frame rendered");
    }
  }
}

void LauncherUi::ShutdownUi() {
  if (shutDown) return;
  shutDown = true;
  for (auto& [id, updater] : updaters) {
    if (!updater) continue;
    LogLine("[INFO] stopping updater during launcher shutdown client=" + id);
    updater->Stop();
  }
  for (auto& [id, job] : applyJobs) {
    if (!job.valid()) continue;
    LogLine("[INFO] waiting for apply job during launcher shutdown client=" + id);
    job.wait();
  }
  {
    std::lock_guard<std::mutex> lock(wakeLink_->mutex);
    wakeLink_->backend = nullptr;
  }
  instance_ = nullptr;
  ReleaseAllTextures();
  if (context_) {
    backend_->ShutdownImGuiBackends();
    ImGui::DestroyContext(context_);
    context_ = nullptr;
  }
  backend_->Destroy();
}

}  // namespace hv::ui
