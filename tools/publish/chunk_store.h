#pragma once
// A client's chunk store, CLIENT/chunks/: every chunk of every large file of every kept
// version under its own SHA-256 ("chunks/<sha256>", raw DEFLATE where that saves at least a
// sixteenth), the chunk lists that name them ("chunks/<sha256>.list", chunk_list.h), and
// the record of the versions published into the tree with the lists each used
// ("chunks/versions.json"), which prune reads. A stored piece is never rewritten: its name
// is its content.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update/manifest/chunk_list.h"
#include "update/manifest/chunking.h"

namespace hv::publish {

inline constexpr const char* kChunksFolder = "chunks";
inline constexpr const char* kVersionsRecord = "versions.json";

class ChunkStore {
 public:
  explicit ChunkStore(std::filesystem::path dir);

  // Takes over every piece of an earlier store (hard links; copies where links are not
  // possible). A missing folder holds nothing.
  void CarryFrom(const std::filesystem::path& previous);

  // Stores a chunk unless the store has it; its stored size either way. Thread-safe.
  std::uint32_t Put(const Sha256Digest& sha, std::span<const unsigned char> bytes);

  // Moves a finished chunk list into the store under its digest (dropping `temporary` when
  // the store has it already).
  void PutList(const std::filesystem::path& temporary, const Sha256Digest& sha);

  bool Has(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_; }
  // A temporary name in the store, unique within the run.
  std::filesystem::path TemporaryName();

  std::uint64_t newChunks() const { return newChunks_; }
  std::uint64_t newBytes() const { return newBytes_; }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> present_;  // file name -> size
  std::uint64_t newChunks_ = 0;
  std::uint64_t newBytes_ = 0;
  std::uint64_t temporaries_ = 0;
};

struct ChunkListRef {
  std::uint64_t size = 0;
  Sha256Digest sha256;
};

// Cuts one file as it is read (Feed gets every byte in order), stores its new chunks and
// writes its chunk list.
class FileCutter {
 public:
  // `name` is the file's path in the manifest, for the error lines.
  FileCutter(ChunkStore& store, const ChunkRule& rule, std::string name);
  void Feed(const char* data, std::size_t n);
  // After the last byte: the list, written with the file's size and SHA-256, in the store.
  ChunkListRef Finish(std::uint64_t fileSize, const std::string& fileSha256);

 private:
  ChunkStore& store_;
  ChunkRule rule_;
  std::string name_;
  std::filesystem::path temporary_;
  std::ofstream list_;
  std::uint64_t count_ = 0;
  Chunker chunker_;
};

// One version of the record: its manifest version and the digests (hex) of its lists.
struct VersionRecord {
  std::string version;
  std::vector<std::string> lists;
};

// The record in a store folder, oldest first; an empty list when there is none. nullopt
// with `why` when it is there but unreadable.
std::optional<std::vector<VersionRecord>> LoadVersionRecord(const std::filesystem::path& storeDir, std::string& why);
void SaveVersionRecord(const std::filesystem::path& storeDir, const std::vector<VersionRecord>& record);

// A stored chunk's bytes as the launcher gets them: the file, inflated when its stored size
// is below its size. nullopt with `why` when it is missing, has another size, or does not
// inflate to exactly `size` bytes. Its digest is the caller's to compare.
std::optional<std::string> ReadStoredChunk(const std::filesystem::path& file, const ChunkEntry& entry, std::string& why);

// SHA-256 of bytes held in memory, as hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace hv::publish
