// The real launcher window under Xvfb: size and title, a click that installs a client,
// the single instance, an idle launcher's CPU, closing during a download, missing assets,
// the first start's language, and a start without a display.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "halvorn/build_config.h"
#include "integration/patch_server.h"
#include "integration/self_update_support.h"
#include "integration/update_fixture.h"
#include "support/test_support.h"
// Last: Xlib defines macros (None, Status) that the engine's headers use as names.
#include "e2e/launcher_process.h"

namespace hv::test {
namespace {

// Centre of the right card's main button, in window coordinates: the right column starts
// at x = 8 + 480 + 8, its card at y = 52 + 28 + 8 (level with the left one); the button
// sits 58 above the bottom of the 382-pixel card, inside its 8-pixel padding, and is
// 100 x 40.
constexpr int kRightButtonX = 496 + 8 + 50;
// The 382-pixel card less 58 puts the button's top at 324 in the card, so its centre lies at 88 +
// 324 + 20 = 432 and the click lands at (554, 432).
constexpr int kRightButtonY = 88 + 324 + 20;

// Counts matches that do not overlap, because the search resumes after the whole match: "aa" is
// found twice in "aaaa". The searched text must not be empty, since the scan advances by its
// length.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Gives each test its own launcher folder, patch server and X session, so every test begins as a
// first start with no config or log. A test publishes files and copies assets before Start(), then
// follows the launcher from outside through its log, its config and the window.
class LauncherWindow : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here at once and the test body does not run. TearDown
  // still does, and then finds no started process.
  void SetUp() override {
    if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox or xdotool is not installed (scripts/deps.sh installs them)";
    x = std::make_unique<XSession>();
    ASSERT_TRUE(x->ok()) << "no free X display could be started";
    fs::create_directories(folder);
    // The launcher runs from a copy because its log, its config and the installed clients are
    // looked for in this folder; a run from the build folder would mix the tests' state.
    fs::copy_file(fs::path(HALVORN_LAUNCHER_DIR) / "halvorn", folder / "halvorn");
    fs::copy(fs::path(HALVORN_LAUNCHER_DIR) / "languages", folder / "languages", fs::copy_options::recursive);
    fs::create_directories(dir.path() / "runtime");
    // The runtime directory has to be private to its user; replace clears the group and other bits
    // that the umask may have left.
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Comes before the settings file, which stores the address of the running server.
    ASSERT_TRUE(server.Start());
    // Points the launcher at the local server. The payload is encoded with the build's own
    // settings key, so the test and the launcher binary must come from the same build
    // configuration.
    WriteFile(folder / "settings.bin",
              EncodeSettingsPayload(nlohmann::json{{"patch_url", server.BaseUrl()}}.dump(), kBuildSettingsKey));
  }

  // Also runs after a failed ASSERT, when the launcher may still be open. The processes end here,
  // before the X session, the server and the work folder are destroyed with the members.
  void TearDown() override {
    for (pid_t p : started) Kill(p);
  }

  // Not part of SetUp, because the missing-texture test needs a folder without assets. It copies
  // nothing if the build has none, and has to run before Start(), since textures are loaded during
  // start-up.
  void CopyAssets() {
    const fs::path assets = fs::path(HALVORN_LAUNCHER_DIR) / "assets";
    if (fs::exists(assets)) fs::copy(assets, folder / "assets", fs::copy_options::recursive);
  }

  // The interlude client on the patch server: its game writes "played" into its folder.
  void PublishInterlude(std::size_t dataSize = 50000) {
    // Both contents stay in members so that a test can compare the installed files with what was
    // published.
    game = "#!/bin/sh\necho played > played.txt\n";
    data = RandomBytes(dataSize, 3);
    nlohmann::json files = nlohmann::json::array();
    // The pairs hold pointers, which gives both entries one type and avoids copying the contents;
    // the data may be several megabytes.
    for (const auto& [path, content] : {std::pair{"game.sh", &game}, std::pair{"data/world.pak", &data}}) {
      files.push_back({{"path", path}, {"size", content->size()}, {"sha256", Sha256Hex(*content)}});
      // The manifest holds the path relative to the client, the server the full one:
      // "data/world.pak" is served as "/interlude/files/data/world.pak", the name the
      // slow-download tests pass to SetFault.
      server.PutFile(std::string("/interlude/files/") + path, *content);
    }
    server.PutFile("/interlude/manifest.json",
                   nlohmann::json{{"manifest_version", "v1"}, {"run_path", "game.sh"}, {"files", files}}.dump());
  }

  // LANG decides the language of a first start. The XDG folders point into the work folder, which
  // keeps the launcher away from the real user's data.
  std::vector<std::string> Env(const std::string& lang = "en_US.UTF-8") const {
    // Under AddressSanitizer the window process would report what Mesa's software renderer
    // keeps until exit; the screen code itself is leak-checked by the headless screen tests.
    return x->Env({{"LANG", lang},
                   {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
                   {"XDG_DATA_HOME", (dir.path() / "data").string()},
                   {"LSAN_OPTIONS", "detect_leaks=0"}});
  }

  // May be called more than once in a test: each process gets the same folder and is recorded for
  // TearDown. The extra variables come after the common ones.
  pid_t Start(const std::string& lang = "en_US.UTF-8", std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = Env(lang);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const pid_t pid = Spawn({(folder / "halvorn").string()}, env, folder, (folder / "stdout.txt").string(),
                            (folder / "stderr.txt").string());
    started.push_back(pid);
    return pid;
  }

  // The launcher's window once it is on screen and the start-up is through its textures.
  std::string WaitForWindow() {
    // Stays empty when no window turns up within 15 seconds; the tests assert on that before they
    // use the id.
    std::string id;
    WaitFor(
        [&] {
          // The search by title stops once it has succeeded; later rounds only ask about that
          // window.
          if (id.empty()) id = x->FindWindow("Halvorn Launcher");
          // The text matches both the "loading texture" line and the "failed to load texture"
          // line, so the wait works with and without assets.
          return !id.empty() && x->Run("xwininfo -id " + id).find("IsViewable") != std::string::npos &&
                 Log().find("texture: assets/instagram.png") != std::string::npos;
        },
        15s);
    return id;
  }

  std::string Log() const { return ReadFile(folder / "launcher.log"); }
  // Searches the whole log on each round, so a line that is already there satisfies the wait at
  // once. Use it for lines that the awaited step writes for the first time.
  bool WaitForLog(const std::string& line, std::chrono::milliseconds timeout = 20s) const {
    return WaitFor([&] { return Log().find(line) != std::string::npos; }, timeout);
  }

  // One button with three roles: the tests click it to install, to stop a running download and to
  // play. Which one a click triggers depends on the client's state, so callers first wait for the
  // matching log line.
  void ClickRightMainButton(const std::string& window) { ClickAt(window, kRightButtonX, kRightButtonY); }

  // Takes window coordinates, as mousemove is given the window. Activation comes first so that the
  // window is in front and receives the click.
  void ClickAt(const std::string& window, int px, int py) {
    x->Run("xdotool windowactivate --sync " + window);
    x->Run("xdotool mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py));
    // Lets a frame see the pointer at its new place before the button goes down.
    std::this_thread::sleep_for(300ms);
    // Press and release on separate frames: this ImGui reads the button's state once per
    // frame, so a click that starts and ends within one slow frame would be lost.
    x->Run("xdotool mousedown 1");
    std::this_thread::sleep_for(150ms);
    x->Run("xdotool mouseup 1");
    // Gives the interface time to react, for example to open a dialog or a list, before a caller's
    // next click aims at it.
    std::this_thread::sleep_for(300ms);
  }

  // PublishInterlude plus two option archives and the settings that select them: the game
  // language ("spanish" unpacks system/lang.txt) and a borderless toggle.
  void PublishInterludeWithSettings() {
    // Leaves the data member empty, as this client has no world.pak.
    game = "#!/bin/sh\necho played > played.txt\n";
    const fs::path zips = dir.path() / "zips";
    fs::create_directories(zips);
    ASSERT_TRUE(MakeZip(zips / "spanish.zip", {{"system/lang.txt", "es"}}));
    ASSERT_TRUE(MakeZip(zips / "borderless.zip", {{"system/borderless.ini", "on"}}));
    std::string spanish = ReadFile(zips / "spanish.zip");
    std::string borderless = ReadFile(zips / "borderless.zip");
    nlohmann::json files = nlohmann::json::array();
    // The option archives are listed like ordinary client files, with size and hash, and are
    // served from the same place.
    for (const auto& [path, content] : {std::pair{"game.sh", &game}, std::pair{"options/spanish.zip", &spanish},
                                        std::pair{"options/borderless.zip", &borderless}}) {
      files.push_back({{"path", path}, {"size", content->size()}, {"sha256", Sha256Hex(*content)}});
      server.PutFile(std::string("/interlude/files/") + path, *content);
    }
    // Choosing "spanish" selects the option "lang_spanish", which extracts options/spanish.zip at
    // "." and so creates system/lang.txt with "es". An empty option name selects no archive: that
    // is the case for English and for the toggle switched off.
    const nlohmann::json settings = nlohmann::json::parse(R"([
      {"id": "language", "type": "select", "label_key": "setting_language", "default_value": "english",
       "follow_launcher": true, "launcher_language_map": {"en": "english", "es": "spanish", "ru": "russian"},
       "choices": [{"value": "english", "label_key": "language_english", "option": ""},
                   {"value": "spanish", "label_key": "language_spanish", "option": "lang_spanish"}]},
      {"id": "borderless", "type": "toggle", "label_key": "setting_borderless", "default_bool": false,
       "enabled_option": "borderless_on", "disabled_option": ""}])");
    // The option names must match those in the settings, and the settings are keyed by client id.
    // Brace lists made only of pairs that start with a string become JSON objects here.
    server.PutFile("/interlude/manifest.json",
                   nlohmann::json{{"manifest_version", "v1"},
                                  {"run_path", "game.sh"},
                                  {"files", files},
                                  {"options",
                                   {{"lang_spanish", {{"source", "options/spanish.zip"}, {"extract", "."}}},
                                    {"borderless_on", {{"source", "options/borderless.zip"}, {"extract", "."}}}}},
                                  {"client_settings", {{"interlude", settings}}}}
                       .dump());
  }

  // Installs interlude through the card's main button.
  void InstallThroughTheWindow(const std::string& w) {
    // The click waits until the log shows interlude as NOT_INSTALLED, the state in which the
    // button installs. A failed ASSERT leaves only this helper; the calling test is marked as
    // failed but runs on.
    ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude state=NOT_INSTALLED"));
    ClickRightMainButton(w);
    ASSERT_TRUE(WaitForLog("updater run finished client=interlude status=READY")) << Log();
    // Lets the window draw the installed state before the caller clicks the card's icons.
    std::this_thread::sleep_for(300ms);
  }

  // A picture of part of the window.
  std::string Grab(const std::string& w, int left, int top, int width, int height) const {
    // The old picture is removed first, so a failed import yields an empty string and not the
    // previous grab.
    const fs::path file = dir.path() / "grab.rgb";
    fs::remove(file);
    // The rgb format has no header and, at depth 8, three bytes per pixel: a 100 x 40 crop gives
    // 12000 bytes.
    x->Run("import -window " + w + " -depth 8 -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
           std::to_string(left) + "+" + std::to_string(top) + " rgb:" + file.string());
    return fs::exists(file) ? ReadFile(file) : std::string();
  }

  // The centre of the red (danger-coloured) button between y = 120 and 460, where the
  // centred dialogs sit; the footer's red notice lies below. nullopt when none is drawn.
  std::optional<std::pair<int, int>> RedButtonCentre(const std::string& w) const {
    constexpr int kTop = 120, kHeight = 340, kWidth = 1000;
    const std::string rgb = Grab(w, 0, kTop, kWidth, kHeight);
    // A missing or short picture counts as "no button yet", so a caller that polls simply tries
    // again.
    if (rgb.size() < static_cast<std::size_t>(kWidth * kHeight * 3)) return std::nullopt;
    int minX = kWidth, maxX = -1, minY = kHeight, maxY = -1;
    for (int y = 0; y < kHeight; ++y) {
      for (int x0 = 0; x0 < kWidth; ++x0) {
        // Pixels are stored row by row without padding; the one at x0 = 2, y = 1 starts at byte 3
        // * (1000 + 2) = 3006.
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * kWidth + x0);
        // Counts as red from 110 upwards with green and blue at 60 or less, which leaves out white
        // text and greys.
        if (p[0] < 110 || p[1] > 60 || p[2] > 60) continue;
        // Builds one box around all red pixels, so the label inside the button does not matter,
        // but a second red area in this strip would shift the centre.
        minX = std::min(minX, x0), maxX = std::max(maxX, x0), minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
    if (maxX < 0) return std::nullopt;
    // Adds kTop to get back to window coordinates; x needs no shift because the crop starts at 0.
    // Red from 400 to 499 across and 200 to 239 down in the crop gives (449, 339).
    return std::make_pair((minX + maxX) / 2, kTop + (minY + maxY) / 2);
  }

  // parse() throws on an empty or incomplete file, so the launcher must have stored its config
  // before this is called.
  nlohmann::json Config() const { return nlohmann::json::parse(ReadFile(folder / "config.json")); }

  void Close(const std::string& window) { ASSERT_TRUE(x->CloseWindow(window)); }

  // Returns the exit code, or 999 if the launcher is still running after 10 seconds. That value
  // does not fit into an exit status, so a comparison with 0 fails as well.
  int CloseAndWait(pid_t pid, const std::string& window) {
    Close(window);
    const auto code = WaitForExit(pid, 10s);
    if (!code) {
      const std::string log = Log();
      ADD_FAILURE() << "still running 10 s after the close; the log ends:\n"
                    << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
    }
    return code ? *code : 999;
  }

  // Must stay ahead of folder, whose initialiser uses it: members are initialised in the order of
  // declaration. It is also destroyed last, after everything that uses the folder.
  ScopedWorkDir dir;
  fs::path folder = dir.path() / "launcher";
  PatchServer server;
  std::unique_ptr<XSession> x;
  std::vector<pid_t> started;
  std::string game, data;
};

TEST_F(LauncherWindow, IsAFixedThousandBySixHundredWindowTitledHalvornLauncher) {
  CopyAssets();
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty()) << ReadFile(folder / "stderr.txt");
  EXPECT_NE(x->Run("xdotool getwindowgeometry " + w).find("Geometry: 1000x600"), std::string::npos);
  EXPECT_EQ(x->Run("xdotool getwindowname " + w), "Halvorn Launcher");
  // Equal minimum and maximum sizes are how a window tells the window manager that it cannot be
  // resized.
  const std::string hints = x->Run("xprop -id " + w + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 1000 by 600"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 1000 by 600"), std::string::npos) << hints;
  EXPECT_NE(Log().find("[INFO] launcher window created with GLFW + OpenGL3"), std::string::npos);
  EXPECT_EQ(CloseAndWait(pid, w), 0);
}

TEST_F(LauncherWindow, ClickOnTheRightCardInstallsInterludeAndThenPlaysIt) {
  CopyAssets();
  PublishInterlude();
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude state=NOT_INSTALLED"));
  ClickRightMainButton(w);
  ASSERT_TRUE(WaitForLog("updater worker thread started client=interlude mode=full", 5s)) << Log();
  ASSERT_TRUE(WaitForLog("updater run finished client=interlude status=READY")) << Log();
  // The client id and the server path are lower case, while the install folder is "Interlude".
  EXPECT_EQ(ReadFile(folder / "Interlude" / "data" / "world.pak"), data);
  EXPECT_EQ(ReadFile(folder / "Interlude" / "game.sh"), game);

  // The same button now plays (after its one-second debounce).
  std::this_thread::sleep_for(1200ms);
  ClickRightMainButton(w);
  ASSERT_TRUE(WaitForLog("[INFO] play clicked client=interlude", 5s)) << Log();
  // The script writes to a relative path, so finding the file here also shows that the game was
  // started with its own folder as working directory.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / "Interlude" / "played.txt"); }, 5s));
  EXPECT_EQ(CloseAndWait(pid, w), 0);
}

TEST_F(LauncherWindow, SecondStartBringsTheFirstWindowForwardAndLeavesTheLogAlone) {
  const pid_t first = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("[INFO] launcher window created"));
  // The first window has to lose the focus first; otherwise finding it active at the end would
  // prove nothing.
  x->Run("xdotool windowminimize --sync " + w);
  ASSERT_TRUE(WaitFor([&] { return x->ActiveWindow() != w; }, 5s));
  std::this_thread::sleep_for(300ms);
  // Taken after a pause, so that anything logged because of the minimising is already included.
  const std::string logBefore = Log();

  // Runs with the same folder and environment as the first, so a second launcher that went on
  // starting would touch the same log.
  const pid_t second = Start();
  const auto code = WaitForExit(second, 10s);
  ASSERT_TRUE(code.has_value()) << "the second launcher did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(WaitFor([&] { return x->ActiveWindow() == w; }, 5s)) << "the first window did not come forward";
  EXPECT_EQ(Log(), logBefore);
  EXPECT_EQ(CloseAndWait(first, w), 0);
}

TEST_F(LauncherWindow, AnIdleLauncherInTheBackgroundUsesNoCpu) {
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("[INFO] launcher window created"));

  x->Run("xdotool windowminimize --sync " + w);
  // Work caused by the minimising itself should be over before the first reading.
  std::this_thread::sleep_for(1s);
  long before = CpuTicks(pid);
  std::this_thread::sleep_for(5s);
  // Two ticks of a hundredth of a second in five seconds are 0.4 % of one core.
  EXPECT_LE(CpuTicks(pid) - before, 2) << "minimised";

  // Shown again, but another window has the focus.
  x->Run("xdotool windowactivate --sync " + w);
  // Without xmessage only the minimised case is measured, and the test can still pass.
  if (OnPath("xmessage")) {
    const pid_t other = Spawn({"xmessage", "-geometry", "+0+0", "another window"}, x->Env(), folder);
    started.push_back(other);
    std::string otherId;
    ASSERT_TRUE(WaitFor([&] { return !(otherId = x->FindWindow("xmessage")).empty(); }, 5s));
    x->Run("xdotool windowactivate --sync " + otherId);
    ASSERT_TRUE(WaitFor([&] { return x->ActiveWindow() == otherId; }, 5s));
    std::this_thread::sleep_for(1s);
    before = CpuTicks(pid);
    std::this_thread::sleep_for(5s);
    EXPECT_LE(CpuTicks(pid) - before, 2) << "shown, not focused";
  }
  EXPECT_EQ(CloseAndWait(pid, w), 0);
}

// Focused and untouched, the window has nothing new to draw: it sleeps instead of drawing
// sixty frames a second. The frames are counted by the benchmark's preloaded counter.
TEST_F(LauncherWindow, AFocusedIdleLauncherDrawsAlmostNothing) {
  const fs::path frames = dir.path() / "frames.txt";
  // LD_PRELOAD splits at spaces and colons, which the build folder's path may hold.
  const fs::path counter = dir.path() / "frame_counter.so";
  fs::copy_file(HV_FRAME_COUNTER, counter);
  // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as the
  // preloaded counter is; the last variable turns that check off.
  const pid_t pid = Start("en_US.UTF-8", {"LD_PRELOAD=" + counter.string(),
                                          "HALVORN_BENCH_FRAMES=" + frames.string(),
                                          "ASAN_OPTIONS=verify_asan_link_order=0"});
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude state=NOT_INSTALLED"));
  x->Run("xdotool windowactivate --sync " + w);
  // Without the focus this would measure the background case of the test above.
  ASSERT_TRUE(WaitFor([&] { return x->ActiveWindow() == w; }, 5s));
  std::this_thread::sleep_for(1s);
  auto count = [&] { return std::atol(ReadFile(frames).c_str()); };
  // A counter that never loaded would leave both readings at 0 and let the frame limit below pass
  // without testing anything.
  ASSERT_GT(count(), 0) << "the frame counter was not loaded";
  const long framesBefore = count();
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(10s);
  const long ticks = CpuTicks(pid) - before;
  const long drawn = count() - framesBefore;
  std::printf("focused idle 10 s: %ld frames, %ld CPU ticks of 100 per second\n", drawn, ticks);
  // Drawing at sixty frames a second would give about 600 in this time.
  EXPECT_LE(drawn, 3);
  EXPECT_LE(ticks, 20) << "more than 2 % of one core";
  EXPECT_EQ(x->ActiveWindow(), w) << "the window lost the focus during the measurement";
  // The window still answers: a click is drawn at once.
  const long clicked = count();
  // Aims 200 pixels above the main button, at (554, 232), so the click starts no installation.
  ClickAt(w, kRightButtonX, kRightButtonY - 200);
  EXPECT_TRUE(WaitFor([&] { return count() > clicked; }, 2s));
  EXPECT_EQ(CloseAndWait(pid, w), 0);
  EXPECT_FALSE(fs::exists(folder / "imgui.ini")) << "the layout is fixed; nothing is remembered";
}

// A player's stop during a slow download: the click returns at once, nothing failed, and
// the client that was not installed stays so.
TEST_F(LauncherWindow, StopDuringADownloadEndsWithoutAnError) {
  PublishInterlude(400000);
  // Only the large file is slowed: 400000 bytes at 50000 a second take about 8 seconds, which
  // leaves room for the stop.
  server.SetFault("/interlude/files/data/world.pak", {.bytesPerSecond = 50000});
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude state=NOT_INSTALLED"));
  ClickRightMainButton(w);
  ASSERT_TRUE(WaitForLog("phase=DownloadQueue")) << Log();
  // With the pauses in ClickAt, this puts the second click past the button's one-second debounce
  // and still well inside the 8-second download.
  std::this_thread::sleep_for(1s);
  ClickRightMainButton(w);
  ASSERT_TRUE(WaitForLog("updater run stopped by the player client=interlude")) << Log();
  // Read after the line that ends the run, so the checks for absent lines cover the whole stop.
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] stop requested from the window client=interlude"), std::string::npos);
  EXPECT_EQ(log.find("errorKey="), std::string::npos) << "a stop is no failure";
  EXPECT_EQ(log.find("failed to download client file"), std::string::npos);
  EXPECT_EQ(log.find("updater stop joined worker client=interlude"), std::string::npos)
      << "the window's thread does not wait for the worker";
  EXPECT_EQ(CloseAndWait(pid, w), 0);
  EXPECT_EQ(Config()["clients"]["interlude"]["version"], "0.0.0") << "nothing was installed";
}

TEST_F(LauncherWindow, ClosingDuringADownloadStopsTheUpdaterAndEndsInTime) {
  PublishInterlude(4 * 1024 * 1024);
  // 4 MiB at 100 KiB a second take about 41 seconds, far beyond either close bound, so the
  // launcher cannot pass by finishing the download first.
  server.SetFault("/interlude/files/data/world.pak", {.bytesPerSecond = 100 * 1024});
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude"));
  ClickRightMainButton(w);
  ASSERT_TRUE(WaitForLog("phase=DownloadQueue")) << Log();
  std::this_thread::sleep_for(500ms);

  // Under AddressSanitizer on a loaded machine the close event alone can take seconds to
  // arrive; the watchdog's own line below shows whether it had to end the process.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kCloseBound = 15s;
#else
  constexpr auto kCloseBound = 6s;
#endif
  // The clock starts before the close is sent, so the time for its delivery counts too.
  const auto closedAt = std::chrono::steady_clock::now();
  Close(w);
  const auto code = WaitForExit(pid, kCloseBound);
  ASSERT_TRUE(code.has_value()) << "still running after the close\n" << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, kCloseBound);
  EXPECT_EQ(*code, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] launcher close requested; arming forced shutdown watchdog"), std::string::npos);
  EXPECT_NE(log.find("[INFO] stopping updater during launcher shutdown client=interlude"), std::string::npos);
  EXPECT_NE(log.find("[INFO] launcher shutdown"), std::string::npos);
  // An interrupted download must not appear under the file's final name.
  EXPECT_FALSE(fs::exists(folder / "Interlude" / "data" / "world.pak"));
}

TEST_F(LauncherWindow, StartsWithoutAssetsAndLogsEveryMissingTexture) {
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty()) << ReadFile(folder / "stderr.txt");
  ASSERT_TRUE(WaitForLog("assets/instagram.png"));
  const std::string log = Log();
  // The level and wording in each pattern keep the two messages apart. Equal counts mean that no
  // load succeeded, and the window still opened.
  EXPECT_EQ(Count(log, "[INFO] loading texture: assets/"), 17u);
  EXPECT_EQ(Count(log, "[ERROR] failed to load texture: assets/"), 17u);
  for (const char* file : {"background.jpg", "repair.png", "KR.png", "halvorn.png", "instagram.png"}) {
    EXPECT_NE(log.find(std::string("[ERROR] failed to load texture: assets/") + file), std::string::npos) << file;
  }
  EXPECT_NE(log.find("[WARN] failed to load window icon from launcher resources"), std::string::npos);
  EXPECT_EQ(CloseAndWait(pid, w), 0);
}

TEST_F(LauncherWindow, FirstStartInSpanishStoresTheLanguageOnceForLauncherAndClients) {
  pid_t pid = Start("es_ES.UTF-8");
  std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  // The config is read only after the process has ended, when it is no longer being written.
  ASSERT_EQ(CloseAndWait(pid, w), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] first run locale detection locale=es-ES resolvedLanguage=es"), std::string::npos) << log;
  const nlohmann::json config = nlohmann::json::parse(ReadFile(folder / "config.json"));
  EXPECT_EQ(config["language"], "es");
  // All three clients follow the launcher, but salvation is expected to stay at "english" while
  // the launcher itself is Spanish.
  for (const auto& [client, language] :
       {std::pair{"classic", "spanish"}, std::pair{"interlude", "spanish"}, std::pair{"salvation", "english"}}) {
    EXPECT_EQ(config["clients"][client]["custom_settings"]["language"], language) << client;
    EXPECT_EQ(config["clients"][client]["custom_settings_follow_launcher"]["language"], true) << client;
  }

  // Same locale and same folder: only what the first start stored can keep the detection from
  // running again.
  pid = Start("es_ES.UTF-8");
  w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("[INFO] launcher window created"));
  ASSERT_EQ(CloseAndWait(pid, w), 0);
  // The first start wrote this line to the same file, so its absence also shows that each start
  // begins a new log.
  EXPECT_EQ(Log().find("first run locale detection"), std::string::npos);
}

// A plain TEST, because the fixture would start an X session and skip where Xvfb is not installed.
TEST(LauncherWithoutDisplay, ExitsMinusOneWithTheUiError) {
  ScopedWorkDir dir;
  fs::copy(fs::path(HALVORN_LAUNCHER_DIR) / "languages", "languages", fs::copy_options::recursive);
  fs::create_directories("runtime");
  fs::permissions("runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = BaseEnv();
  env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
  env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
  // Runs the binary from the build folder but with the work folder as current directory, which is
  // where the languages were copied and where the log is expected.
  const pid_t pid = Spawn({std::string(HALVORN_LAUNCHER_DIR) + "/halvorn"}, env, dir.path(), "stdout.txt", "stderr.txt");
  const auto code = WaitForExit(pid, 20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, -1);
  const std::string err = ReadFile("stderr.txt");
  EXPECT_NE(err.find("Failed to init UI\n"), std::string::npos) << err;
  EXPECT_NE(ReadFile("launcher.log").find("[ERROR] failed to initialize UI"), std::string::npos);
  EXPECT_NE(ReadFile("launcher.log").find("[INFO] creating launcher window with GLFW + OpenGL3"), std::string::npos);
}


// Where the screen puts the pieces used below (the headless screen tests draw the same
// layout with the same fonts): the right card's settings and uninstall icons, the Spanish
// flag, and inside the centred settings dialog of the manifest above its language combo,
// the combo's "Spanish" item and the apply button.
constexpr int kSettingsIcon[] = {914, 112};
constexpr int kUninstallIcon[] = {950, 112};
constexpr int kSpanishFlag[] = {841, 21};
// The dialog is centred, so its height sets these positions: another setting in the manifest would
// move them.
constexpr int kLanguageCombo[] = {396, 306};
// Holds only while the combo's list is open, so the click on the combo must come first.
constexpr int kSpanishChoice[] = {396, 372};
constexpr int kApplyButton[] = {308, 391};

TEST_F(LauncherWindow, SettingsDialogAppliesTheChosenLanguagePack) {
  CopyAssets();
  PublishInterludeWithSettings();
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  InstallThroughTheWindow(w);
  // The installation used the default "english", which has no archive; the file can therefore only
  // come from the apply step.
  ASSERT_FALSE(fs::exists(folder / "Interlude" / "system" / "lang.txt"));
  ClickAt(w, kSettingsIcon[0], kSettingsIcon[1]);
  ClickAt(w, kLanguageCombo[0], kLanguageCombo[1]);
  ClickAt(w, kSpanishChoice[0], kSpanishChoice[1]);
  ClickAt(w, kApplyButton[0], kApplyButton[1]);
  ASSERT_TRUE(WaitForLog("[INFO] apply settings client=interlude success=true", 10s)) << Log();
  EXPECT_EQ(ReadFile(folder / "Interlude" / "system" / "lang.txt"), "es");
  // The toggle was left off and its disabled_option is empty, so applying must not unpack this
  // archive.
  EXPECT_FALSE(fs::exists(folder / "Interlude" / "system" / "borderless.ini"));
  // Copied out, because the parsed document is a temporary that ends with this statement.
  const nlohmann::json saved = Config()["clients"]["interlude"];
  EXPECT_EQ(saved["custom_settings"]["language"], "spanish");
  // The setting starts out following the launcher; a language picked by hand ends that.
  EXPECT_EQ(saved["custom_settings_follow_launcher"]["language"], false);
  EXPECT_EQ(CloseAndWait(pid, w), 0);
}

TEST_F(LauncherWindow, SpanishFlagSwitchesTheTextsAndIsSaved) {
  CopyAssets();
  PublishInterlude();
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(WaitForLog("skipping startup check for fresh client=interlude state=NOT_INSTALLED"));
  // The button's full area: 100 x 40 pixels from (504, 412).
  const std::string before = Grab(w, kRightButtonX - 50, kRightButtonY - 20, 100, 40);
  ASSERT_FALSE(before.empty()) << "import (imagemagick) could not read the window";
  ClickAt(w, kSpanishFlag[0], kSpanishFlag[1]);
  // The default "" covers a config that has no language entry yet, so the wait goes on.
  ASSERT_TRUE(WaitFor([&] { return Config().value("language", "") == "es"; }, 5s)) << Log();
  // INSTALL became INSTALAR: the button's picture is no longer the same.
  EXPECT_TRUE(WaitFor([&] { return Grab(w, kRightButtonX - 50, kRightButtonY - 20, 100, 40) != before; }, 3s));
  EXPECT_EQ(CloseAndWait(pid, w), 0);
  EXPECT_EQ(Config()["language"], "es");
}

TEST_F(LauncherWindow, UninstallThroughTheConfirmationKeepsThePlayersFiles) {
  CopyAssets();
  PublishInterlude();
  const pid_t pid = Start();
  const std::string w = WaitForWindow();
  ASSERT_FALSE(w.empty());
  InstallThroughTheWindow(w);
  // A file that is not in the manifest stands for the player's own data.
  WriteFile(folder / "Interlude" / "screenshot.png", "mine");
  ClickAt(w, kUninstallIcon[0], kUninstallIcon[1]);
  EXPECT_TRUE(fs::exists(folder / "Interlude" / "game.sh")) << "nothing goes before the confirmation";
  // The confirmation names the folder, so its size follows the path: DELETE is found by
  // its danger colour.
  std::optional<std::pair<int, int>> del;
  // Polls until the dialog is drawn; the assignment inside the condition keeps the centre for the
  // click that follows.
  ASSERT_TRUE(WaitFor([&] { return (del = RedButtonCentre(w)).has_value(); }, 3s)) << "no red DELETE button";
  ClickAt(w, del->first, del->second);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder / "Interlude" / "game.sh"); }, 5s)) << Log();
  EXPECT_FALSE(fs::exists(folder / "Interlude" / "data" / "world.pak"));
  EXPECT_EQ(ReadFile(folder / "Interlude" / "screenshot.png"), "mine");
  EXPECT_EQ(CloseAndWait(pid, w), 0);
  // "0.0.0" is the version of a client that is not installed, so the uninstall must also reset the
  // stored state.
  EXPECT_EQ(Config()["clients"]["interlude"]["version"], "0.0.0");
}

}  // namespace
}  // namespace hv::test
