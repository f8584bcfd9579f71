// Memory of the window's checks of one installed client, in one process as the window runs
// them: two check-only runs one after the other, then one second of rest.
//
//   halvorn-bench-manifest <client>     (in a launcher folder: config.json, settings.bin)
//
// Prints "idle_kib peak_kib after_kib": the resident size before the first check, the
// process's peak, and the resident size one second after the second check ended.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "config/launcher_config.h"
#include "log/log.h"
#include "net/downloader.h"
#include "platform/os.h"
#include "update/client_presence.h"
#include "update/client_updater.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvorn-bench-manifest <client>\n");
    return 2;
  }
  const std::string client = argv[1];
  // As the window and halvorn-cli start.
  hv::os::KeepFreeMemoryReturnable();
  hv::StartLog();
  hv::CurlGlobalScope curl;
  hv::LauncherConfig& config = hv::LauncherConfig::Instance();
  config.Load();
  for (const auto& [id, entry] : config.Clients()) {
    const int state = hv::ClientLooksInstalled(entry) ? hv::kInstallStateInstalled : hv::kInstallStateNotInstalled;
    config.ModifyClient(id, [&](hv::ClientEntry& e) { e.install_state = state; }, false);
  }
  hv::ClientUpdater updater(client, config);
  updater.SetSkipLauncherCheck(true);
  const long idle = StatusKib("VmRSS");
  for (int run = 0; run < 2; ++run) {
    updater.StartCheckOnly();
    while (!updater.runFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (updater.status() != hv::UpdaterStatus::IDLE) {
      std::fprintf(stderr, "check %d ended with status %s\n", run + 1, hv::StatusName(updater.status()).c_str());
      return 1;
    }
    updater.Stop();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%ld %ld %ld\n", idle, StatusKib("VmHWM"), StatusKib("VmRSS"));
  return 0;
}
