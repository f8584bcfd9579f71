#pragma once
// What every client command of halvorn-cli shares: starting up in the working directory the
// way the launcher does (single-instance lock, fresh launcher.log, config.json and
// settings.bin, telemetry), the start-up install states, waiting for an updater run with a
// progress line on stderr, Ctrl-C, and the error line.
//
// Exit codes: 0 success, 1 an error (last line "error: <key>: <English text>"), 2 updates
// found or the client is not installed, 64 wrong usage, 130 interrupted by Ctrl-C.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "net/downloader.h"
#include "system/single_instance.h"
#include "update/client_updater.h"

namespace hv::cli {

inline constexpr const char* kProgram = "halvorn-cli";
inline constexpr int kExitError = 1;
inline constexpr int kExitNotReady = 2;
inline constexpr int kExitInterrupted = 130;

// The English text of a catalog key ("languages/en.json" in the working directory, else in
// the folder of this program); the key itself when there is none.
std::string EnglishText(const std::string& key);

// Prints "error: " + key + ": " + its English text as the last line on stderr; returns 1.
// `detail`, when given, is printed on a line of its own before it.
int Fail(const std::string& key, const std::string& detail = "");

// Takes the launcher's single-instance lock into `holder`. 0, or the exit code after the
// error line when another launcher (or halvorn-cli) works in this session: two of them
// would truncate each other's launcher.log and overwrite each other's config.json.
int TakeSessionLock(std::unique_ptr<SingleInstance>& holder);

// 0 when settings.bin is in the working directory; otherwise the exit code after the
// error_settings_missing line. Checked before anything is written, so that a command run
// in the wrong folder leaves no config.json or launcher.log there.
int RequireSettingsFile();

// One command's start-up, held until the command ends.
class ClientSession {
 public:
  ClientSession() = default;
  ~ClientSession();  // stops telemetry; the lock goes with the object
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Checks that `clientId` names a configured client (a usage error otherwise, before
  // anything is touched), then takes the lock, starts the log, loads the configuration,
  // starts telemetry and sets every client's install_state by ClientLooksInstalled. An
  // empty id opens the session for commands about every client (Entry and Updater unused).
  // Without settings.bin it fails before all that, unless `settingsOptional` (uninstall,
  // which needs no patch server) and config.json is there. Returns 0, or the exit code to end with (a message was
  // printed).
  int Open(const std::string& clientId, bool settingsOptional = false);

  LauncherConfig& config() { return LauncherConfig::Instance(); }
  ClientEntry Entry() const;
  // The client's updater, made on first use; its runs skip the launcher check.
  ClientUpdater& Updater();

  // Starts a run with `start` and waits for it to end, drawing progress on stderr.
  // Ctrl-C stops the run: returns kExitInterrupted. Otherwise 0 once the run has ended.
  int RunAndWait(const std::function<void(ClientUpdater&)>& start);
  // Runs `body` on a worker thread while drawing progress; Ctrl-C raises the updater's
  // stop flags (the body is expected to notice them) and gives kExitInterrupted.
  int CallAndWait(const std::function<void()>& body);

  // Exit code of a finished full or repair run: 0 READY, else Fail with the error key.
  int FinishRun();
  // The error key the last RunAndWait run left ("" for none).
  const std::string& LastErrorKey() const { return lastErrorKey_; }
  // How the last RunAndWait run ended.
  UpdaterStatus LastStatus() const { return lastStatus_; }
  // The patch server's base URLs, for an error line.
  std::string MirrorText() const;
  // 0, or the exit code after the error line when settings.bin is missing or names no
  // patch URL (a command that needs the server would only fail later, less clearly).
  int RequirePatchServer();
  // Ends the updater and telemetry, so that nothing is logged after it, then prints the
  // error line (see the free Fail).
  int Fail(const std::string& key, const std::string& detail = "");

 private:
  void DrawProgress(bool final);
  void ReportStatusChange(UpdaterStatus status);
  void Shutdown();

  std::string clientId_;
  std::unique_ptr<CurlGlobalScope> curl_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<ClientUpdater> updater_;
  bool telemetry_ = false;
  bool terminal_ = false;
  std::string lastErrorKey_;
  UpdaterStatus lastStatus_ = UpdaterStatus::IDLE;  // how the last RunAndWait run ended
  UpdaterStatus reportedStatus_ = UpdaterStatus::IDLE;  // the last status event
  std::mutex statusMutex_;
  std::vector<UpdaterStatus> statusChanges_;  // statusMutex_: from the observer, not yet reported
};

// Reads exactly one client id argument (plus `extra` more) or prints the usage error.
std::optional<int> CheckArgs(const std::vector<std::string>& args, std::size_t count, const std::string& usage);

}  // namespace hv::cli
