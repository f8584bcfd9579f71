#include "client_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "log/log.h"
#include "output.h"
#include "config/json_nesting.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "platform/wakeup.h"
#include "system/elevation.h"
#include "telemetry/telemetry.h"
#include "update/transfer/run_progress.h"
#include "update/client_presence.h"

namespace hv::cli {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// What wakes the main thread while it waits for a run or a step: a status change, the
// step's end, Ctrl-C. Made before the handler is installed and kept to the end of the process,
// so that the handler never meets it half made or gone.
std::atomic<os::Wakeup*> gWake{nullptr};
static_assert(std::atomic<os::Wakeup*>::is_always_lock_free, "read from a signal handler");

os::Wakeup& Wake() {
  static os::Wakeup* const wake = [] {
    auto* made = new os::Wakeup;
    gWake.store(made);
    return made;
  }();
  return *wake;
}

extern "C" void OnInterrupt(int) {
  gInterrupted.store(true);
  if (os::Wakeup* wake = gWake.load()) wake->Raise();
}

// Sleeps until woken or until `next` (the next redraw of the progress line).
void WaitForWake(std::chrono::steady_clock::time_point next) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  Wake().Wait(std::max(left, std::chrono::milliseconds(0)));
}

constexpr auto kTerminalRedraw = 200ms;
constexpr auto kPlainInterval = 3s;

std::optional<std::string> TextFromFile(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Causes only halvorn-cli reports; the window has its own lines for them.
const std::map<std::string, std::string>& CliTexts() {
  static const std::map<std::string, std::string> texts = {
      {"error_settings_missing", "settings.bin is missing in the working directory, so the patch server is unknown."},
      {"error_patch_url_missing", "settings.bin gives no patch URL (it is unreadable or names none)."},
      {"error_instance_running", "Another launcher is running in this session; close it first."},
      {"error_lock_failed", "The launcher's single-instance lock could not be taken."},
      {"error_launch_failed", "The game could not be started."},
      {"error_folder_refused", "This folder cannot be an install folder."},
      {"error_client_installed", "The client is installed; uninstall it before choosing another folder."},
      {"error_config_not_saved", "config.json could not be written; the change is not saved."},
      {"error_check_incomplete", "The check could not compare the files with the patch server."},
      {"error_run_incomplete", "The run ended before the client was ready."},
      {"error_internal", "An unexpected error ended the command."},
      {"error_launcher_check_failed", "The launcher's version file could not be fetched or read."},
      {"error_launcher_update_failed", "The newer launcher could not be downloaded, verified or started."},
      {"error_uninstall_declined", "The uninstall was not confirmed; nothing was removed."},
  };
  return texts;
}

// The time left for the progress line, while files are transferring (nullopt: unknown).
std::optional<std::int64_t> SecondsLeft(const ClientUpdater& u) {
  const std::int64_t left = u.secondsLeft();
  if (left < 0 || u.status() != UpdaterStatus::DOWNLOADING) return std::nullopt;
  return left;
}

// The client ids that loading `configPath` gives, found without loading it (which logs):
// the object entries of "clients", a "modern2" one standing for a missing "salvation", and
// the three defaults. A file Load cannot use gives the defaults, as Load does.
std::set<std::string> ConfiguredClientIds(const std::string& configPath) {
  std::set<std::string> ids;
  std::ifstream in(os::ToFsPath(configPath), std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  nlohmann::json doc;
  if (in && JsonNestingDepth(text.str()) <= kMaxJsonNesting) {
    try {
      std::istringstream source(text.str());
      source >> doc;  // text after the first complete value is ignored, as Load does
    } catch (const nlohmann::json::exception&) {
      doc = nullptr;
    }
  }
  if (doc.is_object()) {
    if (auto clients = doc.find("clients"); clients != doc.end() && clients->is_object()) {
      for (const auto& [id, entry] : clients->items()) {
        if (entry.is_object()) ids.insert(id);
      }
    }
  }
  if (ids.count("modern2") && !ids.count("salvation")) ids.erase("modern2");
  ids.insert({"classic", "interlude", "salvation"});
  return ids;
}

}  // namespace

std::string EnglishText(const std::string& key) {
  if (auto t = TextFromFile(os::ToFsPath("languages/en.json"), key)) return *t;
  const std::string own = ExecutableDir();
  if (!own.empty()) {
    if (auto t = TextFromFile(os::ToFsPath(own) / "languages" / "en.json", key)) return *t;
  }
  if (auto it = CliTexts().find(key); it != CliTexts().end()) return it->second;
  return key;
}

int Fail(const std::string& key, const std::string& detail) {
  EndStderrStatusLine(true);
  if (!detail.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, detail.c_str());
  std::fprintf(stderr, "error: %s: %s\n", key.c_str(), EnglishText(key).c_str());
  std::fflush(stderr);
  if (Output().json) {
    JsonEvent("result", {{"ok", false}, {"exit_code", kExitError}, {"error_key", key}, {"error_text", EnglishText(key)},
                         {"detail", detail}});
  }
  return kExitError;
}

int TakeSessionLock(std::unique_ptr<SingleInstance>& holder) {
  holder = std::make_unique<SingleInstance>();
  switch (holder->Acquire()) {
    case SingleInstance::Outcome::Owned:
      return tool::kExitOk;
    case SingleInstance::Outcome::AlreadyRunning: {
      const std::uint32_t pid = holder->HolderPid();
      const std::string by = pid ? "process " + std::to_string(pid) : std::string("another process");
      return Fail("error_instance_running",
                  "the single-instance lock " + holder->LockPath() + " is held by " + by);
    }
    case SingleInstance::Outcome::Failed:
      break;
  }
  return Fail("error_lock_failed", "the single-instance lock " + holder->LockPath() + " could not be taken");
}

std::optional<int> CheckArgs(const std::vector<std::string>& args, std::size_t count, const std::string& usage) {
  if (args.size() == count) return std::nullopt;
  return tool::UsageError(kProgram, "expected: " + usage);
}

ClientSession::~ClientSession() { Shutdown(); }

void ClientSession::Shutdown() {
  updater_.reset();  // stops and joins a run that is still going
  if (telemetry_) StopTelemetry();
  telemetry_ = false;
}

int ClientSession::Fail(const std::string& key, const std::string& detail) {
  Shutdown();
  return cli::Fail(key, detail);
}

int RequireSettingsFile() {
  if (std::filesystem::exists(os::ToFsPath(LauncherConfig::Instance().settings_path()))) return tool::kExitOk;
  return Fail("error_settings_missing", "no settings.bin in " + os::FromFsPath(std::filesystem::current_path()));
}

int ClientSession::Open(const std::string& clientId, bool settingsOptional) {
  clientId_ = clientId;
  LauncherConfig& cfg = config();
  // Before the log starts: a mistyped id must not cost the previous run's launcher.log.
  const std::set<std::string> known = ConfiguredClientIds(cfg.config_path());
  if (!clientId.empty() && !known.count(clientId)) {
    std::string list;
    for (const std::string& id : known) list += (list.empty() ? "" : ", ") + id;
    return tool::UsageError(kProgram, "unknown client '" + clientId + "' (configured: " + list + ")");
  }
  // A folder with neither file is no launcher folder, whatever the command.
  if (!settingsOptional || !std::filesystem::exists(os::ToFsPath(cfg.config_path()))) {
    if (int rc = RequireSettingsFile()) return rc;
  }
  if (int rc = TakeSessionLock(instance_)) return rc;
  StartLog();
  curl_ = std::make_unique<CurlGlobalScope>();
  cfg.Load();
  StartTelemetry();
  telemetry_ = true;

  // The same decision the window makes at start-up, so runs see the state they would there.
  for (const auto& [id, entry] : cfg.Clients()) {
    const int state = ClientLooksInstalled(entry) ? kInstallStateInstalled : kInstallStateNotInstalled;
    cfg.ModifyClient(id, [&](ClientEntry& e) { e.install_state = state; }, false);
  }

  gInterrupted.store(false);
  Wake();
  std::signal(SIGINT, OnInterrupt);
  terminal_ = os::StderrIsTerminal();
  return tool::kExitOk;
}

ClientEntry ClientSession::Entry() const { return *LauncherConfig::Instance().FindClient(clientId_); }

ClientUpdater& ClientSession::Updater() {
  if (!updater_) {
    updater_ = std::make_unique<ClientUpdater>(clientId_, config());
    updater_->SetSkipLauncherCheck(true);
    // Every change is kept for the JSON events, also those that pass before the main thread
    // looks; the call (and the run's end) wakes it.
    ClientUpdater* u = updater_.get();
    updater_->SetStatusObserver([this, u] {
      {
        std::lock_guard lock(statusMutex_);
        statusChanges_.push_back(u->status());
      }
      Wake().Raise();
    });
  }
  return *updater_;
}

void ClientSession::DrawProgress(bool final) {
  ClientUpdater& u = Updater();
  const UpdaterStatus status = u.status();
  if (status == UpdaterStatus::IDLE) return;  // not begun, or a check that ended: nothing to show
  const double progress = u.overallProgress();
  std::int64_t total = 0;
  std::int64_t done = 0;
  // totalBytes is the check's result: safe to read once the status says DOWNLOADING, and
  // after the run has ended (final).
  if (status == UpdaterStatus::DOWNLOADING || final) {
    total = u.totalBytes();
    done = status == UpdaterStatus::READY ? total : static_cast<std::int64_t>(progress * static_cast<double>(total) + 0.5);
  }
  if (final && total == 0) {
    // A run that transferred nothing has no progress worth a line ("100% of 0 B"); a line
    // drawn while it checked goes too.
    if (terminal_ && !Output().json && !Output().quiet) EndStderrStatusLine(false);
    return;
  }
  const std::string file = u.CurrentFile();
  const std::optional<std::int64_t> left = SecondsLeft(u);
  if (Output().json) {
    JsonEvent("progress", {{"status", StatusName(status)}, {"percent", progress * 100.0}, {"done_bytes", done},
                           {"total_bytes", total}, {"bytes_per_second", u.bytesPerSecond()},
                           {"seconds_left", left ? nlohmann::json(*left) : nlohmann::json(nullptr)}, {"file", file}});
    return;
  }
  if (Output().quiet) return;
  char head[64];
  std::snprintf(head, sizeof head, "%s %5.1f%%", StatusName(status).c_str(), progress * 100.0);
  std::string line = std::string(head) + "  " + TransferFigures(done, total, u.bytesPerSecond(), left.value_or(-1), " left");
  if (!file.empty()) line += "  " + file;
  if (terminal_) {
    // Drawn through the log, so that log lines echoed meanwhile land above it; one column
    // short of the width, so that the cursor never wraps to a new row.
    ShowStderrStatusLine(FitToWidth(line, os::StderrColumns() - 1));
    if (final) EndStderrStatusLine(true);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void ClientSession::ReportStatusChange(UpdaterStatus status) {
  std::vector<UpdaterStatus> changes;
  {
    std::lock_guard lock(statusMutex_);
    changes.swap(statusChanges_);
  }
  changes.push_back(status);
  for (const UpdaterStatus s : changes) {
    // IDLE is where a run starts and a check-only run ends; between the steps of a run the
    // engine passes through it for a moment, which is no change worth an event.
    if (s == reportedStatus_ || s == UpdaterStatus::IDLE) continue;
    reportedStatus_ = s;
    if (Output().json) JsonEvent("status", {{"status", StatusName(s)}, {"client", clientId_}});
  }
}

std::string ClientSession::MirrorText() const {
  std::string list;
  for (const std::string& url : LauncherConfig::Instance().MirrorUrls()) list += (list.empty() ? "" : ", ") + url;
  return list;
}

int ClientSession::RequirePatchServer() {
  if (!std::filesystem::exists(os::ToFsPath(config().settings_path()))) {
    return Fail("error_settings_missing", "no settings.bin in " + os::FromFsPath(std::filesystem::current_path()));
  }
  if (config().PatchUrl().empty()) return Fail("error_patch_url_missing", "settings.bin names no patch URL");
  return tool::kExitOk;
}

int ClientSession::RunAndWait(const std::function<void(ClientUpdater&)>& start) {
  ClientUpdater& u = Updater();
  start(u);
  auto nextDraw = std::chrono::steady_clock::now();
  const auto interval = terminal_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalRedraw)
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(kPlainInterval);
  while (!u.runFinished()) {
    if (gInterrupted.load()) {
      EndStderrStatusLine(true);
      lastErrorKey_ = u.ErrorKey();
      updater_.reset();  // Stop: raises the stop flags and joins
      std::fprintf(stderr, "%s: interrupted\n", kProgram);
      return kExitInterrupted;
    }
    ReportStatusChange(u.status());
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextDraw) {
      DrawProgress(false);
      nextDraw = now + interval;
    }
    WaitForWake(nextDraw);
  }
  ReportStatusChange(u.status());
  DrawProgress(true);
  lastErrorKey_ = u.ErrorKey();
  lastStatus_ = u.status();
  updater_.reset();  // the run has ended: this only joins its thread
  return tool::kExitOk;
}

int ClientSession::CallAndWait(const std::function<void()>& body) {
  ClientUpdater& u = Updater();
  std::atomic<bool> done{false};
  // A file-system error escaping the step (the check reads the install folder) must end
  // the command with an error, not take the process down from a helper thread.
  std::string raised;
  std::thread worker([&] {
    try {
      body();
    } catch (const std::exception& e) {
      raised = e.what();
    } catch (...) {
      raised = "unknown error";
    }
    done.store(true);
    Wake().Raise();
  });
  bool interrupted = false;
  auto nextDraw = std::chrono::steady_clock::now() + (terminal_ ? kTerminalRedraw : kPlainInterval);
  while (!done.load()) {
    if (gInterrupted.load() && !interrupted) {
      interrupted = true;
      u.RequestStopAll();
    }
    if (std::chrono::steady_clock::now() >= nextDraw) {
      DrawProgress(false);
      nextDraw = std::chrono::steady_clock::now() + (terminal_ ? kTerminalRedraw : kPlainInterval);
    }
    WaitForWake(nextDraw);
  }
  worker.join();
  // Finished: the progress of this step is not worth keeping on screen; interrupted: it
  // shows where the step was stopped.
  EndStderrStatusLine(interrupted);
  if (interrupted) {
    std::fprintf(stderr, "%s: interrupted\n", kProgram);
    return kExitInterrupted;
  }
  if (!raised.empty()) return Fail("error_internal", "the step for " + clientId_ + " raised an error: " + raised);
  return tool::kExitOk;
}

int ClientSession::FinishRun() {
  // The run's final status decides, not a key that one of its attempts left behind.
  if (lastStatus_ == UpdaterStatus::READY && Entry().install_state == kInstallStateReady) {
    Result(clientId_ + " ready version=" + Entry().version,
           {{"client", clientId_}, {"state", "ready"}, {"version", Entry().version}});
    return tool::kExitOk;
  }
  const std::string& key = lastErrorKey_;
  if (key == "error_server_unreachable") {
    return Fail(key, "no patch server answered for " + clientId_ + " (" + MirrorText() + ")");
  }
  return Fail(key.empty() ? "error_run_incomplete" : key, "the run for " + clientId_ + " did not finish");
}

}  // namespace hv::cli
