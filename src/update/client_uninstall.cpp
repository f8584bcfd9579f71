// Uninstalling a client removes what the launcher put there and nothing else.
#include "update/client_uninstall.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "log/log.h"
#include "config/installed_files.h"
#include "config/launcher_config.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "system/install_folder.h"
#include "system/paths.h"
#include "update/transfer/inflate.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// What the launcher keeps in its working folder; a folder holding one is never deleted whole.
constexpr const char* kLauncherFiles[] = {"config.json", "settings.bin", "launcher.log"};

void ReportError(const std::string& text) { EchoToStderr("Uninstall error: " + text); }

// True when something (a file, a folder or a dangling link) is at `p`.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool IsRealDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// Removes a file or link (never a folder). True when something was removed.
bool RemoveFileAt(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  if (!fs::remove(p, ec) || ec) {
    if (ec) ReportError(ec.message() + ": " + os::FromFsPath(p));
    return false;
  }
  return true;
}

bool RemoveIfEmptyFolder(const fs::path& p) {
  std::error_code ec;
  if (!IsRealDirectory(p) || !fs::is_empty(p, ec) || ec) return false;
  if (!fs::remove(p, ec) || ec) {
    if (ec) ReportError(ec.message() + ": " + os::FromFsPath(p));
    return false;
  }
  return true;
}

// Entries below `folder`, links not followed; a failing walk stops counting.
std::size_t CountEntries(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string RefusalFor(const std::string& path) {
  const fs::path p = os::ToFsPath(path);
  if (!p.has_relative_path()) return "root";
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec && IsPathUnder(os::FromFsPath(cwd), path)) return "working_folder";
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const auto home = os::GetEnv(var);
    if (home && !home->empty() && IsPathUnder(AbsoluteNormalPath(*home), path)) return "home";
  }
  if (IsProtectedLocation(path)) return "protected";
  const std::string own = ExecutableDir();
  if (!own.empty() && IsPathUnder(own, path)) return "launcher_folder";
  return "";
}

// True when one of the launcher's own files lies anywhere below `folder` (links are not
// followed, as the recursive delete does not follow them either).
bool HoldsLauncherFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    for (const char* file : kLauncherFiles) {
      if (name == file) return true;
    }
  }
  return false;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True for the names the file download and the inflate step give the temporary files of
// `file`: "<file>.<version>.tmp", "<file>.<version>.gz.tmp", "<file>.<version>.gz" and
// "<file>.extracttmp" (the version may be empty).
bool IsTempNameOf(const std::string& name, const std::string& file) {
  if (name == file + kExtractTempSuffix) return true;
  if (name.size() <= file.size() || name.compare(0, file.size(), file) != 0 || name[file.size()] != '.') return false;
  const std::string rest = name.substr(file.size());  // ".<version>.tmp" and the like
  return EndsWith(rest, ".tmp") || EndsWith(rest, ".gz");
}

bool IsTempOfAny(const std::string& name, const std::set<std::string>& files) {
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (dot > 0 && files.count(name.substr(0, dot)) && IsTempNameOf(name, name.substr(0, dot))) return true;
  }
  return false;
}

// Answers whether a folder below the install folder ("" is the install folder itself) is
// reached through real folders only. A link on the way is never descended through: its
// target lies outside what the launcher installed.
class FolderReach {
 public:
  explicit FolderReach(fs::path root) : root_(std::move(root)) {}

  bool Reachable(const std::string& rel) {
    if (rel.empty()) return true;
    auto it = known_.find(rel);
    if (it != known_.end()) return it->second;
    const std::size_t slash = rel.rfind('/');
    const bool ok = Reachable(slash == std::string::npos ? "" : rel.substr(0, slash)) && IsRealDirectory(At(rel));
    known_.emplace(rel, ok);
    return ok;
  }

  fs::path At(const std::string& rel) const { return rel.empty() ? root_ : root_ / os::ToFsPath(rel); }

 private:
  fs::path root_;
  std::map<std::string, bool> known_;
};

std::string ParentOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string NameOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Removes the launcher's temporary files of `files` in `folder` (listed once per folder,
// so that a large install costs one listing per folder rather than one per file).
void RemoveLauncherTemps(const fs::path& folder, const std::set<std::string>& files) {
  std::vector<fs::path> temps;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsTempOfAny(os::FromFsPath(it->path().filename()), files)) temps.push_back(it->path());
  }
  for (const fs::path& temp : temps) RemoveFileAt(temp);
}

// Removes the recorded files, their temporary files and the folders they leave empty.
// Returns how many recorded files were removed.
std::size_t RemoveRecordedFiles(const InstalledFilesRecord& record, FolderReach& reach,
                                const UninstallProgress& progress) {
  std::map<std::string, std::set<std::string>> byFolder;
  std::set<std::string> folders;
  for (const std::string& rel : record.files) {
    byFolder[ParentOf(rel)].insert(NameOf(rel));
    for (std::string f = ParentOf(rel); !f.empty(); f = ParentOf(f)) folders.insert(f);
  }
  std::size_t removed = 0;
  for (const auto& [dir, names] : byFolder) {
    if (!reach.Reachable(dir)) continue;
    const fs::path folder = reach.At(dir);
    for (const std::string& name : names) {
      if (!RemoveFileAt(folder / os::ToFsPath(name))) continue;
      ++removed;
      if (progress) progress(dir.empty() ? name : dir + "/" + name);
    }
    RemoveLauncherTemps(folder, names);
  }
  // Deepest first, so that a parent is tested only after its children are gone.
  std::vector<std::string> ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    const auto da = std::count(a.begin(), a.end(), '/');
    const auto db = std::count(b.begin(), b.end(), '/');
    return da != db ? da > db : a > b;
  });
  for (const std::string& rel : ordered) {
    if (reach.Reachable(rel)) RemoveIfEmptyFolder(reach.At(rel));
  }
  return removed;
}

// Rewrites the record with those of its files that are still on disk (removals that
// failed); an empty list when all went. A file seen only through a link is not the
// launcher's to keep track of.
void KeepRecordOfRemaining(const fs::path& recordPath, const InstalledFilesRecord& record, FolderReach& reach) {
  InstalledFilesRecord remaining{record.install_path, {}};
  for (const std::string& rel : record.files) {
    if (reach.Reachable(ParentOf(rel)) && Exists(reach.At(rel))) remaining.files.push_back(rel);
  }
  if (!SaveInstalledFiles(recordPath, remaining)) {
    ReportError("cannot update the installed-files record: " + os::FromFsPath(recordPath));
  }
}

// False when the folder may not be deleted whole (nothing is removed then).
bool RemoveWholeFolder(const std::string& clientId, const std::string& folder) {
  const std::string refusal = RecursiveDeleteRefusal(folder);
  if (!refusal.empty()) {
    LogLine("[WARN] uninstall refused to delete folder without a file record client=" + clientId + " path=" + folder +
            " reason=" + refusal);
    return false;
  }
  try {
    fs::remove_all(os::ToFsPath(folder));
    LogLine("[INFO] uninstall removed folder without a file record client=" + clientId + " path=" + folder);
  } catch (const std::exception& e) {
    ReportError(e.what());
  }
  return true;
}

}  // namespace

std::string RecursiveDeleteRefusal(const std::string& folder) {
  const std::string lexical = AbsoluteNormalPath(folder);
  std::string refusal = RefusalFor(lexical);
  if (!refusal.empty()) return refusal;
  // "/tmp/link/home/me" with /tmp/link -> / names the home folder as well.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(os::ToFsPath(lexical), ec);
  if (!ec) refusal = RefusalFor(os::FromFsPath(resolved.lexically_normal()));
  if (!refusal.empty()) return refusal;
  return HoldsLauncherFiles(os::ToFsPath(lexical)) ? "launcher_files" : "";
}

bool RemoveClientInstall(const std::string& clientId, const std::string& installPath,
                         const UninstallProgress& progress) {
  const std::string folder = AbsoluteNormalPath(installPath);
  const fs::path root = os::ToFsPath(folder);
  const fs::path recordPath = InstalledFilesPath(clientId);
  const auto record = LoadInstalledFiles(recordPath, installPath);

  if (!Exists(root)) {
    LogLine("[INFO] uninstall found nothing to remove client=" + clientId + " path=" + folder);
  } else if (record) {
    FolderReach reach(root);
    const std::size_t removed = RemoveRecordedFiles(*record, reach, progress);
    RemoveIfEmptyFolder(root);
    LogLine("[INFO] uninstall removed installed files client=" + clientId + " path=" + folder +
            " removed=" + std::to_string(removed));
    if (Exists(root)) {
      LogLine("[INFO] uninstall kept files the launcher did not install client=" + clientId + " path=" + folder +
              " kept=" + std::to_string(IsRealDirectory(root) ? CountEntries(root) : 1));
      // The folder still holds the player's files: without a record a later uninstall
      // would delete it whole. The record lives on with what could not be removed.
      KeepRecordOfRemaining(recordPath, *record, reach);
      return true;
    }
  } else if (!RemoveWholeFolder(clientId, folder)) {
    return false;
  }

  std::error_code ec;
  fs::remove(recordPath, ec);
  return true;
}

UninstallResult UninstallClient(LauncherConfig& config, const std::string& clientId,
                                const UninstallProgress& progress) {
  // A copy taken under the lock; the files are removed without it.
  const std::optional<ClientEntry> entry = config.FindClient(clientId);
  if (!entry) return UninstallResult::UnknownClient;
  if (!entry->install_path.empty()) {
    // A record naming files below "/" is as dangerous as none: such a folder is refused
    // the way runs refuse it.
    if (const std::string refusal = InstallFolderRefusal(entry->install_path); !refusal.empty()) {
      LogLine("[ERROR] install folder refused client=" + clientId + " path=" + entry->install_path +
              " reason=" + refusal);
      return UninstallResult::FolderRefused;
    }
    // Nothing was removed: the entry still describes what is on disk.
    if (!RemoveClientInstall(clientId, entry->install_path, progress)) return UninstallResult::DeleteRefused;
  }
  const bool saved = config.ModifyClient(clientId, [](ClientEntry& e) {
    e.version = "0.0.0";
    e.install_state = kInstallStateNotInstalled;
    e.last_run_check = 0;
  });
  return saved ? UninstallResult::Uninstalled : UninstallResult::NotSaved;
}

std::string UninstallErrorKey(UninstallResult result) {
  switch (result) {
    case UninstallResult::FolderRefused: return "error_install_folder_refused";
    case UninstallResult::DeleteRefused: return "error_uninstall_refused";
    default: return "";
  }
}

}  // namespace hv
