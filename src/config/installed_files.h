#pragma once
// The record of what the launcher put into a client's install folder: the files of every
// manifest a run began to apply, written before the run's first file lands. Uninstalling
// removes exactly these files (and the folders they leave empty), so whatever else the
// user keeps there survives.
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

// The record for `installPath`. nullopt when the file is missing, unreadable, not a
// record, or written for another install path. Entries are normalised by
// SafeRelativePath; those it refuses are dropped. Never throws.
std::optional<InstalledFilesRecord> LoadInstalledFiles(const std::filesystem::path& recordPath,
                                                       const std::string& installPath);

// Writes the record (entries sorted and made unique). True on success; a failed write
// leaves the previous record as it was.
bool SaveInstalledFiles(const std::filesystem::path& recordPath, const InstalledFilesRecord& record);

// The record for a run that applies `manifestFiles`: those files, plus files of the
// previous record (same install path) that are still on disk, since the launcher put
// them there even when a newer manifest no longer lists them.
InstalledFilesRecord MergeInstalledFiles(const std::optional<InstalledFilesRecord>& previous,
                                         const std::string& installPath,
                                         const std::vector<std::string>& manifestFiles);

}  // namespace hv
