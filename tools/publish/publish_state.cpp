/*
 * Converts the record of the last publish to and from JSON, so that a later run can recognize
 * source files it has already read. Loading is all or nothing: an unreadable file, another format
 * number or one bad entry gives an empty state, never a partial one. ToJson and FromJson have to
 * agree on each key.
 */
#include "publish_state.h"

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "publish_common.h"
#include "system/file_helpers.h"

namespace hv::publish {
namespace {

using json = nlohmann::json;
// A file with any other number is ignored on load, so changing it makes the next run start from an
// empty state.
constexpr int kFormat = 1;

// Every inner pair starts with a string, which is what makes the JSON library build an object here
// and not an array.
json ToJson(const PublishedFile& f) {
  return {{"size", f.size},
          {"sha256", f.sha256},
          {"compressed_size", f.compressedSize},
          {"compressed_sha256", f.compressedSha256},
          {"source_size", f.identity.size},
          {"source_mtime_ns", f.identity.modifiedNs},
          {"source_ctime_ns", f.identity.changedNs},
          {"source_inode", f.identity.fileNumber},
          {"source_device", f.identity.volume},
          {"chunk_list_size", f.chunkListSize},
          {"chunk_list_sha256", f.chunkListSha256}};
}

// at() and get() throw on a missing key or a wrong type; LoadPublishState catches that and
// discards the whole state.
PublishedFile FromJson(const json& j) {
  PublishedFile f;
  f.size = j.at("size").get<std::uint64_t>();
  f.sha256 = j.at("sha256").get<std::string>();
  f.compressedSize = j.at("compressed_size").get<std::uint64_t>();
  f.compressedSha256 = j.at("compressed_sha256").get<std::string>();
  f.identity.size = j.at("source_size").get<std::uint64_t>();
  f.identity.modifiedNs = j.at("source_mtime_ns").get<std::int64_t>();
  f.identity.changedNs = j.at("source_ctime_ns").get<std::int64_t>();
  f.identity.fileNumber = j.at("source_inode").get<std::uint64_t>();
  f.identity.volume = j.at("source_device").get<std::uint64_t>();
  // A state from before chunk lists has none; it also has no "chunk_min", which then
  // matches only a run that cuts nothing.
  f.chunkListSize = j.value("chunk_list_size", std::uint64_t{0});
  f.chunkListSha256 = j.value("chunk_list_sha256", std::string());
  return f;
}

}  // namespace

std::filesystem::path PublishStatePath(const std::filesystem::path& outputRoot, const std::string& clientId) {
  return outputRoot / ("." + clientId + ".publish-state.json");
}

PublishState LoadPublishState(const std::filesystem::path& path) {
  const std::optional<std::string> text = ReadWholeFile(hv::os::FromFsPath(path));
  if (!text) return {};
  try {
    const json doc = json::parse(*text);
    if (doc.at("format").get<int>() != kFormat) return {};
    PublishState state;
    state.compressMin = doc.at("compress_min").get<std::uint64_t>();
    // Like the chunk list fields, this may be absent and then reads as 0.
    state.chunkMin = doc.value("chunk_min", std::uint64_t{0});
    for (const auto& [name, entry] : doc.at("files").items()) state.files[name] = FromJson(entry);
    return state;
  } catch (const json::exception&) {
    return {};  // a damaged state costs one full read, nothing else
  }
}

bool SavePublishState(const std::filesystem::path& path, const PublishState& state) {
  // Starts as an object so that a state without files is saved as {} and not as null.
  json files = json::object();
  for (const auto& [name, f] : state.files) files[name] = ToJson(f);
  const json doc = {{"format", kFormat}, {"compress_min", state.compressMin}, {"chunk_min", state.chunkMin}, {"files", std::move(files)}};
  // File names have to be valid UTF-8: dump throws on other bytes, which is not the false that a
  // failed write returns.
  return hv::WriteFileAtomically(path, doc.dump(1) + "\n");
}

}  // namespace hv::publish
