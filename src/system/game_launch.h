#pragma once
// Starting a game client's executable.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hv {

// The catalog key of a launch that failed because Linux has no Wine to run a Windows client.
inline constexpr const char* kWineMissingKey = "error_wine_missing";

// Called on the launch thread when a launch failed altogether; the caller wires it to
// telemetry (this layer sits below it) and to what the player sees. `errorKey` is the
// catalog key of a failure the player can mend (kWineMissingKey), else empty.
using LaunchFailedHandler = std::function<void(const std::string& client, const std::string& errorKey)>;

struct GameLaunchRequest {
  std::string client;
  std::string fullRunPath;  // install_path + "/" + run_path, as the caller joined them
  std::string installFolder;  // the client's install_path: the target must lie inside it
  std::string wineCommand;  // config.json "wine_command"; empty: `wine` from PATH
  LaunchFailedHandler onFailed;
  std::vector<std::string> args;  // passed to the game after its own name
  // Set on the launch thread to the started process (0: started without one, e.g. through
  // the desktop's opener); lets a front end wait for the game to end.
  std::uint32_t* startedPid = nullptr;
};

// Runs the launch on a detached thread of its own; the caller learns nothing of the
// outcome. A failed launch calls `onFailed` (when set), then logs "play failed".
void StartBackgroundLaunch(const std::string& client, std::string fullRunPath, const std::string& installFolder,
                           const std::string& wineCommand, LaunchFailedHandler onFailed = {});

// The launch itself: refuses targets outside `installFolder`, then process creation,
// one elevated attempt when that needs rights, and the desktop shell as the last resort.
// On Linux a Windows program (a file that begins with "MZ") is started only through Wine
// (`wineCommand`, else `wine` from PATH), with WINEPREFIX in the launcher's data folder
// unless the environment sets one; without Wine the launch fails with kWineMissingKey in
// `errorKey` (when given). `args` follow the program's name (the desktop's opener, the last
// resort, cannot pass them); `startedPid` (when given) receives the started process's id, 0
// when there is none to wait for. True when the program was started. Blocks; may throw a
// file-system error when the existence test itself fails (the background thread handles
// that).
bool LaunchExecutable(const std::string& path, const std::string& installFolder, const std::string& wineCommand = {},
                      std::string* errorKey = nullptr, const std::vector<std::string>& args = {},
                      std::uint32_t* startedPid = nullptr);

// The background launch's body, run on the calling thread. Never throws.
void RunGameLaunch(const GameLaunchRequest& request);

}  // namespace hv
