#pragma once
// A small game client published on the test patch server, and a ClientUpdater for the
// "classic" client configured against it, in a fresh working folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/launcher_config.h"
#include "integration/patch_server.h"
#include "support/test_support.h"
#include "update/client_updater.h"
#include "update/manifest/chunk_list.h"

namespace hv::test {

struct ClientFile {
  std::string path;
  std::string content;
  bool compressed = false;
  bool skipIfExists = false;
  std::string action;                   // "" or "delete"
  std::int64_t sizeOverride = -1;       // >= 0: the manifest claims this size
  bool chunked = false;                 // published with its chunk list and pieces too
};

std::string Sha256Hex(const std::string& data);
std::string RawDeflate(const std::string& data);

// `content` cut by `rule` (the one halvorn-publish uses unless told): the chunk list's
// bytes and its entries.
struct StoredChunks {
  std::string list;
  std::vector<ChunkEntry> pieces;
};
StoredChunks CutIntoChunks(const std::string& content, const ChunkRule& rule = kDefaultChunkRule);
// A piece as the chunk store holds it: raw DEFLATE where that saves a sixteenth, as
// halvorn-publish stores it, else the bytes themselves.
std::string StoredForm(const std::string& piece);

class UpdateFixture : public ::testing::Test {
 public:
  static constexpr const char* kClient = "classic";
  static constexpr const char* kVersion = "v1";

  UpdateFixture();
  void SetUp() override;

  // Writes the manifest under manifestPrefix + "/classic/manifest.json" and the files (and
  // the ".gz" forms of compressed ones) under filePrefix + "/classic/files/"; the pieces
  // and chunk lists of chunked files go to filePrefix + "/classic/chunks/".
  void Publish(const std::string& manifestPrefix = "", const std::string& filePrefix = "");
  // Configures the mirror list and creates the updater with `hooks`, whose back-off wait is
  // the fixture's recorder (Sleeps, onSleep).
  ClientUpdater& MakeUpdater(const std::vector<std::string>& mirrors = {}, EngineHooks hooks = {});

  std::string InstallDir() const;
  std::string Local(const std::string& path) const { return InstallDir() + "/" + path; }
  nlohmann::json CacheFile() const;
  const ClientFile& File(const std::string& path) const;
  std::vector<std::chrono::milliseconds> Sleeps();
  // Log messages written since the last Mark().
  std::string LogSinceMark() const;
  void Mark();

  ScopedWorkDir dir;
  PatchServer server;
  std::unique_ptr<LauncherConfig> config;
  std::unique_ptr<ClientUpdater> updater;
  std::vector<ClientFile> files;
  // Members Publish adds to the manifest as they are (options, client_settings, ...).
  nlohmann::json manifestExtra = nlohmann::json::object();
  std::function<void(std::chrono::milliseconds)> onSleep;  // runs inside the back-off wait

 private:
  std::mutex sleepsMutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t mark_ = 0;
};

}  // namespace hv::test
