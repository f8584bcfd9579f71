#pragma once
// Starting a game client's executable.

#include <functional>
#include <string>

namespace hv {

// Called on the launch thread when a launch failed altogether; the caller wires it to
// telemetry (this layer sits below it).
using LaunchFailedHandler = std::function<void(const std::string& client)>;

struct GameLaunchRequest {
  std::string client;
  std::string fullRunPath;  // install_path + "/" + run_path, as the caller joined them
  std::string installFolder;  // the client's install_path: the target must lie inside it
  LaunchFailedHandler onFailed;
};

// Runs the launch on a detached thread of its own; the caller learns nothing of the
// outcome. A failed launch calls `onFailed` (when set), then logs "play failed".
void StartBackgroundLaunch(const std::string& client, std::string fullRunPath, const std::string& installFolder,
                           LaunchFailedHandler onFailed = {});

// The launch itself: refuses targets outside `installFolder`, then process creation,
// one elevated attempt when that needs rights, and the desktop shell as the last resort.
// True when one of them started the program. Blocks; may throw a file-system error when
// the existence test itself fails (the background thread handles that).
bool LaunchExecutable(const std::string& path, const std::string& installFolder);

// The background launch's body, run on the calling thread. Never throws.
void RunGameLaunch(const GameLaunchRequest& request);

}  // namespace hv
