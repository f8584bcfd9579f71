// The main screen without a window: a real LauncherUi with a fake backend (no GPU; the
// font atlas is built in memory), input fed through ImGuiIO, the updaters talking to the
// test patch server.

#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "config/installed_files.h"
#include "config/launcher_config.h"
#include "i18n/language_catalog.h"
#include "i18n/text_keys.h"
#include "integration/patch_server.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "ui/updater_view.h"
#include "update/transfer/run_progress.h"
#include "support/test_support.h"
#include "ui/backend/backend.h"
#include "ui/client_actions.h"
#include "ui/fonts.h"
#include "ui/language_selector.h"
#include "ui/launcher_ui.h"
#include "ui/main_button.h"
#include "ui/screen_colours.h"
#include "ui/main_screen.h"
#include "ui/text.h"
#include "ui/updater_view.h"
#include "update/transfer/run_progress.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::FrameRecord;
using ui::LauncherUi;

// Reports success for window, device and ImGui set-up without having any of them, and counts what
// the frame loop asks of it. The public fields are the test's controls: they decide how many
// passes the loop makes and whether the window looks focused, minimised or touched by input.
class FakeBackend final : public ui::UiBackend {
 public:
  bool CreateWindowAndDevice(const ui::BackendHooks&) override { return true; }
  bool InitImGuiBackends() override { return true; }
  void ShutdownImGuiBackends() override {}
  void Destroy() override {}
  // The counter goes up before the hook runs, so the hook sees passes numbered from 1 and can
  // change state in a chosen pass before the loop decides whether to draw.
  void PumpEvents() override {
    ++pumps;
    if (onPump) onPump(pumps);
  }
  // The pump after the last allowed pass ends the loop: with passes = 10 the eleventh pump makes
  // this true and ten passes have run in full. Setting passes to 0 inside the hook ends the loop
  // in that same pass, since pumps is at least 1 by then.
  bool QuitSeen() const override { return pumps > passes; }
  // Returns at once whatever timeout it is given, so the loop tests count waits without spending
  // time on them.
  void WaitEvents(std::chrono::milliseconds) override { ++waits; }
  std::uint64_t InputEvents() const override { return inputs; }
  void Wake() override {}
  bool IsMinimised() const override { return minimised; }
  bool IsForeground() const override { return foreground; }
  // Stays true for a minimised window too, so a test that expects no drawing then depends on
  // IsMinimised alone.
  bool CanRender() const override { return true; }
  void ShowAndFocus() override {}
  void BeginFrame() override {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(ui::kWindowWidth, ui::kWindowHeight);
    io.DeltaTime = 1.0f / 60.0f;
    // ImGui requires a built font atlas before NewFrame. Asking for the pixel data builds it as a
    // side effect; the pixels themselves are not needed, as nothing is uploaded.
    if (!io.Fonts->IsBuilt()) {
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
  }
  void Present(const ImVec4&) override { ++presents; }
  bool HasDevice() const override { return true; }
  ImTextureID CreateTexture(const unsigned char*, int, int, std::string&) override {
    // The counter is raised first, so the handles are 1, 2, 3 and so on. None of them is null,
    // which matters because a null texture stands for an image that did not load.
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++made));
  }
  // Counted in place of an upload; the language switch test uses the number to tell whether the
  // atlas was rebuilt.
  void RebuildFontsTexture() override { ++fontUploads; }
  void ReleaseTextures() override {}
  const char* DeviceName() const override { return "Fake"; }
  const char* NoDeviceReason() const override { return "no_fake_device"; }
  int made = 0;
  int fontUploads = 0;
  // The frame loop: how many passes it may make, what it did in them.
  int passes = 0, pumps = 0, waits = 0, presents = 0;
  std::uint64_t inputs = 0;  // input events the window saw
  bool foreground = true;
  bool minimised = false;
  std::function<void(int pump)> onPump;
};

struct Launch {
  std::string client, fullRunPath, installPath;
};

// Writes a 2 by 2 picture. The last argument is the row stride: 2 pixels of 4 bytes each make 8.
// ASSERT_TRUE leaves just this helper on failure, not the calling test.
void WritePng(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const unsigned char pixels[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  ASSERT_TRUE(stbi_write_png(path.string().c_str(), 2, 2, 4, pixels, 8));
}

ImVec2 Centre(const FrameRecord::Button& b) { return ImVec2((b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2); }

// Compares floats exactly, which works as long as a recorded colour is the constant itself and not
// the result of a calculation.
bool SameColour(const ImVec4& a, const ImVec4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// SetUp provides server, configuration and catalog but no UI. A test first prepares installs,
// manifests and font lists, then calls Open, and from there on drives the screen with Frame, Hover
// and Click and reads what was drawn from lastFrame. Time for the UI stands still unless a test
// moves steady or unixTime.
class MainScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    // The labels are compared with the launcher's own language files, so those are copied into the
    // working directory rather than replaced by test texts.
    fs::copy(fs::path(HALVORN_LAUNCHER_DIR) / "languages", "languages", fs::copy_options::recursive);
    config = std::make_unique<LauncherConfig>("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
    config->Load();
    settings.patch_url = server.BaseUrl();
    settings.mirror_urls = {server.BaseUrl()};
    // The settings stay in a member so that a test can change one field, such as account_url, and
    // apply the whole set again without losing the server's address.
    config->ApplyDeploymentSettings(settings);
    catalog = std::make_unique<LanguageCatalog>();
    catalog->SetLanguage("en");
  }

  // The UI's service callbacks capture this fixture and use members declared after ui, such as
  // launches and picker. Left to the destructor, those members would go before the UI does, so it
  // is ended here while they still exist.
  void TearDown() override { ui.reset(); }

  // A finished interlude install with the game at "game.sh", published as version v1.
  void InstallInterlude() {
    // The file on disk and its manifest entry are made from one string, so size and hash agree and
    // a check finds nothing to fetch. Tests that want an update publish another manifest over this
    // one.
    const std::string game = "#!/bin/sh\n";
    WriteFile(dir.path() / "Interlude" / "game.sh", game);
    nlohmann::json manifest{{"manifest_version", "v1"},
                            {"run_path", "game.sh"},
                            {"files", {{{"path", "game.sh"}, {"size", game.size()}, {"sha256", Sha256Hex(game)}}}}};
    server.PutFile("/interlude/manifest.json", manifest.dump());
    server.PutFile("/interlude/files/game.sh", game);
    config->ModifyClient("interlude", [&](ClientEntry& e) {
      e.install_path = (dir.path() / "Interlude").string();
      e.run_path = "game.sh";
      e.version = "v1";
    });
  }

  // The interlude install with two settings: the game language (follows the launcher;
  // "spanish" unpacks a language pack) and a borderless toggle (on: an ini file).
  void InstallInterludeWithSettings() {
    // Replaces the plain manifest with one that links three parts: a setting names an option, the
    // option names an archive under the install folder, and "extract" says where it unpacks. The
    // archives already lie on disk and are not in the file list, so applying a setting needs no
    // download.
    InstallInterlude();
    const fs::path install = dir.path() / "Interlude";
    fs::create_directories(install / "options");
    ASSERT_TRUE(MakeZip(install / "options" / "spanish.zip", {{"system/lang.txt", "es"}}));
    ASSERT_TRUE(MakeZip(install / "options" / "borderless.zip", {{"system/borderless.ini", "on"}}));
    const std::string game = ReadFile(install / "game.sh");
    nlohmann::json manifest{
        {"manifest_version", "v1"},
        {"run_path", "game.sh"},
        {"files", {{{"path", "game.sh"}, {"size", game.size()}, {"sha256", Sha256Hex(game)}}}},
        {"options",
         {{"lang_spanish", {{"source", "options/spanish.zip"}, {"extract", "."}}},
          {"borderless_on", {{"source", "options/borderless.zip"}, {"extract", "."}}}}},
        {"client_settings", {{"interlude", nlohmann::json::parse(kInterludeSettings)}}}};
    server.PutFile("/interlude/manifest.json", manifest.dump());
  }

  // The two lists differ on purpose of the cases below: the language map knows "ru" although no
  // choice offers "russian", and it has no entry for "ko". An empty option, as for "english" or
  // the toggle when off, selects no archive.
  static constexpr const char* kInterludeSettings = R"([
    {"id": "language", "type": "select", "label_key": "setting_language", "default_value": "english",
     "follow_launcher": true, "launcher_language_map": {"en": "english", "es": "spanish", "ru": "russian"},
     "choices": [{"value": "english", "label_key": "language_english", "option": ""},
                 {"value": "spanish", "label_key": "language_spanish", "option": "lang_spanish"}]},
    {"id": "borderless", "type": "toggle", "label_key": "setting_borderless", "default_bool": false,
     "enabled_option": "borderless_on", "disabled_option": ""}])";

  // A check-only run of the client, so that its updater holds the manifest's settings.
  void CheckClient(const std::string& client) {
    // The run goes on in a worker thread, so its end is polled for, up to 5 seconds (500 turns of
    // 10 ms). The frame at the end brings lastFrame up to date with the settings the manifest
    // delivered.
    ClientUpdater* u = ui->Updater(client);
    u->StartCheckOnly();
    for (int i = 0; i < 500 && !u->runFinished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(u->runFinished());
    Frame();
  }

  // Looks in the last drawn frame, so a control that appeared through a state change is found
  // after another Frame and not before. The result refers into that frame's record: take the point
  // or value out of it before drawing again. A missing key throws, which fails the test with the
  // key's name.
  const FrameRecord::Button& Control(const std::string& key) {
    auto it = ui->lastFrame.controls.find(key);
    if (it == ui->lastFrame.controls.end()) throw std::runtime_error("no control " + key + " in the last frame");
    return it->second;
  }

  bool DialogOpen(const std::string& client) { return ui->lastFrame.settingsDialogs.count(client) > 0; }

  void OpenSettings(const std::string& client) {
    // The keys follow ImGui's label convention, where the part after "##" belongs to the identity
    // of a widget and is not drawn; here it carries the client id.
    Click(Centre(Control("settings##" + client)));
    ASSERT_TRUE(DialogOpen(client));
  }

  // Frames until the dialog's notice is `text` (the apply job runs on its own thread).
  bool WaitForNotice(const std::string& client, const std::string& text) {
    // A frame is drawn in each turn because a finished job is collected while the dialog is being
    // drawn; sleeping alone would never produce the notice. Gives up after 500 turns, roughly 5
    // seconds.
    for (int i = 0; i < 500; ++i) {
      Frame();
      if (ui->clientNotices[client] == text) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reads the file and not the configuration in memory, so a test can tell an edit that was saved
  // from one that is still pending.
  nlohmann::json SavedClient(const std::string& client) {
    return nlohmann::json::parse(ReadFile("config.json"))["clients"][client];
  }

  // Hands the UI services that record calls instead of acting on the system. They read the
  // fixture's fields when called, so a test may change needsElevation, openFails or picker between
  // two clicks without opening the UI again.
  void Open() {
    ui::UiServices services;
    services.needsElevation = [this](const std::string&) { return needsElevation; };
    services.relaunchElevated = [this] {
      ++relaunches;
      // Reports that no elevated process took over, so the launcher stays up and the test can look
      // at the error it shows.
      return false;
    };
    services.launchGame = [this](const std::string& c, const std::string& p, const std::string& i) {
      launches.push_back({c, p, i});
    };
    services.openUrl = [this](const std::string& url) {
      opened.push_back(url);
      return !openFails;
    };
    services.pickFolder = [this] { return picker ? picker() : std::string(); };
    services.steadyNow = [this] { return steady; };
    services.unixNow = [this] { return unixTime; };
    // Without a list from the test the service stays unset, so fonts has to be filled before Open.
    if (fonts) services.fontCandidates = [this] { return *fonts; };
    auto backend = std::make_unique<FakeBackend>();
    ui = std::make_unique<LauncherUi>(*config, *catalog, std::move(backend), services);
    ASSERT_TRUE(ui->InitializeUi());
    // The start-up checks are not what these tests look at.
    for (auto& [id, u] : ui->updaters) u->Stop();
    // Fills lastFrame, so that a test can look up controls directly after Open.
    Frame();
  }

  // Constructing the UI derives the install state anew from what is on disk (the start-up test
  // sees 4 turn into 1 or 0), so tests call this after Open when they need a certain state.
  void SetState(const std::string& client, int state) {
    config->ModifyClient(client, [&](ClientEntry& e) { e.install_state = state; }, false);
  }

  // Draws one frame in the order the steps depend on: input goes into ImGuiIO before NewFrame
  // evaluates it, and BeforeFrame runs outside the NewFrame and Render pair because the font atlas
  // may be rebuilt there, which ImGui does not allow in the middle of a frame.
  const FrameRecord& Frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = mouseDown;
    ui->BeforeFrame();
    ui->backend().BeginFrame();
    ImGui::NewFrame();
    ui->DrawFrame();
    ImGui::Render();
    return ui->lastFrame;
  }

  // ImGui finds the hovered window from the positions of the frame before, so the first frame
  // moves the pointer and the second lets the widget under it react.
  void Hover(ImVec2 at) {
    mouse = at;
    Frame();
    Frame();
  }

  // Press and release over a point: ImGui reports the click on release.
  void Click(ImVec2 at) {
    Hover(at);
    // Press and release each get a frame of their own: ImGui detects a click from the change
    // between two frames, and both changes inside one frame would go unnoticed.
    mouseDown = true;
    Frame();
    mouseDown = false;
    Frame();
    Frame();  // what the click changed
  }

  // Returns a copy, so unlike the result of Control it stays valid over later frames. Throws for a
  // client whose card is not shown, such as a modern client that is not selected.
  FrameRecord::Button MainButton(const std::string& client) { return ui->lastFrame.mainButtons.at(client); }

  // A click on the main button, and frames until the pre-play check it may have started
  // has ended.
  ui::ClickResult PlayAndWait(const std::string& client) {
    // Calls the click handler directly, without pointer or hover. Its result says what the click
    // began; the frames that follow let the UI notice the end of the check and act on it, by
    // launching the game or starting the update. The wait is limited to about 5 seconds.
    const ui::ClickResult r = ui::OnMainButtonClick(*ui, client);
    for (int i = 0; i < 500 && ui->prePlayChecks.count(client); ++i) {
      std::this_thread::sleep_for(10ms);
      Frame();
    }
    EXPECT_FALSE(ui->prePlayChecks.count(client)) << "the pre-play check did not end";
    return r;
  }

  const FrameRecord::SocialLink& Social(const std::string& name) {
    for (const auto& s : ui->lastFrame.social) {
      if (s.name == name) return s;
    }
    throw std::runtime_error("no social link " + name);
  }

  ScopedWorkDir dir;
  PatchServer server;
  DeploymentSettings settings;
  std::unique_ptr<LauncherConfig> config;
  std::unique_ptr<LanguageCatalog> catalog;
  std::unique_ptr<LauncherUi> ui;
  bool needsElevation = false;
  int relaunches = 0;
  std::vector<Launch> launches;
  std::vector<std::string> opened;
  bool openFails = false;  // the system has no way to open links
  std::function<std::string()> picker;  // the folder picker's answer (none: cancelled)
  // The UI's monotonic time. It moves when a test adds to it, so limits such as the one-second
  // debounce can be checked to the millisecond. The start lies well after a default-constructed
  // time point.
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 1000s;
  // A fixed wall-clock time; tests write last_run_check as this value minus an age, which makes
  // the age exact however long the test takes.
  std::int64_t unixTime = 1'800'000'000;
  std::optional<ui::FontCandidates> fonts;
  // Outside the window, so nothing is hovered until a test moves the pointer.
  ImVec2 mouse{-1, -1};
  bool mouseDown = false;
};

TEST_F(MainScreen, MainButtonLabelSizeAndColourFollowInstallStateAndStatus) {
  Open();
  struct Case {
    int state;
    UpdaterStatus status;
    std::string label;
    float width;  // at least
    const ImVec4* colour;
  };
  // The install state picks the label while no run is active: 0 installs, 2 updates, 1 and 4 play.
  // A checking, downloading or verifying status overrides it, so state 2 reads "DOWNLOAD / STOP"
  // in the accent colour during a download. UPDATING_LAUNCHER does not override it and leaves
  // "UPDATE" in place.
  const Case cases[] = {
      {0, UpdaterStatus::IDLE, "INSTALL", 100, &ui::kCardAccent},
      {2, UpdaterStatus::IDLE, "UPDATE", 100, &ui::kUpdateButton.normal},
      {1, UpdaterStatus::IDLE, "PLAY", 100, &ui::kCardAccent},
      {4, UpdaterStatus::READY, "PLAY", 100, &ui::kCardAccent},
      {4, UpdaterStatus::STATUS_ERROR, "PLAY", 100, &ui::kCardAccent},
      {2, UpdaterStatus::UPDATING_LAUNCHER, "UPDATE", 100, &ui::kUpdateButton.normal},
      {0, UpdaterStatus::CHECKING_LAUNCHER, "CHECK / STOP", 140, &ui::kCardAccent},
      {1, UpdaterStatus::CHECKING_FILES, "CHECK / STOP", 140, &ui::kCardAccent},
      {0, UpdaterStatus::DOWNLOADING, "DOWNLOAD / STOP", 140, &ui::kCardAccent},
      {2, UpdaterStatus::DOWNLOADING, "DOWNLOAD / STOP", 140, &ui::kCardAccent},
      {4, UpdaterStatus::VERIFYING, "VERIFY / STOP", 140, &ui::kCardAccent},
  };
  for (const Case& c : cases) {
    SetState("interlude", c.state);
    // No worker runs here; the status alone is set, so the drawing can be checked for each
    // combination without timing.
    ui->Updater("interlude")->SetStatusForTest(c.status);
    Frame();
    const FrameRecord::Button b = MainButton("interlude");
    SCOPED_TRACE(c.label + " state=" + std::to_string(c.state) + " status=" + StatusName(c.status));
    EXPECT_EQ(b.label, c.label);
    EXPECT_GE(b.max.x - b.min.x, c.width) << "the smallest width; a longer label widens it";
    EXPECT_EQ(b.max.y - b.min.y, 40);
    EXPECT_TRUE(SameColour(b.colour, *c.colour));
  }
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::IDLE);
}

TEST_F(MainScreen, CardsSitWhereTheLayoutPutsThem) {
  Open();
  // Right column at x = 8 + 480 + 8; both cards start 28 + 8 below y = 52 (the switch's
  // height and the item spacing), so both buttons sit at one height, 58 above the card's
  // bottom (382 high) and inside its 8-pixel padding.
  const FrameRecord::Button right = MainButton("interlude");
  // The card's column starts at 8 + 480 + 8 = 496 and its padding adds 8, giving 504. Vertically
  // the card begins at 52 + 36 = 88, ends at 88 + 382 = 470, and the button lies 58 above that, at
  // 412.
  EXPECT_EQ(right.min.x, 504);
  EXPECT_EQ(right.min.y, 412);
  const FrameRecord::Button left = MainButton("salvation");
  EXPECT_EQ(left.min.x, 16);
  EXPECT_EQ(left.min.y, 412);
  // The social row is centred by its drawn width: seven 44-pixel buttons (24 + two frame
  // paddings of 10) and six gaps of 8.
  ASSERT_EQ(ui->lastFrame.social.size(), 7u);
  const float rowLeft = ui->lastFrame.social.front().min.x;
  const float rowRight = ui->lastFrame.social.back().max.x;
  EXPECT_EQ(rowRight - rowLeft, 7 * 44 + 6 * 8);
  // The two edges of a centred row add up to the window's width of 1000: a row of 356 runs from
  // 322 to 678. The tolerance of 1 leaves room for rounding.
  EXPECT_NEAR(rowLeft + rowRight, 1000, 1);
}

TEST_F(MainScreen, LabelsAreUpperCasedLetterByLetterInEveryScript) {
  // Cyrillic letters take two bytes in UTF-8, so a byte-wise conversion would leave them in lower
  // case. Korean has no case and must come through unchanged. The later switches also show that a
  // label follows the catalog from one frame to the next.
  catalog->SetLanguage("ru");
  Open();
  SetState("interlude", 0);
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "УСТАНОВИТЬ");
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::DOWNLOADING);
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "ЗАГРУЗКА / СТОП");
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::IDLE);
  catalog->SetLanguage("es");
  SetState("interlude", 2);
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "ACTUALIZAR");
  catalog->SetLanguage("ko");
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "업데이트");
}

// The figures under a download's bar: binary units with one decimal, the rate, and the
// time left only while it is known.
TEST(TransferFigures, SizesRatesAndTimeLeft) {
  struct Case {
    std::int64_t done, total;
    double rate;
    std::int64_t left;
    const char* line;
  };
  // 1536 bytes are 1.5 KiB, and 2045 seconds are 34 minutes and 5 seconds; from an hour on, the
  // hours are added. The value -1 means the time left is unknown and drops the field, while 0
  // prints "0:00". At 1048575 bytes the unit has already moved on to "1.0 MiB" instead of showing
  // 1024.0 KiB. Negative amounts and rates count as 0.
  const Case cases[] = {
      {0, 1023, 0, -1, "0 B / 1023 B  0 B/s"},
      {1536, 1048576, 512, 2045, "1.5 KiB / 1.0 MiB  512 B/s  34:05"},
      {1048575, 5368709120, 1048576.0 * 2.5, 3600, "1.0 MiB / 5.0 GiB  2.5 MiB/s  1:00:00"},
      {-5, 0, -1, 0, "0 B / 0 B  0 B/s  0:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferFigures(c.done, c.total, c.rate, c.left), c.line);
  }
}

// The line above the bar names what the run does now; once the downloads are done and the
// options are unpacked, the last file's name is gone.
TEST_F(MainScreen, ProgressLineNamesThePhase) {
  struct Case {
    UpdaterStatus status;
    bool applyingOptions;
    std::string file, line;
  };
  // While the status is downloading or checking, applyingOptions wins over a file name left from
  // the last download. With READY or IDLE the line is empty, whatever the flag and the name still
  // hold.
  const Case cases[] = {
      {UpdaterStatus::DOWNLOADING, false, "data/big.pak", "File: data/big.pak"},
      {UpdaterStatus::DOWNLOADING, true, "data/big.pak", "Applying options..."},
      {UpdaterStatus::CHECKING_FILES, true, "", "Applying options..."},
      {UpdaterStatus::CHECKING_FILES, false, "", "File: Checking files"},
      {UpdaterStatus::VERIFYING, false, "x", "File: Verifying local files"},
      {UpdaterStatus::READY, false, "data/big.pak", ""},
      {UpdaterStatus::IDLE, true, "", ""},
  };
  for (const Case& c : cases) {
    // The snapshot is filled by hand, so this test needs no open UI, just the English catalog from
    // SetUp.
    ui::UpdaterSnapshot s;
    s.status = c.status;
    s.applyingOptions = c.applyingOptions;
    s.currentFile = c.file;
    SCOPED_TRACE(StatusName(c.status) + " options=" + std::to_string(c.applyingOptions));
    EXPECT_EQ(ui::ProgressLine(s, *catalog), c.line);
  }
}

// Sizes, rate and time left appear under the bar once a full second of data has come in.
TEST_F(MainScreen, DownloadShowsItsFiguresAfterTheFirstSecondOfData) {
  const std::string data = RandomBytes(300000, 3);
  nlohmann::json manifest{{"manifest_version", "v1"},
                          {"run_path", "data.bin"},
                          {"files", {{{"path", "data.bin"}, {"size", data.size()}, {"sha256", Sha256Hex(data)}}}}};
  server.PutFile("/interlude/manifest.json", manifest.dump());
  server.PutFile("/interlude/files/data.bin", data);
  // At this rate the 300000 bytes take about 5 seconds, which leaves the download running through
  // the one-second pause below.
  server.SetFault("/interlude/files/data.bin", {.bytesPerSecond = 60000});
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.install_path = (dir.path() / "Interlude").string(); });
  Open();
  SetState("interlude", 0);
  Frame();
  ASSERT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::RunStarted);
  bool receiving = false;
  // Waits for the first bytes and not merely for the status, since the first second counts from
  // the arrival of data.
  for (int i = 0; i < 500 && !receiving; ++i) {
    Frame();
    receiving = ui->Updater("interlude")->overallProgress() > 0 &&
                ui->Updater("interlude")->status() == UpdaterStatus::DOWNLOADING;
    if (!receiving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(receiving);
  Frame();
  EXPECT_FALSE(ui->lastFrame.transferFigures.count("interlude")) << "nothing before the first second";
  // Two clocks have to advance: the UI decides by the fixture's clock whether a second of data has
  // passed, while the updater measures its rate in real time.
  steady += 1100ms;
  std::this_thread::sleep_for(1s);  // the updater's rate is measured on the real clock
  Frame();
  ASSERT_TRUE(ui->lastFrame.transferFigures.count("interlude"));
  const std::string figures = ui->lastFrame.transferFigures.at("interlude");
  // 300000 / 1024 is 292.97, shown as 293.0. The amount received and the rate depend on timing, so
  // just their form is checked.
  EXPECT_NE(figures.find(" / 293.0 KiB  "), std::string::npos) << figures;
  EXPECT_NE(figures.find(" KiB/s"), std::string::npos) << figures;
  ui->Updater("interlude")->Stop();
}

TEST_F(MainScreen, PlayIsDebouncedForOneSecond) {
  InstallInterlude();
  // A check made at the present moment is recent enough for the game to start directly, so the
  // test sees the debounce and no pre-play check.
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime; });
  Open();
  SetState("interlude", 4);
  Frame();
  const ImVec2 play = Centre(MainButton("interlude"));
  Click(play);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].fullRunPath, (dir.path() / "Interlude").string() + "/game.sh");
  EXPECT_EQ(launches[0].installPath, (dir.path() / "Interlude").string());
  EXPECT_FALSE(MainButton("interlude").enabled);

  steady += 999ms;
  Click(play);
  EXPECT_EQ(launches.size(), 1u) << "a second click inside the second is ignored";
  EXPECT_FALSE(MainButton("interlude").enabled);

  // This is 1001 ms after the first click. The button is enabled again although another click came
  // 2 ms earlier, so an ignored click does not begin a new waiting time.
  steady += 2ms;
  Frame();
  EXPECT_TRUE(MainButton("interlude").enabled);
  Click(play);
  EXPECT_EQ(launches.size(), 2u);
  const std::string log = LogMessages();
  EXPECT_NE(log.find("[INFO] play clicked client=interlude installPath=" + (dir.path() / "Interlude").string() +
                     " runPath=game.sh fullRunPath=" + (dir.path() / "Interlude").string() + "/game.sh"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] dispatching background game launch client=interlude fullRunPath="), std::string::npos);
}

TEST_F(MainScreen, PlayChecksThePatchServerFirstOnlyAfterThreeHundredSeconds) {
  InstallInterlude();
  Open();
  struct Case {
    std::int64_t age;
    bool checks;
    bool preferredMirror;  // the mirror that answered last is asked alone, by the updater's own downloader
  };
  // The limit is exclusive: an age of 300 seconds starts the game without asking the server, and
  // 301 asks first. The third case repeats the check with a stored preferred mirror.
  for (const Case c : {Case{300, false, false}, Case{301, true, false}, Case{301, true, true}}) {
    SCOPED_TRACE("last check " + std::to_string(c.age) + " s ago, preferred mirror " + std::to_string(c.preferredMirror));
    config->ModifyClient("interlude", [&](ClientEntry& e) {
      e.last_run_check = unixTime - c.age;
      e.install_state = 4;
      e.preferred_patch_base_url = c.preferredMirror ? server.BaseUrl() : "";
      // This stamp uses the real time, unlike last_run_check, which follows the fixture's fixed
      // clock.
      e.preferred_patch_base_url_set_at = c.preferredMirror ? std::time(nullptr) : 0;
    });
    ui->Updater("interlude")->Stop();  // as the stop button leaves it: every stop flag raised
    server.ClearRequests();
    launches.clear();
    // Carries the clock past the debounce of the click in the previous case; that click would
    // otherwise swallow this one.
    steady += 2s;
    // The check runs on the updater's worker: the click returns at once.
    EXPECT_EQ(PlayAndWait("interlude"), c.checks ? ui::ClickResult::CheckStarted : ui::ClickResult::GameLaunched);
    EXPECT_EQ(server.RequestsFor("/interlude/manifest.json").empty(), !c.checks);
    EXPECT_EQ(launches.size(), 1u);
    // The time is renewed in all three cases, so a start that needed no check also begins a new
    // period, and it is written to the file as well as kept in memory.
    EXPECT_EQ(config->FindClient("interlude")->last_run_check, unixTime);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["clients"]["interlude"]["last_run_check"], unixTime);
  }
}

TEST_F(MainScreen, PrePlayCheckThatFindsUpdatesStartsTheUpdateInsteadOfTheGame) {
  InstallInterlude();
  const std::string data = RandomBytes(200000, 7);
  const std::string game = ReadFile(dir.path() / "Interlude" / "game.sh");
  // The new manifest keeps game.sh as it is and adds data.bin, which is not on disk, so the check
  // has exactly one file to report as missing.
  nlohmann::json manifest{{"manifest_version", "v2"},
                          {"run_path", "game.sh"},
                          {"files",
                           {{{"path", "game.sh"}, {"size", game.size()}, {"sha256", Sha256Hex(game)}},
                            {{"path", "data.bin"}, {"size", data.size()}, {"sha256", Sha256Hex(data)}}}}};
  server.PutFile("/interlude/manifest.json", manifest.dump());
  server.PutFile("/interlude/files/data.bin", data);
  // The 200000 bytes take about 4 seconds at this rate, enough to see the stop button and press it
  // during the download.
  server.SetFault("/interlude/files/data.bin", {.bytesPerSecond = 50000});
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime - 1000; });
  Open();
  SetState("interlude", 4);
  Frame();
  // The check has ended when this returns. It found an update, so a full run follows the
  // check-only run in the log and the game stays unstarted.
  EXPECT_EQ(PlayAndWait("interlude"), ui::ClickResult::CheckStarted);
  EXPECT_TRUE(launches.empty());
  EXPECT_NE(LogMessages().find("updater worker thread started client=interlude mode=check_only"), std::string::npos);
  EXPECT_NE(LogMessages().find("updater worker thread started client=interlude mode=full"), std::string::npos);
  steady += 2s;  // past the click's debounce
  // The button turns into the stop button while the update runs; a click stops it. (The
  // label is part of the button's id, so the click waits for the download, whose label
  // stays while the trickled file comes in.)
  bool busy = false;
  for (int i = 0; i < 300 && !busy; ++i) {
    Frame();
    busy = MainButton("interlude").label == "DOWNLOAD / STOP";
    if (!busy) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(busy) << MainButton("interlude").label;
  // The stop returns at once; the button says so and waits until the worker has ended.
  ImGui::GetIO().MousePos = Centre(MainButton("interlude"));
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Stopped);
  // The worker's thread has not been joined: the click asks it to stop and leaves it to end by
  // itself, so the UI thread does not wait.
  EXPECT_TRUE(ui->Updater("interlude")->WorkerJoinable());
  Frame();
  // The worker may already have ended by the time of this frame, in which case there is no waiting
  // state to see. The label and the ignored click are therefore checked just while the run is
  // still open.
  if (!ui->Updater("interlude")->runFinished()) {
    EXPECT_EQ(MainButton("interlude").label, "STOPPING");
    EXPECT_FALSE(MainButton("interlude").enabled);
    EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Nothing);
  }
  for (int i = 0; i < 500 && !ui->Updater("interlude")->runFinished(); ++i) std::this_thread::sleep_for(10ms);
  steady += 2s;  // past the click's debounce
  Frame();
  // A stop the player asked for is no failure: no error line, and the half-updated client
  // needs its update.
  EXPECT_EQ(ui->Updater("interlude")->status(), UpdaterStatus::IDLE);
  EXPECT_EQ(ui->Updater("interlude")->ErrorText(), "");
  EXPECT_EQ(MainButton("interlude").label, "UPDATE");
  EXPECT_TRUE(MainButton("interlude").enabled);
  EXPECT_NE(LogMessages().find("updater run stopped by the player client=interlude"), std::string::npos);
  EXPECT_EQ(LogMessages().find("errorKey=error_download_failed"), std::string::npos);
}

// Every failure the engine classifies reaches the card as its own text, in every
// language; an error without a key still says that something failed.
TEST_F(MainScreen, EveryErrorShowsItsReasonOnTheCardInEveryLanguage) {
  Open();
  SetState("interlude", 4);
  ClientUpdater& u = *ui->Updater("interlude");
  u.SetStatusForTest(UpdaterStatus::STATUS_ERROR);
  for (const char* language : {"en", "es", "pt", "ru", "cn", "ko"}) {
    catalog->SetLanguage(language);
    std::vector<std::string_view> keys(kErrorTextKeys.begin(), kErrorTextKeys.end());
    // The empty key at the end stands for an error set without a reason; it has to show the text
    // of error_download_failed.
    keys.push_back("");
    for (std::string_view key : keys) {
      SCOPED_TRACE(std::string(language) + " key=" + std::string(key));
      u.SetErrorKey(std::string(key));
      Frame();
      const auto line = ui->lastFrame.errorLines.find("interlude");
      ASSERT_NE(line, ui->lastFrame.errorLines.end());
      const std::string expected = catalog->Text(key.empty() ? "error_download_failed" : key);
      EXPECT_EQ(line->second, expected);
      // The catalog returns the key itself when it has no text for it. Being equal to the
      // catalog's answer is thus not enough; the line must also differ from the key to prove that
      // a text exists.
      EXPECT_NE(line->second, key.empty() ? "error_download_failed" : std::string(key)) << "no text for the key";
      EXPECT_EQ(ui->lastFrame.statusBadges.at("interlude"), catalog->Text("status_label") + ": " + catalog->Text("error"));
    }
  }
  u.ResetToIdle();
}

// A run that has set its last status but whose worker has not ended still owns the
// updater: the button waits, disabled, and a click does nothing on the UI thread.
TEST_F(MainScreen, MainButtonWaitsForARunThatHasNotEnded) {
  InstallInterlude();
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime - 1000; });
  Open();
  SetState("interlude", 4);
  // The next request for the manifest never gets its headers, which keeps a real worker inside its
  // run while the test changes the visible status.
  server.SetFault("/interlude/manifest.json", {.headerDelayMs = Fault::kForever, .count = 1});
  ClientUpdater& u = *ui->Updater("interlude");
  // The start-up check may have logged a request of its own, so the search looks at what is logged
  // from here on.
  const std::size_t started = LogMessages().size();
  u.StartCheckOnly();
  // The check waits on the manifest, whose answer never comes.
  for (int i = 0; i < 500 && LogMessages().substr(started).find("DownloadString url=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(LogMessages().substr(started).find("DownloadString url="), std::string::npos);
  // What the end of a check-only run looks like from the window before its worker returns.
  u.SetStatusForTest(UpdaterStatus::IDLE);
  steady += 2s;
  Frame();
  EXPECT_FALSE(MainButton("interlude").enabled);
  // The status says idle, yet the label comes from the run that is still open. Judged by status
  // alone, the button would offer PLAY and a click would meet an updater that is still in use.
  EXPECT_EQ(MainButton("interlude").label, "CHECK / STOP");
  // A check on the UI thread would have to ask for the manifest and would log that. The log after
  // this mark shows that the click did not begin one.
  const std::size_t mark = LogMessages().size();
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Nothing);
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(LogMessages().substr(mark).find("manifest"), std::string::npos) << "no check ran on the UI thread";
  // Ends the hanging request, so the UI can be torn down without waiting for an answer.
  u.Stop();
}

// The pre-play check runs on the worker while the frames go on; stopped, it starts no game.
TEST_F(MainScreen, StoppedPrePlayCheckStartsNoGame) {
  InstallInterlude();
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime - 1000; });
  Open();
  SetState("interlude", 4);
  // Every answer held back (the start-up check may have asked too).
  server.SetFault("/interlude/manifest.json", {.headerDelayMs = Fault::kForever, .count = 100});
  // Measured in real time: if the click fetched the manifest itself, the held-back answer would
  // keep it here far longer than a second.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::CheckStarted);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the click does not wait for the manifest";
  bool checking = false;
  for (int i = 0; i < 300 && !checking; ++i) {
    Frame();
    checking = ui->Updater("interlude")->status() == UpdaterStatus::CHECKING_FILES;
    if (!checking) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(checking) << MainButton("interlude").label;
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "CHECK / STOP");
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Stopped);
  // A stop that meets the manifest attempt as it starts ends with the attempt's 5 s limit.
  for (int i = 0; i < 1500 && ui->prePlayChecks.count("interlude"); ++i) {
    std::this_thread::sleep_for(10ms);
    Frame();
  }
  // The entry leaves prePlayChecks once the stopped run has been noticed in a frame. After that no
  // later frame can turn the check into a launch.
  EXPECT_FALSE(ui->prePlayChecks.count("interlude"));
  EXPECT_TRUE(launches.empty());
  EXPECT_NE(LogMessages().find("[INFO] pre-play check stopped, game not started client=interlude"), std::string::npos);
}

// The player clicked play and minimised the window: the game starts when the check ends,
// not when the window is shown again.
TEST_F(MainScreen, APrePlayCheckThatEndsWhileTheWindowIsMinimisedStartsTheGame) {
  InstallInterlude();
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime - 1000; });
  Open();
  SetState("interlude", 4);
  Frame();
  ASSERT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::CheckStarted);
  auto& backend = static_cast<FakeBackend&>(ui->backend());
  backend.minimised = true;
  backend.pumps = backend.presents = 0;
  // An upper limit for the case that the game never starts: with the 1 ms sleep in the hook, 20000
  // passes last at least 20 seconds before the loop gives up.
  backend.passes = 20000;
  // Ends the loop as soon as a launch has been recorded. The sleep gives the worker time, since
  // the fake WaitEvents does not pause.
  backend.onPump = [&](int) {
    if (!launches.empty()) backend.passes = 0;
    std::this_thread::sleep_for(1ms);
  };
  ui->RunFrameLoop();
  backend.onPump = nullptr;
  backend.minimised = false;
  EXPECT_EQ(launches.size(), 1u);
  // The check was collected and the game started from the loop itself, without a single frame
  // being drawn.
  EXPECT_EQ(backend.presents, 0);
}

// The pre-play check may move the game to a new run path: the game starts from it.
TEST_F(MainScreen, PlayStartsTheRunPathThePrePlayCheckLeft) {
  InstallInterlude();
  const std::string game = ReadFile(dir.path() / "Interlude" / "game.sh");
  // The new start file has the same content as game.sh and is already on disk with the right hash,
  // so the check finds no update. The run path is the one thing that differs from the stored
  // entry.
  WriteFile(dir.path() / "Interlude" / "play.sh", game);
  nlohmann::json manifest{{"manifest_version", "v1"},
                          {"run_path", "play.sh"},
                          {"files",
                           {{{"path", "game.sh"}, {"size", game.size()}, {"sha256", Sha256Hex(game)}},
                            {{"path", "play.sh"}, {"size", game.size()}, {"sha256", Sha256Hex(game)}}}}};
  server.PutFile("/interlude/manifest.json", manifest.dump());
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime - 1000; });
  Open();
  SetState("interlude", 4);
  Frame();
  EXPECT_EQ(PlayAndWait("interlude"), ui::ClickResult::CheckStarted);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].fullRunPath, (dir.path() / "Interlude").string() + "/play.sh");
}

TEST_F(MainScreen, InstallNeedingElevationRelaunchesInsteadOfStarting) {
  Open();
  SetState("interlude", 0);
  needsElevation = true;
  // The refusal comes before a run is created. As relaunchElevated answers false here, the
  // launcher remains open, and the error key tells the player why nothing happened.
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Refused);
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(ui->Updater("interlude")->ErrorKey(), "error_admin_required");
  EXPECT_NE(LogMessages().find("[WARN] install_or_update requires elevation client=interlude installPath="),
            std::string::npos);
  EXPECT_EQ(LogMessages().find("updater worker thread started client=interlude mode=full"), std::string::npos);
}

TEST_F(MainScreen, ModernSwitchSelectsTheClientOfTheLeftCardAndSavesIt) {
  Open();
  EXPECT_EQ(ui->selectedModernClient, "salvation");
  EXPECT_TRUE(ui->lastFrame.mainButtons.count("salvation"));
  EXPECT_TRUE(SameColour(ui->lastFrame.modernSwitch.at("salvation").colour, ui::kSelectedSwitch.normal));
  EXPECT_FALSE(SameColour(ui->lastFrame.modernSwitch.at("classic").colour, ui::kSelectedSwitch.normal));

  // One card is shared by the two modern clients, so selecting classic also removes salvation's
  // main button from the frame record.
  Click(Centre(ui->lastFrame.modernSwitch.at("classic")));
  Frame();
  EXPECT_EQ(ui->selectedModernClient, "classic");
  EXPECT_TRUE(ui->lastFrame.mainButtons.count("classic"));
  EXPECT_FALSE(ui->lastFrame.mainButtons.count("salvation"));
  EXPECT_TRUE(SameColour(ui->lastFrame.modernSwitch.at("classic").colour, ui::kSelectedSwitch.normal));
  EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["selected_modern_client"], "classic");
}

TEST_F(MainScreen, FooterLinksTheAccountPageOfTheLanguageOrShowsNoLink) {
  struct Case {
    std::string url, urlEs, language, expected;
  };
  // The Spanish address is used for Spanish and nothing else, and an empty one falls back to the
  // general address. With both empty, accountUrl is empty and there is no link to click.
  const Case cases[] = {
      {"https://example.test/manage-accounts", "https://es.example.test/manage-accounts", "en",
       "https://example.test/manage-accounts"},
      {"https://example.test/manage-accounts", "https://es.example.test/manage-accounts", "es",
       "https://es.example.test/manage-accounts"},
      {"https://example.test/manage-accounts", "", "es", "https://example.test/manage-accounts"},
      {"", "", "en", ""},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.url + " " + c.urlEs);
    settings.account_url = c.url;
    settings.account_url_es = c.urlEs;
    config->ApplyDeploymentSettings(settings);
    config->SetLanguage(c.language);
    opened.clear();
    Frame();
    EXPECT_EQ(ui->lastFrame.accountUrl, c.expected);
    if (c.expected.empty()) continue;
    // The link is no button; its recorded corners are put into one so that Centre can be used on
    // it.
    const FrameRecord::Button link{"", ui->lastFrame.accountLinkMin, ui->lastFrame.accountLinkMax, {}, true};
    EXPECT_GT(link.max.x - link.min.x, 50);
    Click(Centre(link));
    EXPECT_EQ(opened, std::vector<std::string>{c.expected});
  }
}

TEST_F(MainScreen, SocialLinksAreActiveOnlyWithUrlAndIcon) {
  // The icons are written before Open because the textures are loaded while the UI is being
  // initialised; a file added later would not be seen.
  WritePng("assets/halvorn.png");
  WritePng("assets/twitch.png");
  settings.social_urls = {{"website", "https://example.test/"}, {"discord", "https://discord.example.test/"}};
  config->ApplyDeploymentSettings(settings);
  Open();
  ASSERT_EQ(ui->lastFrame.social.size(), 7u);
  EXPECT_TRUE(Social("website").active);
  EXPECT_FALSE(Social("discord").active) << "URL without its icon";
  EXPECT_FALSE(Social("twitch").active) << "icon without its URL";
  EXPECT_FALSE(Social("youtube").active);
  // The row is 356 wide (seven buttons of 44 and six gaps of 8), so in a window of 1000 it starts
  // at 322.
  EXPECT_EQ(Social("website").min.x, (1000 - 356) / 2);
  EXPECT_EQ(Social("website").min.y, 600 - 68);

  const std::string inactive = "Set the URL in settings.bin and make sure the PNG exists in assets";
  for (const char* name : {"discord", "twitch"}) {
    const auto& s = Social(name);
    // An inactive link still takes the pointer, so its tooltip can say what is missing, but the
    // click opens nothing.
    Click(ImVec2((s.min.x + s.max.x) / 2, (s.min.y + s.max.y) / 2));
    EXPECT_EQ(ui->lastFrame.hoveredTooltip, inactive) << name;
  }
  EXPECT_TRUE(opened.empty());
  const auto& web = Social("website");
  Click(ImVec2((web.min.x + web.max.x) / 2, (web.min.y + web.max.y) / 2));
  EXPECT_EQ(ui->lastFrame.hoveredTooltip, "Website");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/"});
}

// A link the system cannot open is shown for a few seconds, for the player to copy.
TEST_F(MainScreen, ALinkThatCannotBeOpenedIsShownToCopy) {
  settings.account_url = "https://example.test/manage-accounts";
  config->ApplyDeploymentSettings(settings);
  Open();
  EXPECT_EQ(ui->lastFrame.unopenedLinkShown, "");
  openFails = true;
  const ImVec2 link((ui->lastFrame.accountLinkMin.x + ui->lastFrame.accountLinkMax.x) / 2,
                    (ui->lastFrame.accountLinkMin.y + ui->lastFrame.accountLinkMax.y) / 2);
  Click(link);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ui->lastFrame.unopenedLinkShown, opened[0]);
  EXPECT_EQ(Control("unopened_link").label, opened[0]);
  // Five seconds after the click the address is still there, and after ten it is gone. The test
  // leaves the exact moment in between open.
  steady += 5s;
  Frame();
  EXPECT_EQ(ui->lastFrame.unopenedLinkShown, opened[0]);
  steady += 5s;
  Frame();
  EXPECT_EQ(ui->lastFrame.unopenedLinkShown, "");

  openFails = false;
  Click(link);
  EXPECT_EQ(ui->lastFrame.unopenedLinkShown, "") << "an opened link needs no copy";
}

// The folder picker answers on its own thread: frames go on while it is open, a second
// click opens no second picker, and its answer becomes the install folder.
TEST_F(MainScreen, FolderPickerLeavesTheFramesRunning) {
  std::promise<std::string> answer;
  std::shared_future<std::string> answered = answer.get_future().share();
  std::atomic<int> opened{0};
  // The picker blocks until the test sets the promise. If the click called it on the UI thread,
  // the frames below would hang at this point.
  picker = [&] {
    ++opened;
    return answered.get();
  };
  Open();
  SetState("interlude", 0);
  Frame();
  Click(Centre(Control("browse##interlude")));
  // The picker's thread may start a moment after the click on a busy machine.
  for (int i = 0; i < 1000 && opened.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_FALSE(Control("browse##interlude").enabled) << "the picker is open";
  Click(Centre(Control("browse##interlude")));
  std::this_thread::sleep_for(100ms);  // time for a second picker's thread, were one started
  EXPECT_EQ(opened.load(), 1);
  // The blanks and non-ASCII letters have to survive the way from the picker into the
  // configuration unchanged.
  const std::string folder = (dir.path() / "Spiele mit Leerzeichen" / "Ünïcode").string();
  answer.set_value(folder);
  // The answer reaches the configuration during a frame, so frames are drawn until it is there,
  // for about a second at most.
  for (int i = 0; i < 200 && config->FindClient("interlude")->install_path != folder; ++i) {
    std::this_thread::sleep_for(5ms);
    Frame();
  }
  EXPECT_EQ(config->FindClient("interlude")->install_path, folder);
  Frame();
  EXPECT_TRUE(Control("browse##interlude").enabled);
}

TEST_F(MainScreen, StartupCheckRunsOnlyForClientsThatLookInstalled) {
  // The three installs differ in what is on disk: classic has its run file, interlude is an empty
  // folder and salvation holds an unrelated file. A folder that exists or is not empty must not
  // pass for an install.
  WriteFile(dir.path() / "Classic" / "bin" / "game.sh", "#!/bin/sh\n");
  fs::create_directories(dir.path() / "Interlude");
  WriteFile(dir.path() / "Salvation" / "readme.txt", "no game here");
  config->ModifyClient("classic", [&](ClientEntry& e) {
    e.install_path = (dir.path() / "Classic").string();
    e.run_path = "bin/game.sh";
  });
  config->ModifyClient("interlude", [&](ClientEntry& e) {
    e.install_path = (dir.path() / "Interlude").string();
    e.run_path = "game.sh";
  });
  config->ModifyClient("salvation", [&](ClientEntry& e) {
    e.install_path = (dir.path() / "Salvation").string();
    e.run_path = "game.sh";
  });
  // All three claim to be ready, so the states seen below can come just from the look at the disk
  // during construction.
  for (const char* c : {"classic", "interlude", "salvation"}) SetState(c, 4);
  // Built without the help of Open, which stops the start-up checks that this test is about. The
  // constructor alone starts them; the window is never initialised.
  ui = std::make_unique<LauncherUi>(*config, *catalog, std::make_unique<FakeBackend>());
  const std::string log = LogMessages();
  EXPECT_EQ(config->FindClient("classic")->install_state, 1);
  EXPECT_NE(log.find("updater worker thread started client=classic mode=check_only"), std::string::npos);
  for (const char* c : {"interlude", "salvation"}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(config->FindClient(c)->install_state, 0);
    EXPECT_NE(log.find(std::string("[INFO] skipping startup check for fresh client=") + c + " state=NOT_INSTALLED"),
              std::string::npos);
    EXPECT_EQ(log.find(std::string("updater worker thread started client=") + c), std::string::npos);
  }
}

TEST_F(MainScreen, AScriptWithoutAFontFallsBackToEnglish) {
  struct Case {
    std::string language;
    bool korean, chinese;
    std::string after;
  };
  // Korean and Chinese each depend on a font of their own: having one does not help the other.
  // Russian is drawn with the base font and is kept even when both are absent.
  const Case cases[] = {{"ko", false, true, "en"}, {"cn", true, false, "en"}, {"ko", true, false, "ko"},
                        {"ru", false, false, "ru"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " korean=" + std::to_string(c.korean) + " chinese=" + std::to_string(c.chinese));
    fonts = ui::PlatformFontCandidates();
    if (!c.korean) fonts->korean = {{"/nonexistent/korean.ttf"}};
    if (!c.chinese) fonts->chinese = {{"/nonexistent/chinese.ttc"}};
    config->SetLanguage(c.language);
    catalog->SetLanguage(c.language);
    // Begins a new log for each case; a warning from the case before would otherwise be found
    // again.
    StartLog();
    Open();
    const bool warned = LogMessages().find("[WARN] requested launcher UI language has no compatible font, falling back "
                                           "to english") != std::string::npos;
    EXPECT_EQ(warned, c.after != c.language);
    EXPECT_EQ(config->Language(), c.after);
    EXPECT_EQ(catalog->CurrentCode(), c.after);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["language"], c.after);
    // Assigning in the next Open would construct the new UI before destroying the old one, so the
    // old one is ended first.
    ui.reset();
  }
}

// Frames are drawn when something may look different, focused or not: the first pass,
// input (three frames, for ImGui to settle), an updater's change, a run, a deadline.
TEST_F(MainScreen, FrameLoopDrawsWhenSomethingChangedAndOtherwiseWaits) {
  Open();
  auto& backend = static_cast<FakeBackend&>(ui->backend());
  // The status is `before` for the first five passes and `after` from the sixth on; an
  // input event or the end of a click's debounce, when the case has one, comes with pass 6.
  struct Case {
    bool foreground;
    UpdaterStatus before, after;
    bool input, cooldownEnds;
    int presents, waits;  // in 10 passes
  };
  using S = UpdaterStatus;
  // Each row adds up to ten passes. Input in pass 6 gives the first frame plus three, so 4 drawn
  // and 6 waited. A run that begins in pass 6 gives the first frame plus passes 6 to 10, so 6
  // drawn. A run that ends in pass 6 has drawn passes 1 to 5 and needs pass 6 to show the result,
  // so again 6.
  const Case cases[] = {
      {true, S::IDLE, S::IDLE, false, false, 1, 9},  // focused and idle: nothing to draw
      {false, S::IDLE, S::IDLE, false, false, 1, 9},  // the first pass draws what start-up left
      {true, S::IDLE, S::IDLE, true, false, 4, 6},   // input: three frames
      {false, S::IDLE, S::IDLE, false, true, 2, 8},  // the button comes back: one frame
      {false, S::READY, S::READY, false, false, 1, 9},
      {false, S::STATUS_ERROR, S::STATUS_ERROR, false, false, 1, 9},
      {false, S::DOWNLOADING, S::DOWNLOADING, false, false, 10, 0},
      {true, S::UPDATING_LAUNCHER, S::UPDATING_LAUNCHER, false, false, 10, 0},
      {false, S::IDLE, S::CHECKING_FILES, false, false, 6, 4},  // drawn from the pass that sees the run
      {false, S::DOWNLOADING, S::READY, false, false, 6, 4},    // one more frame shows the end of the run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusName(c.before) + " then " + StatusName(c.after) + (c.input ? " with input" : "") +
                 (c.cooldownEnds ? " with a debounce ending" : "") +
                 (c.foreground ? " focused" : " in the background"));
    ClientUpdater* updater = ui->Updater("classic");
    updater->SetStatusForTest(c.before);
    ui->playCooldowns.clear();
    // The debounce ends 5 seconds ahead and the hook moves the clock by 10 in pass 6, so the
    // deadline passes there without input and without a change of status.
    if (c.cooldownEnds) ui->playCooldowns["classic"] = steady + 5s;
    backend.onPump = [&](int pump) {
      if (pump != 6) return;
      if (c.after != c.before) updater->SetStatusForTest(c.after);
      if (c.input) ++backend.inputs;
      if (c.cooldownEnds) steady += 10s;
    };
    backend.foreground = c.foreground;
    // Each call of the loop counts from zero, so the pass numbers in the hook and the totals
    // belong to this case alone.
    backend.pumps = backend.waits = backend.presents = 0;
    backend.passes = 10;
    ui->RunFrameLoop();
    EXPECT_EQ(backend.presents, c.presents);
    EXPECT_EQ(backend.waits, c.waits);
  }
  ui->playCooldowns.clear();
  ui->Updater("classic")->SetStatusForTest(UpdaterStatus::IDLE);
}

TEST_F(MainScreen, MissingAssetsAreLoggedAndLettersDrawnInstead) {
  Open();
  const std::string log = LogMessages();
  std::size_t loading = 0, failed = 0;
  // The position moves one past each hit, so the next search finds the following line and not the
  // same one again.
  for (std::size_t at = 0; (at = log.find("[INFO] loading texture: assets/", at)) != std::string::npos; ++at) ++loading;
  for (std::size_t at = 0; (at = log.find("[ERROR] failed to load texture: assets/", at)) != std::string::npos; ++at) {
    ++failed;
  }
  // Seventeen is one background, three action icons, six flags and seven social icons. The working
  // directory has no assets folder, so each attempt also fails.
  EXPECT_EQ(loading, 17u);
  EXPECT_EQ(failed, 17u);
  EXPECT_EQ(ui->backgroundTexture, nullptr);
  // The action icons differ from the flags and social icons: a failed load leaves an entry without
  // a texture there, while the other two maps stay empty.
  EXPECT_EQ(ui->actionIcons.size(), 3u) << "action icons keep their key without a texture";
  EXPECT_TRUE(ui->flagIcons.empty());
  EXPECT_TRUE(ui->socialIcons.empty());
}


TEST_F(MainScreen, MaintenanceButtonsShowLettersAndWorkOnlyForAnInstalledClient) {
  InstallInterlude();
  Open();
  struct Case {
    int state;
    bool enabled;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{4, true}}) {
    SCOPED_TRACE("install_state " + std::to_string(c.state));
    SetState("interlude", c.state);
    Frame();
    for (const auto& [name, letter] : {std::pair{"repair", "R"}, std::pair{"settings", "S"}, std::pair{"uninstall", "U"}}) {
      const FrameRecord::Button& b = Control(std::string(name) + "##interlude");
      EXPECT_EQ(b.label, letter) << "no icon files: the letter is drawn";
      EXPECT_EQ(b.enabled, c.enabled) << name;
    }
  }
  SetState("interlude", 0);
  Frame();
  // The buttons are drawn disabled for a client that is not installed. The clicks must open no
  // confirmation, start no repair and leave the files alone.
  for (const char* name : {"repair", "settings", "uninstall"}) Click(Centre(Control(std::string(name) + "##interlude")));
  EXPECT_TRUE(ui->lastFrame.popupsOpen.empty());
  EXPECT_EQ(LogMessages().find("repair requested"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "Interlude" / "game.sh"));
}

TEST_F(MainScreen, RepairStartsAVerifyingRunOrRelaunchesElevatedUnderAProtectedFolder) {
  InstallInterlude();
  Open();
  SetState("interlude", 1);
  // The refusal comes first: with a protected folder no run may start, and the missing "repair
  // requested" line shows that the elevation test precedes everything else the button does.
  needsElevation = true;
  Frame();
  Click(Centre(Control("repair##interlude")));
  EXPECT_EQ(relaunches, 1);
  EXPECT_NE(LogMessages().find("[WARN] repair requires elevation client=interlude installPath=" +
                               (dir.path() / "Interlude").string()),
            std::string::npos);
  EXPECT_EQ(LogMessages().find("repair requested"), std::string::npos);
  EXPECT_EQ(LogMessages().find("updater worker thread started client=interlude mode=full"), std::string::npos);
  EXPECT_EQ(ui->Updater("interlude")->ErrorKey(), "error_admin_required");

  needsElevation = false;
  Click(Centre(Control("repair##interlude")));
  EXPECT_EQ(relaunches, 1);
  EXPECT_NE(LogMessages().find("[INFO] repair requested client=interlude"), std::string::npos);
  EXPECT_NE(LogMessages().find("updater worker thread started client=interlude mode=full"), std::string::npos);
  EXPECT_TRUE(ui->Updater("interlude")->forceRepair()) << "every file is verified";
  EXPECT_EQ(ui->clientNotices["interlude"], "Repair started: all files are being verified.");
  // Starting the repair clears the error_admin_required of the refused attempt, so the card does
  // not go on showing a reason that no longer holds.
  EXPECT_EQ(ui->Updater("interlude")->ErrorKey(), "");
}

TEST_F(MainScreen, UninstallAsksFirstAndKeepsWhatThePlayerAdded) {
  InstallInterlude();
  Open();
  CheckClient("interlude");
  // The record a run that installed it would have left.
  const std::string install = (dir.path() / "Interlude").string();
  ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("interlude"),
                                 MergeInstalledFiles(LoadInstalledFiles(InstalledFilesPath("interlude"), install),
                                                     install, {"game.sh"})));
  // This file is in neither the record nor the manifest, which is what marks it as the player's
  // own and lets it outlive the uninstall.
  WriteFile(dir.path() / "Interlude" / "screenshot.png", "mine");
  SetState("interlude", 4);
  Frame();
  Click(Centre(Control("uninstall##interlude")));
  ASSERT_EQ(ui->lastFrame.popupsOpen, std::vector<std::string>{"Uninstall client##interlude"});
  Click(Centre(Control("cancel##interlude")));
  EXPECT_TRUE(ui->lastFrame.popupsOpen.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "Interlude" / "game.sh"));

  Click(Centre(Control("uninstall##interlude")));
  // Elevation is asked for when DELETE is clicked, not when the confirmation opens, so the flag is
  // raised between the two clicks.
  needsElevation = true;
  Click(Centre(Control("delete##interlude")));
  EXPECT_EQ(relaunches, 1);
  EXPECT_NE(LogMessages().find("[WARN] uninstall requires elevation client=interlude"), std::string::npos);
  EXPECT_EQ(ui->lastFrame.popupsOpen.size(), 1u) << "a refused delete keeps the confirmation open";
  EXPECT_TRUE(fs::exists(dir.path() / "Interlude" / "game.sh"));

  // The confirmation names what goes, and DELETE does not look like CANCEL.
  EXPECT_EQ(ui->lastFrame.uninstallTarget.first, "Interlude (Original Client) - Low Spec Computers");
  EXPECT_EQ(ui->lastFrame.uninstallTarget.second, install);
  EXPECT_TRUE(SameColour(Control("delete##interlude").colour, ui::kDangerButton.normal));
  EXPECT_FALSE(SameColour(Control("delete##interlude").colour, Control("cancel##interlude").colour));

  needsElevation = false;
  // Puts a finished run's status on the card, so that the idle badge after the uninstall shows a
  // reset and not just a status that was idle anyway.
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::READY);
  Click(Centre(Control("delete##interlude")));
  EXPECT_TRUE(ui->lastFrame.popupsOpen.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "game.sh"));
  // The last run's READY went with the install.
  EXPECT_EQ(ui->lastFrame.statusBadges.at("interlude"), "Status: Idle");
  EXPECT_EQ(MainButton("interlude").label, "INSTALL");
  EXPECT_EQ(ReadFile(dir.path() / "Interlude" / "screenshot.png"), "mine");
  EXPECT_EQ(config->FindClient("interlude")->install_state, 0);
  // The version goes back to "0.0.0" in the saved file, so after a restart the client is not taken
  // for an up-to-date install.
  EXPECT_EQ(SavedClient("interlude")["version"], "0.0.0");
}

// Files the launcher unpacked from option archives are its own: the uninstall takes them
// with the manifest's files and keeps only what the player made.
TEST_F(MainScreen, UninstallRemovesWhatTheOptionsUnpacked) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  const std::string install = (dir.path() / "Interlude").string();
  // The saved record names game.sh and nothing else. The two unpacked files are missing from it,
  // so their removal below shows that applying the options makes them known to the uninstall.
  ASSERT_TRUE(SaveInstalledFiles(InstalledFilesPath("interlude"),
                                 MergeInstalledFiles(std::nullopt, install, {"game.sh"})));
  config->ModifyClient("interlude", [&](ClientEntry& e) {
    e.custom_settings = {{"language", "spanish"}, {"borderless", true}};
  });
  // Called directly and not through the dialog, so the archives are unpacked when it returns and
  // no job has to be waited for.
  ASSERT_TRUE(ui::ApplyClientSettings(*config->FindClient("interlude"), *ui->Updater("interlude")));
  ASSERT_EQ(ReadFile(dir.path() / "Interlude" / "system" / "borderless.ini"), "on");
  // Lies in the same folder as the unpacked files, so removing that folder as a whole would take
  // it along and fail the test.
  WriteFile(dir.path() / "Interlude" / "system" / "my_macros.txt", "mine");
  SetState("interlude", 4);
  Frame();
  Click(Centre(Control("uninstall##interlude")));
  Click(Centre(Control("delete##interlude")));
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "game.sh"));
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "system" / "lang.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "system" / "borderless.ini"));
  EXPECT_EQ(ReadFile(dir.path() / "Interlude" / "system" / "my_macros.txt"), "mine");
  EXPECT_EQ(config->FindClient("interlude")->install_state, 0);
}

// Without a record of installed files, a folder holding a file named like one of the
// launcher's own is not deleted whole: the client stays installed and its updater carries
// the reason, instead of a card that claims the client is gone.
TEST_F(MainScreen, RefusedUninstallKeepsTheClientAndItsReason) {
  InstallInterlude();
  Open();
  CheckClient("interlude");
  // No record of installed files is saved in this test. The file in the subfolder has the name of
  // the launcher's settings file, which is enough to refuse deleting the folder as a whole.
  WriteFile(dir.path() / "Interlude" / "old" / "settings.bin", "another launcher's");
  SetState("interlude", 4);
  const std::string version = config->FindClient("interlude")->version;
  Frame();
  Click(Centre(Control("uninstall##interlude")));
  Click(Centre(Control("delete##interlude")));

  EXPECT_TRUE(ui->lastFrame.popupsOpen.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "Interlude" / "game.sh"));
  EXPECT_EQ(config->FindClient("interlude")->install_state, 4);
  EXPECT_EQ(config->FindClient("interlude")->version, version);
  EXPECT_EQ(ui->Updater("interlude")->ErrorKey(), "error_uninstall_refused");
  EXPECT_NE(LogMessages().find("[WARN] uninstall refused to delete folder without a file record client=interlude"),
            std::string::npos);
}

TEST_F(MainScreen, SettingsDialogShowsTheStoredValuesAndTheFirstChoiceForAnUnknownOne) {
  InstallInterludeWithSettings();
  struct Case {
    nlohmann::json language, borderless;
    std::string preview;
    bool checked;
  };
  // The language preview falls back to the first choice for an unknown word, for a missing value
  // and for a value that is not text. The toggle accepts true and the text "true"; "yes" and the
  // number 1 count as off.
  const Case cases[] = {{"spanish", true, "Spanish", true},
                        {"klingon", "true", "English", true},
                        {nullptr, "yes", "English", false},
                        {true, 1, "English", false}};
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.dump() + " " + c.borderless.dump());
    config->ModifyClient("interlude", [&](ClientEntry& e) {
      e.custom_settings = nlohmann::json::object();
      // A null in the table means that the member is absent, so the default applies; writing a
      // JSON null would be a different case.
      if (!c.language.is_null()) e.custom_settings["language"] = c.language;
      e.custom_settings["borderless"] = c.borderless;
    });
    OpenSettings("interlude");
    EXPECT_EQ(Control("combo##languageinterlude").label, c.preview);
    // Index 1 is the borderless toggle, the second entry of kInterludeSettings.
    EXPECT_EQ(ui::SettingValueBool(*config->FindClient("interlude"), ui->clientSettingsShown["interlude"][1]),
              c.checked);
    Click(Centre(Control("close##interlude")));
    EXPECT_FALSE(DialogOpen("interlude"));
  }
  // An unknown value selects no option of its own: applying it unpacks nothing for it.
  config->ModifyClient("interlude", [&](ClientEntry& e) {
    // With an unknown language and the toggle off, no option is selected at all, so applying
    // succeeds with nothing unpacked.
    e.custom_settings = {{"language", "klingon"}, {"borderless", false}};
  });
  EXPECT_TRUE(ui::ApplyClientSettings(*config->FindClient("interlude"), *ui->Updater("interlude")));
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "system" / "lang.txt"));
  EXPECT_EQ(LogMessages().find("applying local option archive"), std::string::npos);
  // An apply job works from the last check's options, not from a copy of its file lists.
  const UpdatePlan job = ui::PlanCopy(*ui->Updater("interlude"));
  // The copy keeps what an apply job needs, the options and the install path. The hash cache path
  // and the file lists are empty in it, although the updater's own plan does have a cache path.
  EXPECT_FALSE(job.options.empty());
  EXPECT_FALSE(job.installPath.empty());
  EXPECT_FALSE(ui->Updater("interlude")->LastPlan().hashCache.cache_path.empty());
  EXPECT_TRUE(job.hashCache.cache_path.empty());
  EXPECT_TRUE(job.downloadList.empty() && job.manifestFiles.empty());
}

// What lies over other controls hides them: the open combo list and tooltips are opaque,
// the dialog dims the screen in its own colour (ImGui draws the dimming at render time,
// after any push is gone), and the window keeps no imgui.ini.
TEST_F(MainScreen, PopupsAreOpaqueTheDimmingHasItsColourAndNothingIsRemembered) {
  InstallInterludeWithSettings();
  Open();
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  EXPECT_EQ(style.Colors[ImGuiCol_PopupBg].w, 1.0f);
  EXPECT_TRUE(SameColour(style.Colors[ImGuiCol_ModalWindowDimBg], ui::kDialogDim));
  CheckClient("interlude");
  SetState("interlude", 1);
  OpenSettings("interlude");
  Click(Centre(Control("combo##languageinterlude")));
  ASSERT_TRUE(ui->lastFrame.controls.count("list##languageinterlude")) << "the combo list is open";
  EXPECT_EQ(Control("list##languageinterlude").colour.w, 1.0f);
  // ImGui writes its settings file at the latest when its context is destroyed, so the check for
  // imgui.ini has to come after this.
  ui.reset();
  EXPECT_FALSE(fs::exists("imgui.ini"));
}

TEST_F(MainScreen, ClientWithoutSettingsShowsTheNoSettingsLine) {
  InstallInterlude();
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  Frame();
  OpenSettings("interlude");
  // The dialog still opens and has its apply button; the manifest offers no settings, so there is
  // no combo for a language.
  EXPECT_TRUE(ui->lastFrame.controls.count("apply##interlude"));
  EXPECT_FALSE(ui->lastFrame.controls.count("combo##languageinterlude"));
}

TEST_F(MainScreen, PickingAChoiceStopsFollowingTheLauncherAndClosingSavesWithoutApplying) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  Frame();
  // The dialog's own close button (title bar) and its CLOSE button both keep the edit.
  for (const bool titleBar : {false, true}) {
    SCOPED_TRACE(titleBar ? "title bar close button" : "CLOSE button");
    // Puts both passes at the same start, in memory and on disk: English, following the launcher.
    // The second pass would otherwise begin with the Spanish choice saved by the first.
    config->ModifyClient("interlude", [&](ClientEntry& e) {
      e.custom_settings = {{"language", "english"}};
      e.custom_settings_follow_launcher = {{"language", true}};
    });
    OpenSettings("interlude");
    Click(Centre(Control("combo##languageinterlude")));
    Click(Centre(Control("choice##languageinterlude#spanish")));
    const ClientEntry live = *config->FindClient("interlude");
    EXPECT_EQ(live.custom_settings["language"], "spanish");
    EXPECT_EQ(live.custom_settings_follow_launcher["language"], false);
    // The pick changes the configuration in memory alone. Closing the dialog by either button is
    // what writes it, as the later look at the file shows.
    EXPECT_EQ(SavedClient("interlude")["custom_settings"]["language"], "english") << "in memory until closed";
    EXPECT_EQ(Control("combo##languageinterlude").label, "Spanish");

    if (titleBar) {
      const FrameRecord::Dialog d = ui->lastFrame.settingsDialogs.at("interlude");
      const float h = d.titleBarHeight;
      // The title bar's own button has no record, so its centre is worked out: from the right edge
      // inwards by the frame padding and half the font size, and half the title bar's height down.
      Click(ImVec2(d.max.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() / 2, d.min.y + h / 2));
    } else {
      Click(Centre(Control("close##interlude")));
    }
    EXPECT_FALSE(DialogOpen("interlude"));
    EXPECT_EQ(SavedClient("interlude")["custom_settings"]["language"], "spanish");
    EXPECT_EQ(SavedClient("interlude")["custom_settings_follow_launcher"]["language"], false);
  }
  // Saving is not applying: the Spanish archive stays packed until APPLY is clicked.
  EXPECT_FALSE(fs::exists(dir.path() / "Interlude" / "system" / "lang.txt"));
  EXPECT_EQ(LogMessages().find("apply settings client="), std::string::npos);
}

TEST_F(MainScreen, ApplyShowsSuccessAndClosesTheDialogOneSecondLater) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  Frame();
  OpenSettings("interlude");
  Click(Centre(Control("combo##languageinterlude")));
  Click(Centre(Control("choice##languageinterlude#spanish")));
  Click(Centre(Control("toggle##borderlessinterlude")));
  Click(Centre(Control("apply##interlude")));
  ASSERT_TRUE(WaitForNotice("interlude", "Settings applied."));
  EXPECT_EQ(ReadFile(dir.path() / "Interlude" / "system" / "lang.txt"), "es");
  EXPECT_EQ(ReadFile(dir.path() / "Interlude" / "system" / "borderless.ini"), "on");
  EXPECT_NE(LogMessages().find("[INFO] apply settings client=interlude success=true"), std::string::npos);
  EXPECT_EQ(SavedClient("interlude")["custom_settings"]["language"], "spanish");
  EXPECT_EQ(SavedClient("interlude")["custom_settings"]["borderless"], true);
  EXPECT_TRUE(DialogOpen("interlude"));
  EXPECT_EQ(ui->lastFrame.settingsDialogs.at("interlude").notice, "Settings applied.");

  // The clock stood still while the job ran, so the second counts from the frame that collected
  // it: the dialog is open at 999 ms and closed at 1001 ms.
  steady += 999ms;
  Frame();
  EXPECT_TRUE(DialogOpen("interlude"));
  steady += 2ms;
  Frame();
  // The first of the two frames asks for the dialog to close, and the second is drawn without it.
  Frame();
  EXPECT_FALSE(DialogOpen("interlude"));
  OpenSettings("interlude");
  EXPECT_EQ(ui->lastFrame.settingsDialogs.at("interlude").notice, "Settings applied.") << "kept until replaced";
}

TEST_F(MainScreen, ApplyFailureShowsTheErrorOrTheGenericText) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.custom_settings = {{"language", "spanish"}}; });
  // The selected option's archive is gone, so the job itself fails. The dialog then stays open
  // with the message instead of closing after a second.
  fs::remove(dir.path() / "Interlude" / "options" / "spanish.zip");
  Frame();
  OpenSettings("interlude");
  Click(Centre(Control("apply##interlude")));
  ASSERT_TRUE(WaitForNotice("interlude", "The settings could not be applied."));
  EXPECT_NE(LogMessages().find("[INFO] apply settings client=interlude success=false"), std::string::npos);
  EXPECT_TRUE(DialogOpen("interlude"));

  needsElevation = true;
  Click(Centre(Control("apply##interlude")));
  EXPECT_EQ(relaunches, 1);
  // The refusal comes before a job is created, so nothing would write into the protected folder in
  // the background.
  EXPECT_TRUE(ui->applyJobs.empty());
  EXPECT_EQ(ui->clientNotices["interlude"],
            "This folder is in a protected system location. Restart the launcher as administrator or choose another "
            "folder.");
  EXPECT_NE(LogMessages().find("[WARN] apply_settings requires elevation client=interlude"), std::string::npos);
}

TEST_F(MainScreen, WhileAJobRunsTheDialogSpinsTheCardWaitsAndCloseStillWorks) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  SetState("interlude", 4);
  // A check at the present moment rules out a pre-play check, so the job is the one thing that
  // keeps the game from starting.
  config->ModifyClient("interlude", [&](ClientEntry& e) { e.last_run_check = unixTime; });
  Frame();
  OpenSettings("interlude");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Puts a job in place whose end the test decides: it cannot finish before gate.set_value. The
  // future is captured by value, so the job's thread has its own copy.
  ui->applyJobs["interlude"] = std::async(std::launch::async, [opened] {
    opened.wait();
    return true;
  });
  Frame();
  EXPECT_TRUE(ui->lastFrame.controls.count("spinner##interlude"));
  EXPECT_FALSE(ui->lastFrame.controls.count("apply##interlude"));
  EXPECT_FALSE(Control("repair##interlude").enabled);
  EXPECT_FALSE(Control("uninstall##interlude").enabled);
  // Settings stays usable during a job, so the dialog can be opened again, while repair, uninstall
  // and play would touch the same files and have to wait.
  EXPECT_TRUE(Control("settings##interlude").enabled);
  EXPECT_FALSE(MainButton("interlude").enabled);
  EXPECT_EQ(ui::OnMainButtonClick(*ui, "interlude"), ui::ClickResult::Nothing);
  EXPECT_TRUE(launches.empty());

  Click(Centre(Control("close##interlude")));
  EXPECT_FALSE(DialogOpen("interlude"));
  EXPECT_EQ(ui->applyJobs.size(), 1u) << "the job keeps running with the dialog closed";

  gate.set_value();
  ui->applyJobs["interlude"].wait();
  Frame();
  // The card is released as soon as the job has finished, even though its result has not been
  // collected yet. That happens when the dialog is next drawn, which also sets the notice.
  EXPECT_TRUE(MainButton("interlude").enabled);
  OpenSettings("interlude");
  EXPECT_TRUE(ui->applyJobs.empty()) << "collected by the open dialog";
  EXPECT_EQ(ui->clientNotices["interlude"], "Settings applied.");
}

TEST_F(MainScreen, ApplyWaitsWhileTheUpdaterIsBusy) {
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  SetState("interlude", 1);
  Frame();
  OpenSettings("interlude");
  // A run and an apply job would work on the same install, so the button is disabled and says what
  // it waits for instead of starting a job.
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::CHECKING_FILES);
  Frame();
  EXPECT_FALSE(Control("apply##interlude").enabled);
  EXPECT_EQ(Control("apply##interlude").label, "WAITING FOR THE UPDATE...");
  Click(Centre(Control("apply##interlude")));
  EXPECT_TRUE(ui->applyJobs.empty());
  ui->Updater("interlude")->SetStatusForTest(UpdaterStatus::IDLE);
  Frame();
  EXPECT_TRUE(Control("apply##interlude").enabled);
  EXPECT_EQ(Control("apply##interlude").label, "APPLY");
}

// Every label of the screen and the dialogs fits its box in every language and state,
// drawn with the window's real fonts (DejaVu, Noto CJK).
TEST_F(MainScreen, EveryLabelFitsItsBoxInEveryLanguage) {
  const ui::FontCandidates real = ui::PlatformFontCandidates();
  // The widths mean nothing without the real fonts, so their absence fails the test here rather
  // than letting it measure fallback glyphs.
  ASSERT_TRUE(ui::FontFileLoads(real.base.at(0)) && ui::FontFileLoads(real.korean.at(0)) &&
              ui::FontFileLoads(real.chinese.at(0)))
      << "the window's fonts (fonts-dejavu-core, fonts-noto-cjk) are missing";
  fonts = real;
  InstallInterludeWithSettings();
  Open();
  CheckClient("interlude");
  const float padding = ImGui::GetStyle().FramePadding.x;
  // Compares the text's width with the box less its padding on both sides; the half pixel allows
  // for rounding. It measures with the current font, so it is called between frames of the
  // language being tested.
  auto fits = [&](const FrameRecord::Button& b, const std::string& what) {
    const float text = ImGui::CalcTextSize(b.label.c_str()).x;
    EXPECT_LE(text, b.max.x - b.min.x - 2 * padding + 0.5f) << what << " \"" << b.label << "\"";
  };
  using S = UpdaterStatus;
  const std::pair<int, S> states[] = {{0, S::IDLE},          {2, S::IDLE},        {4, S::READY},
                                      {4, S::CHECKING_FILES}, {0, S::DOWNLOADING}, {4, S::VERIFYING}};
  for (const char* language : {"en", "es", "pt", "ru", "cn", "ko"}) {
    // The switch only asks for the new glyphs; the Frame after it merges them into the atlas and
    // draws the texts that are measured.
    ui::SwitchLanguage(*ui, language);
    Frame();
    ASSERT_EQ(catalog->CurrentCode(), language);
    for (const auto& [state, status] : states) {
      SCOPED_TRACE(std::string(language) + " state=" + std::to_string(state) + " " + StatusName(status));
      SetState("interlude", state);
      ui->Updater("interlude")->SetStatusForTest(status);
      Frame();
      for (const auto& [client, b] : ui->lastFrame.mainButtons) fits(b, "main button of " + client);
      for (const auto& [client, b] : ui->lastFrame.modernSwitch) fits(b, "switch to " + client);
    }
    SetState("interlude", 4);
    // The dialogs, the apply button once ready and once waiting for a run.
    for (S status : {S::IDLE, S::DOWNLOADING}) {
      SCOPED_TRACE(std::string(language) + " settings dialog, " + StatusName(status));
      // The dialog is opened while the updater is idle, and the status under test is set
      // afterwards, so opening does not depend on it. The two frames that follow let the dialog
      // take the size of its new labels.
      ui->Updater("interlude")->SetStatusForTest(S::IDLE);
      Frame();
      OpenSettings("interlude");
      ui->Updater("interlude")->SetStatusForTest(status);
      Frame();
      Frame();
      for (const char* key : {"apply##interlude", "close##interlude"}) fits(Control(key), key);
      const FrameRecord::Dialog& d = ui->lastFrame.settingsDialogs.at("interlude");
      EXPECT_LE(d.headingWidth, d.max.x - d.min.x - 2 * 18 + 0.5f) << "the heading";
      ui->Updater("interlude")->SetStatusForTest(S::IDLE);
      Frame();
      Click(Centre(Control("close##interlude")));
    }
    SCOPED_TRACE(std::string(language) + " uninstall confirmation");
    Click(Centre(Control("uninstall##interlude")));
    for (const char* key : {"delete##interlude", "cancel##interlude"}) fits(Control(key), key);
    Click(Centre(Control("cancel##interlude")));
  }
}

TEST_F(MainScreen, FlagsShowTheirCodesAndTheCurrentLanguage) {
  Open();
  const std::vector<std::string> codes = {"cn", "en", "es", "ko", "pt", "ru"};
  float x = 0;
  for (const std::string& code : codes) {
    const FrameRecord::Button& b = Control("lang##" + code);
    EXPECT_EQ(b.label, ui::Utf8Upper(code));
    EXPECT_TRUE(b.enabled);
    // Each flag starts to the right of the one before, which together with the list above fixes
    // the order as alphabetical by code.
    EXPECT_GT(b.min.x, x) << "in table order, left to right";
    x = b.min.x;
    EXPECT_EQ(SameColour(b.colour, ImVec4(0.75f, 0.18f, 0.12f, 0.95f)), code == "en") << code;
  }
  EXPECT_EQ(Control("lang##cn").min.x, 735);
}

TEST_F(MainScreen, ALanguageSwitchChangesTheTextsAndTheClientsThatFollowIt) {
  InstallInterludeWithSettings();
  // Salvation's language follows too, but its manifest maps no Korean; classic made its own choice.
  const std::string salvationSettings = R"([{"id": "language", "type": "select", "default_value": "english",
      "follow_launcher": true, "launcher_language_map": {"es": "spanish"}, "choices": []}])";
  for (const char* client : {"classic", "salvation"}) {
    server.PutFile(std::string("/") + client + "/manifest.json",
                   nlohmann::json{{"manifest_version", "v1"},
                                  {"files", nlohmann::json::array()},
                                  {"client_settings", {{client, nlohmann::json::parse(salvationSettings)}}}}
                       .dump());
  }
  config->ModifyClient("classic", [&](ClientEntry& e) {
    // With the follow flag off, classic keeps its Russian through the switch although its manifest
    // maps Spanish.
    e.custom_settings["language"] = "russian";
    e.custom_settings_follow_launcher["language"] = false;
  });
  config->ModifyClient("salvation", [&](ClientEntry& e) { e.custom_settings_follow_launcher["language"] = "yes"; });
  Open();
  for (const char* client : {"classic", "interlude", "salvation"}) CheckClient(client);
  SetState("interlude", 0);
  Frame();
  EXPECT_EQ(MainButton("interlude").label, "INSTALL");

  Click(Centre(Control("lang##es")));
  EXPECT_EQ(MainButton("interlude").label, "INSTALAR");
  EXPECT_TRUE(SameColour(Control("lang##es").colour, ImVec4(0.75f, 0.18f, 0.12f, 0.95f)));
  // The switch writes the new language and the clients' adapted settings to the file at once, with
  // no dialog to close.
  const nlohmann::json saved = nlohmann::json::parse(ReadFile("config.json"));
  EXPECT_EQ(saved["language"], "es");
  EXPECT_EQ(saved["clients"]["interlude"]["custom_settings"]["language"], "spanish");
  EXPECT_EQ(saved["clients"]["salvation"]["custom_settings"]["language"], "spanish")
      << "a follow member that is not a boolean leaves the manifest's word";
  EXPECT_EQ(saved["clients"]["classic"]["custom_settings"]["language"], "russian");

  fonts = ui::PlatformFontCandidates();
  // SwitchLanguage returns the language that is in effect afterwards, so on a machine without a
  // Korean font the answer is English and the checks below do not apply.
  ASSERT_EQ(ui::SwitchLanguage(*ui, "ko"), ui::KoreanFontLoaded ? "ko" : "en");
  if (ui::KoreanFontLoaded) {
    EXPECT_EQ(config->FindClient("salvation")->custom_settings["language"], "korean");
    EXPECT_EQ(config->FindClient("interlude")->custom_settings["language"], "spanish") << "no map entry for ko";
  }
}

TEST_F(MainScreen, ChineseAndKoreanWithoutTheirFontKeepEnglish) {
  struct Case {
    std::string code;
    bool korean, chinese;
    std::string stored;
  };
  const Case cases[] = {{"ko", false, true, "en"}, {"cn", true, false, "en"}, {"ko", true, false, "ko"},
                        {"cn", false, true, "cn"}};
  const ui::FontCandidates real = ui::PlatformFontCandidates();
  // Two of the cases need real Korean and Chinese glyphs, so the test is skipped where the fonts
  // cannot be loaded.
  if (!ui::FontFileLoads(real.korean.at(0)) || !ui::FontFileLoads(real.chinese.at(0))) {
    GTEST_SKIP() << "fonts-noto-cjk is not installed";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " korean=" + std::to_string(c.korean) + " chinese=" + std::to_string(c.chinese));
    fonts = real;
    if (!c.korean) fonts->korean = {{"/nonexistent/korean.ttf"}};
    if (!c.chinese) fonts->chinese = {{"/nonexistent/chinese.ttc"}};
    // Starts from Russian, so that a refused switch ending in English can be told from one that
    // merely kept the language it had.
    config->SetLanguage("ru");
    catalog->SetLanguage("ru");
    StartLog();
    Open();
    auto& backend = static_cast<FakeBackend&>(ui->backend());
    Click(Centre(Control("lang##" + c.code)));
    const bool warned = LogMessages().find("[WARN] requested launcher UI language has no compatible font, keeping "
                                           "launcher UI in english") != std::string::npos;
    EXPECT_EQ(warned, c.stored == "en");
    EXPECT_EQ(config->Language(), c.stored);
    EXPECT_EQ(catalog->CurrentCode(), c.stored);
    EXPECT_EQ(nlohmann::json::parse(ReadFile("config.json"))["language"], c.stored);
    EXPECT_TRUE(SameColour(Control("lang##" + c.stored).colour, ImVec4(0.75f, 0.18f, 0.12f, 0.95f)));
    // The script's glyphs are merged into a rebuilt atlas before the frame that shows them.
    EXPECT_EQ(backend.fontUploads, c.stored == "en" ? 0 : 1);
    ui.reset();
  }
}

}  // namespace
}  // namespace hv::test
