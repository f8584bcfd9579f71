/*
 * Keeps a client's list of installed files as JSON: reads it, writes it and merges it with a new
 * manifest. All three functions collect names in a std::set, which yields sorted lists without
 * repeats. Load and Save turn exceptions into nullopt and false, so the caller learns of a failure
 * only from the result. A record counts only for the normalised install path it was made for.
 */
#include "config/installed_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "system/file_helpers.h"
#include "system/paths.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

}  // namespace

fs::path InstalledFilesPath(const std::string& clientId) {
  return fs::path("file_hash_cache") / os::ToFsPath(clientId + ".installed.json");
}

std::optional<InstalledFilesRecord> LoadInstalledFiles(const fs::path& recordPath, const std::string& installPath) {
  try {
    std::ifstream in(recordPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, broken text parses to a discarded value, which is_object() turns away.
    json root = json::parse(text.str(), nullptr, false);
    if (!root.is_object()) return std::nullopt;
    auto path = root.find("install_path");
    auto files = root.find("files");
    if (path == root.end() || !path->is_string() || files == root.end() || !files->is_array()) return std::nullopt;
    InstalledFilesRecord record;
    record.install_path = path->get<std::string>();
    // The names are relative, so a record made for another folder would point at the wrong files
    // here.
    if (record.install_path != AbsoluteNormalPath(installPath)) return std::nullopt;
    std::set<std::string> unique;
    for (const json& f : *files) {
      if (!f.is_string()) continue;
      if (auto rel = SafeRelativePath(f.get<std::string>())) unique.insert(*rel);
    }
    record.files.assign(unique.begin(), unique.end());
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

bool SaveInstalledFiles(const fs::path& recordPath, const InstalledFilesRecord& record) {
  try {
    if (recordPath.has_parent_path() && !EnsureDirectory(os::FromFsPath(recordPath.parent_path()))) return false;
    std::set<std::string> unique;
    for (const auto& f : record.files) {
      if (auto rel = SafeRelativePath(f)) unique.insert(*rel);
    }
    json root{{"install_path", record.install_path}, {"files", json(std::vector<std::string>(unique.begin(), unique.end()))}};
    // The replace handler keeps a name that is not valid UTF-8 from making dump throw; the bad
    // bytes are stored as U+FFFD.
    return WriteFileAtomically(recordPath, root.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (...) {
    return false;
  }
}

InstalledFilesRecord MergeInstalledFiles(const std::optional<InstalledFilesRecord>& previous,
                                         const std::string& installPath,
                                         const std::vector<std::string>& manifestFiles) {
  InstalledFilesRecord record;
  record.install_path = AbsoluteNormalPath(installPath);
  std::set<std::string> unique;
  for (const auto& f : manifestFiles) {
    if (auto rel = SafeRelativePath(f)) unique.insert(*rel);
  }
  if (previous && previous->install_path == record.install_path) {
    for (const auto& f : previous->files) {
      if (unique.count(f)) continue;
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link still counts as present. With
      // a, b, c in the previous record, b, d in the manifest and only c gone from disk, the result
      // is a, b, d.
      const auto st = fs::symlink_status(os::ToFsPath(record.install_path + "/" + f), ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) unique.insert(f);
    }
  }
  record.files.assign(unique.begin(), unique.end());
  return record;
}

}  // namespace hv
