#pragma once
// What the last `client` publish of a tree learnt about each source file, kept beside the
// tree in OUTPUT_DIR/.<client>.publish-state.json (outside the served client folder, and
// skipped by the mirror copy like every dot name): a file the file system still reports as
// the same one is not read again. The manifest stays the record of what was published;
// the state only says which source file produced which entry.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/file_identity.h"

namespace hv::publish {

struct PublishedFile {
  hv::os::FileIdentity identity;  // of the source file when it was read
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t compressedSize = 0;
  std::string compressedSha256;  // empty: published as it is
  std::uint64_t chunkListSize = 0;
  std::string chunkListSha256;   // empty: not cut; else its chunk list in the chunk store
};

struct PublishState {
  std::uint64_t compressMin = 0;  // the threshold the forms were made with
  std::uint64_t chunkMin = 0;     // the threshold the chunk lists were made with; 0: none were
  std::map<std::string, PublishedFile> files;
};

std::filesystem::path PublishStatePath(const std::filesystem::path& outputRoot, const std::string& clientId);

// An empty state when the file is missing or unusable: then everything is read.
PublishState LoadPublishState(const std::filesystem::path& path);

// False when the file could not be written (the next publish then reads everything).
bool SavePublishState(const std::filesystem::path& path, const PublishState& state);

}  // namespace hv::publish
