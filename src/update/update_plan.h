#pragma once
// What one update check decided for a client. The check builds it on its own thread; the
// later phases of the run (installed-files record, download queue, configured options)
// work from it instead of from state that another check could replace.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/launcher_config.h"
#include "update/file_hash_cache.h"
#include "update/manifest/manifest.h"

namespace hv {

struct UpdatePlan {
  std::string clientId;
  std::string installPath;                  // empty: the check did not find the client
  std::vector<ManifestFile> downloadList;   // files to fetch, in manifest order
  std::int64_t totalBytes = 0;              // sum of their transfer sizes (saturating)
  std::string manifestVersion;              // also the cache token of the file URLs
  std::string runPath;                      // the game's executable, as the manifest (or else the entry) has it
  MirrorList mirrorOrder;                   // the manifest's mirror first
  std::vector<std::string> manifestFiles;   // paths of the manifest's files, "delete" entries left out
  std::map<std::string, ManifestOption> options;
  std::map<std::string, std::vector<ClientSettingDef>> clientSettings;
  FileHashCache hashCache;                  // as the check left (and saved) it
  // The check that made it read a manifest it could use. False: it learnt nothing about
  // the install (no mirror answered, none served a usable or validly signed manifest, or
  // the install folder was refused), and a failed run leaves the client's state alone.
  bool fromManifest = false;
  std::vector<std::string> obsoleteFiles;   // a comparison only: present files a run would delete
};

// The plan without what a check rebuilds from a manifest (the lists, their byte total and
// the hash cache): where the next check starts.
inline UpdatePlan PlanWithoutLists(const UpdatePlan& p) {
  UpdatePlan out;
  out.clientId = p.clientId;
  out.installPath = p.installPath;
  out.manifestVersion = p.manifestVersion;
  out.runPath = p.runPath;
  out.mirrorOrder = p.mirrorOrder;
  out.options = p.options;
  out.clientSettings = p.clientSettings;
  return out;
}

}  // namespace hv
