/*
 * Turns the files a test lists into a published tree on the local patch server, and builds an
 * updater pointed at that server. SetUp must come first, since it starts the server and creates
 * the config that later steps use. A test then fills or alters the file list and calls Publish,
 * which reads the list as it stands at that moment, and MakeUpdater. Back-off waits are recorded
 * instead of slept through, so tests can assert on them without losing the time.
 */
#include "integration/update_fixture.h"

#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "net/downloader.h"

namespace hv::test {

namespace {
const CurlGlobalScope kCurl;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// Negative window bits make zlib write a bare stream, without header or checksum trailer.
std::string RawDeflate(const std::string& data) { return Deflate(data, -15); }

StoredChunks CutIntoChunks(const std::string& content, const ChunkRule& rule) {
  StoredChunks out;
  std::string entries;
  Chunker chunker(
      rule,
      [&](const Chunk& c, std::span<const unsigned char> bytes) {
        const std::string form = StoredForm(std::string(bytes.begin(), bytes.end()));
        out.pieces.push_back({c.offset, c.size, static_cast<std::uint32_t>(form.size()), c.sha256});
        entries += EncodeChunkEntry(out.pieces.back());
      },
      true);
  chunker.Push({reinterpret_cast<const unsigned char*>(content.data()), content.size()});
  chunker.Finish();
  // Built only after Finish, because the header carries the final number of pieces.
  const ChunkListHeader header{rule, content.size(), out.pieces.size(),
                               *Sha256Digest::FromHex(Sha256Hex(content))};
  out.list = EncodeChunkListHeader(header) + entries;
  return out;
}

std::string StoredForm(const std::string& piece) {
  std::string form = RawDeflate(piece);
  // A 4096-byte piece is stored deflated at 3840 bytes or less and as it is from 3841. Below 16
  // bytes the division gives 0, so a form of equal size is still taken.
  return form.size() <= piece.size() - piece.size() / 16 ? form : piece;
}

UpdateFixture::UpdateFixture() = default;

void UpdateFixture::SetUp() {
  ASSERT_TRUE(server.Start());
  config = std::make_unique<LauncherConfig>("config.json", "settings.bin", "QX7v_LUMEN_84pr#");
  config->Load();
  config->SetInstallPath(kClient, (dir.path() / "Classic").string());
}

void UpdateFixture::Publish(const std::string& manifestPrefix, const std::string& filePrefix) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    nlohmann::json e;
    e["path"] = f.path;
    // Only the size can be made false; the hash below still describes the real content.
    e["size"] = f.sizeOverride >= 0 ? static_cast<std::uint64_t>(f.sizeOverride) : f.content.size();
    e["sha256"] = Sha256Hex(f.content);
    if (!f.action.empty()) e["action"] = f.action;
    if (f.skipIfExists) e["skip_if_exists"] = true;
    if (f.compressed) {
      const std::string form = RawDeflate(f.content);
      e["compressed_size"] = form.size();
      e["compressed_sha256"] = Sha256Hex(form);
      server.PutFile(filePrefix + "/classic/files/" + f.path + ".gz", form);
    } else if (f.action != "delete") {
      server.PutFile(filePrefix + "/classic/files/" + f.path, f.content);
    }
    if (f.chunked) {
      const StoredChunks chunks = CutIntoChunks(f.content);
      for (const ChunkEntry& c : chunks.pieces) {
        // The form is computed again here and must match the one CutIntoChunks measured, whose
        // size is already in the list.
        server.PutFile(filePrefix + "/classic/" + ChunkStorePath(c.sha256), StoredForm(f.content.substr(c.offset, c.size)));
      }
      const std::string listSha = Sha256Hex(chunks.list);
      server.PutFile(filePrefix + "/classic/" + ChunkListStorePath(*Sha256Digest::FromHex(listSha)), chunks.list);
      e["chunk_list_size"] = chunks.list.size();
      e["chunk_list_sha256"] = listSha;
    }
    list.push_back(e);
  }
  // The run path must name one of the files: game.exe when it is listed, else the first file.
  std::string runPath;
  for (const auto& f : files) {
    if (f.action == "delete") continue;
    if (runPath.empty() || f.path == "game.exe") runPath = f.path;
  }
  nlohmann::json manifest{{"manifest_version", kVersion}, {"run_path", runPath}, {"files", list}};
  // Comes last, so a test's extra members replace those set above when the keys are equal.
  manifest.update(manifestExtra);
  server.PutFile(manifestPrefix + "/classic/manifest.json", manifest.dump());
}

ClientUpdater& UpdateFixture::MakeUpdater(const std::vector<std::string>& mirrors, EngineHooks hooks) {
  DeploymentSettings settings;
  settings.mirror_urls = mirrors.empty() ? std::vector<std::string>{server.BaseUrl()} : mirrors;
  settings.patch_url = settings.mirror_urls.front();
  config->ApplyDeploymentSettings(settings);
  // Replaces any sleep hook the caller passed in.
  hooks.sleep = [this](std::chrono::milliseconds wait) {
    {
      // Released before onSleep runs, which may block until another worker makes progress or call
      // Sleeps itself.
      std::lock_guard<std::mutex> lock(sleepsMutex_);
      sleeps_.push_back(wait);
    }
    if (onSleep) onSleep(wait);
  };
  updater = std::make_unique<ClientUpdater>(kClient, *config, nullptr, std::move(hooks));
  return *updater;
}

std::string UpdateFixture::InstallDir() const { return config->FindClient(kClient)->install_path; }

// Null when no cache has been written, so looking up "complete" in the result gives null rather
// than an error.
nlohmann::json UpdateFixture::CacheFile() const {
  std::ifstream in(dir.path() / "file_hash_cache" / "classic.json");
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

// The reference points into the file list and is invalid once that list is changed.
const ClientFile& UpdateFixture::File(const std::string& path) const {
  for (const auto& f : files) {
    if (f.path == path) return f;
  }
  throw std::runtime_error("no file " + path);
}

std::vector<std::chrono::milliseconds> UpdateFixture::Sleeps() {
  std::lock_guard<std::mutex> lock(sleepsMutex_);
  return sleeps_;
}

// The mark is a length of the log text, initially 0, so without a Mark the whole log is returned.
std::string UpdateFixture::LogSinceMark() const { return LogMessages().substr(mark_); }
void UpdateFixture::Mark() { mark_ = LogMessages().size(); }

}  // namespace hv::test
