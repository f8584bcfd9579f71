#include "client_session.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../common/command_table.h"
#include "log/log.h"
#include "config/json_nesting.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "system/elevation.h"
#include "telemetry/telemetry.h"
#include "update/client_presence.h"

namespace hv::cli {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) { gInterrupted.store(true); }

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

std::string Speed(double bytesPerSecond) {
  char buf[32];
  if (bytesPerSecond >= 1048576.0) {
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytesPerSecond / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", bytesPerSecond / 1024.0);
  }
  return buf;
}

// "42s", "3m05s", "2h07m".
std::string TimeLeft(std::int64_t seconds) {
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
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
  return key;
}

int Fail(const std::string& key, const std::string& detail) {
  if (!detail.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, detail.c_str());
  std::fprintf(stderr, "error: %s: %s\n", key.c_str(), EnglishText(key).c_str());
  std::fflush(stderr);
  return kExitError;
}

int TakeSessionLock(std::unique_ptr<SingleInstance>& holder) {
  holder = std::make_unique<SingleInstance>();
  switch (holder->Acquire()) {
    case SingleInstance::Outcome::Owned:
      return tool::kExitOk;
    case SingleInstance::Outcome::AlreadyRunning:
      return Fail("error", "another launcher is running in this session; close it first");
    case SingleInstance::Outcome::Failed:
      break;
  }
  return Fail("error", "the single-instance lock could not be taken");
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

int ClientSession::Open(const std::string& clientId) {
  clientId_ = clientId;
  LauncherConfig& cfg = config();
  // Before the log starts: a mistyped id must not cost the previous run's launcher.log.
  const std::set<std::string> known = ConfiguredClientIds(cfg.config_path());
  if (!known.count(clientId)) {
    std::string list;
    for (const std::string& id : known) list += (list.empty() ? "" : ", ") + id;
    return tool::UsageError(kProgram, "unknown client '" + clientId + "' (configured: " + list + ")");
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
  std::signal(SIGINT, OnInterrupt);
  terminal_ = os::StderrIsTerminal();
  return tool::kExitOk;
}

ClientEntry ClientSession::Entry() const { return *LauncherConfig::Instance().FindClient(clientId_); }

ClientUpdater& ClientSession::Updater() {
  if (!updater_) {
    updater_ = std::make_unique<ClientUpdater>(clientId_, config());
    updater_->SetSkipLauncherCheck(true);
  }
  return *updater_;
}

void ClientSession::DrawProgress(bool final) {
  ClientUpdater& u = Updater();
  const UpdaterStatus status = u.status();
  const double progress = u.overallProgress();
  std::int64_t total = 0;
  std::int64_t done = 0;
  // totalBytes is the check's result: safe to read once the status says DOWNLOADING, and
  // after the run has ended (final).
  if (status == UpdaterStatus::DOWNLOADING || final) {
    total = u.totalBytes();
    done = status == UpdaterStatus::READY ? total : static_cast<std::int64_t>(progress * static_cast<double>(total) + 0.5);
  }
  char head[160];
  std::snprintf(head, sizeof head, "%s %5.1f%% %lld/%lld bytes %s", StatusName(status).c_str(), progress * 100.0,
                static_cast<long long>(done), static_cast<long long>(total), Speed(u.bytesPerSecond()).c_str());
  std::string line = head;
  if (const std::int64_t left = u.secondsLeft(); left >= 0 && status == UpdaterStatus::DOWNLOADING) {
    line += " " + TimeLeft(left) + " left";
  }
  const std::string file = u.CurrentFile();
  if (!file.empty()) line += " " + file;
  if (terminal_) {
    // Drawn through the log, so that log lines echoed meanwhile land above it.
    ShowStderrStatusLine(line);
    if (final) EndStderrStatusLine(true);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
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
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextDraw) {
      DrawProgress(false);
      nextDraw = now + interval;
    }
    std::this_thread::sleep_for(50ms);
  }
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
    std::this_thread::sleep_for(20ms);
  }
  worker.join();
  // Finished: the progress of this step is not worth keeping on screen; interrupted: it
  // shows where the step was stopped.
  EndStderrStatusLine(interrupted);
  if (interrupted) {
    std::fprintf(stderr, "%s: interrupted\n", kProgram);
    return kExitInterrupted;
  }
  if (!raised.empty()) return Fail("error", "the step for " + clientId_ + " raised an error: " + raised);
  return tool::kExitOk;
}

int ClientSession::FinishRun() {
  // The run's final status decides, not a key that one of its attempts left behind.
  if (lastStatus_ == UpdaterStatus::READY && Entry().install_state == kInstallStateReady) {
    std::printf("%s ready version=%s\n", clientId_.c_str(), Entry().version.c_str());
    std::fflush(stdout);
    return tool::kExitOk;
  }
  return Fail(lastErrorKey_.empty() ? "error" : lastErrorKey_, "the run for " + clientId_ + " did not finish");
}

}  // namespace hv::cli
