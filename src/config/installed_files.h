#pragma once
// The record of what the launcher put into a client's install folder: the files of the
// manifest that the last successful run applied. Uninstalling removes exactly these files
// (and the folders they leave empty), so whatever else the user keeps there survives.
//
// One JSON file per client next to the file hash caches ("file_hash_cache/<client>
// .installed.json" below the working directory), bound to the absolute install path and
// written compactly with sorted keys through a ".tmp" file and an atomic replace:
//   {"files":[relative path, ...],"install_path":text}

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hv {

struct InstalledFilesRecord {
  std::string install_path;        // absolute, lexically normalised
  std::vector<std::string> files;  // relative to the install path, "/" separated, sorted, unique
};

// "file_hash_cache" / (clientId + ".installed.json"), relative to the working directory.
std::filesystem::path InstalledFilesPath(const std::string& clientId);

// True for a path that stays inside the install folder: not empty, not rooted, no drive,
// no "." or ".." segment ("\" counts as a separator).
bool IsSafeRelativePath(const std::string& relative);

// The record for `installPath`. nullopt when the file is missing, unreadable, not a
// record, or written for another install path. Entries that would leave the install
// folder are dropped. Never throws.
std::optional<InstalledFilesRecord> LoadInstalledFiles(const std::filesystem::path& recordPath,
                                                       const std::string& installPath);

// Writes the record (entries sorted and made unique). True on success; a failed write
// leaves the previous record as it was.
bool SaveInstalledFiles(const std::filesystem::path& recordPath, const InstalledFilesRecord& record);

// The record after a run that applied `manifestFiles`: those files, plus files of the
// previous record (same install path) that are still on disk, since the launcher put
// them there even when a newer manifest no longer lists them.
InstalledFilesRecord MergeInstalledFiles(const std::optional<InstalledFilesRecord>& previous,
                                         const std::string& installPath,
                                         const std::vector<std::string>& manifestFiles);

}  // namespace hv

namespace hv {

// Why a recursive delete of `folder` without a record is refused: "root" (a file-system
// root), "home" (the user's home or one of its parents), "protected" (a protected system
// folder), "launcher_folder" (the launcher's own folder or one of its parents); "" when
// it may go. Both the lexical form and the form with links resolved are tested.
std::string RecursiveDeleteRefusal(const std::string& folder);

// Removes what the launcher installed for a client: with a record, the recorded files
// (and their leftover ".tmp" / ".extracttmp" siblings), then the folders they leave
// empty, then the install folder when it is empty; without one, the whole folder unless
// RecursiveDeleteRefusal refuses it. Logs what was removed, kept or refused; a failed
// removal writes "Uninstall error: " + text to stderr and the rest goes on. The record is
// deleted once the install folder is gone; while the folder remains (files the launcher
// did not install, or removals that failed) it is kept, listing the recorded files still
// there, so that a later uninstall never falls back to deleting the folder whole.
void RemoveClientInstall(const std::string& clientId, const std::string& installPath);

}  // namespace hv
