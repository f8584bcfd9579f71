// `halvorn-cli play CLIENT`: the window's play button. When the last check is more than 300
// seconds old the client is checked first (and brought up to date when the check finds
// updates); then the game is started and the command waits for the launch's outcome.
#include <cstdio>
#include <thread>

#include "../common/command_table.h"
#include "log/log.h"
#include "client_session.h"
#include "output.h"
#include "platform/os.h"
#include "system/game_launch.h"
#include "telemetry/telemetry.h"

namespace {

using namespace hv;

// The comparison is strict: a check exactly 300 seconds old still counts as recent, one of 301
// seconds does not.
constexpr std::int64_t kRecheckAfterSeconds = 300;

// Runs in three stages: parse the arguments, bring a client with an old check up to date, then
// launch and report. Each stage can end the command with its own exit code.
int RunPlay(const tool::Args& all) {
  // CLIENT [--wait] [-- ARGS...]: what follows "--" is the game's.
  tool::Args args;
  std::vector<std::string> gameArgs;
  bool wait = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Only the first "--" separates; a later one goes to the game. The global option parsers stop
    // at the same mark, so a `-v` behind it reaches the game as well.
    if (all[i] == "--") {
      gameArgs.assign(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
      break;
    }
    // --wait may stand before or after CLIENT. Everything else is left for CheckArgs to judge.
    if (all[i] == "--wait") wait = true;
    else args.push_back(all[i]);
  }
  if (auto bad = cli::CheckArgs(args, 1, "play CLIENT [--wait] [-- ARGS...]")) return *bad;
  const std::string& id = args[0];
  cli::ClientSession session;
  if (int rc = session.Open(id)) return rc;
  LauncherConfig& config = session.config();
  ClientUpdater& updater = session.Updater();

  // A local copy, which does not follow later changes; it is read again after the check below.
  ClientEntry entry = session.Entry();
  if (entry.install_state == kInstallStateNotInstalled || entry.run_path.empty()) {
    cli::Result(id + " not installed", {{"client", id}, {"state", "not_installed"}}, cli::kExitNotReady);
    return cli::kExitNotReady;
  }

  const std::int64_t now = updater.UnixNow();
  // The patch server is required only inside this branch, so a recently checked client goes to its
  // launch without that test.
  if (now - entry.last_run_check > kRecheckAfterSeconds) {
    if (int rc = session.RequirePatchServer()) return rc;
    bool updates = false;
    if (int rc = session.CallAndWait([&] { updates = updater.UpdateCheck(); })) return rc;
    if (updates) {
      // The window starts the update instead of the game; a headless play goes on to the
      // game once the update is ready.
      std::fprintf(stderr, "%s: %s has updates; updating before play\n", cli::kProgram, id.c_str());
      if (int rc = session.RunAndWait([](ClientUpdater& u) { u.Start(); })) return rc;
      // A run that ended without an error code may still leave the client short of ready. The game
      // is then not started, and FinishRun supplies the outcome.
      if (session.Entry().install_state != kInstallStateReady) return session.FinishRun();
    } else {
      config.ModifyClient(id, [&](ClientEntry& e) { e.last_run_check = now; });
    }
    // An update may have changed the paths, and the launch below must use the new ones.
    entry = session.Entry();
  }

  const std::string fullRunPath = entry.install_path + "/" + entry.run_path;
  TrackEvent("game_launch_attempt", id, "launch", "");
  LogLine("[INFO] play clicked client=" + id + " installPath=" + entry.install_path + " runPath=" + entry.run_path +
          " fullRunPath=" + fullRunPath);
  LogLine("[INFO] dispatching background game launch client=" + id + " fullRunPath=" + fullRunPath);
  // Kept apart from failedKey because a failure may come with an empty key, which gets the general
  // message further down.
  bool failed = false;
  std::string failedKey;     // written on the launch thread, read after the join
  std::uint32_t gamePid = 0;  // likewise
  // The callback captures these locals by reference and the request holds a pointer to gamePid, so
  // they must outlive the launch thread. The join guarantees that, and it also makes reading them
  // afterwards free of a data race.
  GameLaunchRequest request{id, fullRunPath, entry.install_path, config.WineCommand(),
                            [&](const std::string& client, const std::string& errorKey) {
                              failed = true;
                              failedKey = errorKey;
                              TrackEvent("game_launch_error", client, "launch", "process_start_failed");
                            },
                            gameArgs, &gamePid};
  std::thread launch([&] { RunGameLaunch(request); });
  launch.join();
  // Written after a failed launch too. `now` was read before any update: if it is 1000 and the
  // update ends at 1400, a play at 1410 sees a difference of 410 and checks again.
  config.ModifyClient(id, [&](ClientEntry& e) { e.last_run_check = now; });

  // Handled before the other failures, so the message can say whether the configured command or
  // the search on PATH came up empty.
  if (failed && failedKey == kWineMissingKey) {
    const std::string wine = config.WineCommand().empty() ? std::string("no wine on PATH")
                                                          : "no program at wine_command " + config.WineCommand();
    return session.Fail(failedKey, "the game of " + id + " is a Windows program and there is no Wine to start it (" +
                                       wine + ")");
  }
  if (failed && !failedKey.empty()) return session.Fail(failedKey, "the game of " + id + " could not be started");
  if (failed) {
    return session.Fail("error_launch_failed", "the game of " + id + " could not be started from " + fullRunPath +
                                                   " (see launcher.log)");
  }
  if (!wait) {
    cli::Result(id + " started", {{"client", id}, {"state", "started"}, {"pid", gamePid}});
    return tool::kExitOk;
  }
  // A gamePid of 0 means the launch reported no process, so there is nothing to wait for. That
  // case, like a wait that yields no code, is reported as started with exit code 0.
  const std::optional<int> code = gamePid ? os::WaitForSpawnedProcess(gamePid) : std::nullopt;
  if (!code) {
    std::fprintf(stderr, "%s: the game was started without a process to wait for\n", cli::kProgram);
    cli::Result(id + " started", {{"client", id}, {"state", "started"}, {"pid", gamePid}});
    return tool::kExitOk;
  }
  // The game's code is used twice, in the result and as this program's own exit code. If the game
  // ends with 3, the event has "ok": false and "exit_code": 3, and the command returns 3.
  cli::Result(id + " ended exit_code=" + std::to_string(*code), {{"client", id}, {"state", "ended"}, {"game_exit_code", *code}},
              *code);
  return *code;
}

tool::CommandRegistration registration{
    {"play", "CLIENT [--wait] [-- ARGS...]",
     "start the client's game (checking the patch server first when the last check is over 300 seconds old)",
     RunPlay,
     "  --wait     wait for the game to end and exit with its exit code\n"
     "  -- ARGS    everything after -- is passed to the game\n",
     {"--wait", "--"}}};

}  // namespace
