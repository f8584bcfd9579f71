// Uninstalling a client removes what the launcher put there and nothing else.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include "app/log.h"
#include "config/installed_files.h"
#include "platform/os.h"
#include "system/elevation.h"
#include "system/paths.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

void ReportError(const std::string& text) { std::cerr << "Uninstall error: " << text << "\n" << std::flush; }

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
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const auto home = os::GetEnv(var);
    if (home && !home->empty() && IsPathUnder(AbsoluteNormalPath(*home), path)) return "home";
  }
  if (IsProtectedLocation(path)) return "protected";
  const std::string own = ExecutableDir();
  if (!own.empty() && IsPathUnder(own, path)) return "launcher_folder";
  return "";
}

// Rewrites the record with those of its files that are still on disk (removals that
// failed); an empty list when all went.
void KeepRecordOfRemaining(const fs::path& recordPath, const InstalledFilesRecord& record) {
  InstalledFilesRecord remaining{record.install_path, {}};
  for (const std::string& rel : record.files) {
    if (Exists(os::ToFsPath(record.install_path + "/" + rel))) remaining.files.push_back(rel);
  }
  if (!SaveInstalledFiles(recordPath, remaining)) {
    ReportError("cannot update the installed-files record: " + os::FromFsPath(recordPath));
  }
}

}  // namespace

std::string RecursiveDeleteRefusal(const std::string& folder) {
  const std::string lexical = AbsoluteNormalPath(folder);
  std::string refusal = RefusalFor(lexical);
  if (!refusal.empty()) return refusal;
  // "/tmp/link/home/me" with /tmp/link -> / names the home folder as well.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(os::ToFsPath(lexical), ec);
  if (ec) return "";
  return RefusalFor(os::FromFsPath(resolved.lexically_normal()));
}

void RemoveClientInstall(const std::string& clientId, const std::string& installPath) {
  const std::string folder = AbsoluteNormalPath(installPath);
  const fs::path root = os::ToFsPath(folder);
  const fs::path recordPath = InstalledFilesPath(clientId);
  const auto record = LoadInstalledFiles(recordPath, installPath);

  if (!Exists(root)) {
    LogLine("[INFO] uninstall found nothing to remove client=" + clientId + " path=" + folder);
  } else if (record) {
    std::size_t removed = 0;
    std::set<std::string> folders;
    for (const std::string& rel : record->files) {
      const fs::path p = os::ToFsPath(folder + "/" + rel);
      if (RemoveFileAt(p)) ++removed;
      for (const char* suffix : {".tmp", ".extracttmp"}) {
        fs::path leftover = p;
        leftover += suffix;
        RemoveFileAt(leftover);
      }
      for (std::size_t slash = rel.rfind('/'); slash != std::string::npos && slash > 0;
           slash = rel.rfind('/', slash - 1)) {
        folders.insert(rel.substr(0, slash));
      }
    }
    // Deepest first, so that a parent is tested only after its children are gone.
    std::vector<std::string> ordered(folders.begin(), folders.end());
    std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
      const auto da = std::count(a.begin(), a.end(), '/');
      const auto db = std::count(b.begin(), b.end(), '/');
      return da != db ? da > db : a > b;
    });
    for (const std::string& rel : ordered) RemoveIfEmptyFolder(os::ToFsPath(folder + "/" + rel));
    RemoveIfEmptyFolder(root);
    LogLine("[INFO] uninstall removed installed files client=" + clientId + " path=" + folder +
            " removed=" + std::to_string(removed));
    if (Exists(root)) {
      LogLine("[INFO] uninstall kept files the launcher did not install client=" + clientId + " path=" + folder +
              " kept=" + std::to_string(IsRealDirectory(root) ? CountEntries(root) : 1));
      // The folder still holds the player's files: without a record a later uninstall
      // would delete it whole. The record lives on with what could not be removed.
      KeepRecordOfRemaining(recordPath, *record);
      return;
    }
  } else {
    const std::string refusal = RecursiveDeleteRefusal(folder);
    if (!refusal.empty()) {
      LogLine("[WARN] uninstall refused to delete folder without a file record client=" + clientId +
              " path=" + folder + " reason=" + refusal);
    } else {
      try {
        fs::remove_all(root);
        LogLine("[INFO] uninstall removed folder without a file record client=" + clientId + " path=" + folder);
      } catch (const std::exception& e) {
        ReportError(e.what());
      }
    }
  }

  std::error_code ec;
  fs::remove(recordPath, ec);
}

}  // namespace hv
