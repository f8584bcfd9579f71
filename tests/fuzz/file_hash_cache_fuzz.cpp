// file_hash_cache/<client>.json of any content: loading gives a cache that answers
// correctly for a real file whatever the stored entries hold, and what it saves loads
// back with the verified entries in it.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/file_hash_cache.h"

namespace {
// Seeds write their cache for this install path.
constexpr const char* kInstall = "/hv-fuzz-install";
constexpr const char* kContent = "the bytes of a client file\n";
constexpr const char* kSha = "0b5ad0d6c8e6c6d7c9e1f7c0a1a0f5c1e7a5c2b3d4e5f60718293a4b5c6d7e8f";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hv::fuzz::Sandbox& box = hv::fuzz::Sandbox::Get();
  hv::fuzz::WriteBytes("cache.json", hv::fuzz::AsText(data, size));
  hv::fuzz::WriteBytes("file.bin", kContent);
  // The length leaves out the terminating null, as WriteBytes does, so it equals the 27 bytes on
  // disk.
  const std::uint64_t fileSize = std::string(kContent).size();

  // The callback returns kSha whatever path it gets, and its counter shows whether an answer
  // needed hashing.
  int hashed = 0;
  auto hash = [&hashed](const std::string&) {
    ++hashed;
    return std::string(kSha);
  };
  hv::FileHashCache cache = hv::LoadFileHashCache("cache.json", kInstall, hash);
  hv::fuzz::Check(cache.entries.is_object(), "entries are not an object");

  // Keys are copied out first so that no cache call runs while its entries are being iterated. At
  // most 20 come from the input; "file.bin" is added after them, so front() is valid even when the
  // input gave no entries.
  std::vector<std::string> keys;
  for (const auto& [key, value] : cache.entries.items()) {
    if (keys.size() == 20) break;
    keys.push_back(key);
  }
  keys.push_back("file.bin");
  for (const std::string& key : keys) {
    hv::fuzz::Check(cache.VerifyFile(key, "file.bin", fileSize, kSha), "a correct file refused for key " + key);
    hv::fuzz::Check(!cache.VerifyFile(key, "file.bin", fileSize + 1, kSha), "a wrong size accepted for key " + key);
  }
  // The first key reaches the save through RecordFile, the others through VerifyFile.
  cache.RemoveEntry(keys.front());
  cache.RecordFile(keys.front(), "file.bin", fileSize, kSha);
  cache.MarkComplete();
  hv::fuzz::Check(hv::SaveFileHashCache(cache), "the cache could not be saved");

  hv::FileHashCache again = hv::LoadFileHashCache("cache.json", kInstall, hash);
  hv::fuzz::Check(again.complete, "complete was lost on the way through the file");
  // Zeroed after the load so that only the calls below count. file.bin is unchanged since the
  // first pass, so a single hash call means an entry was not reused.
  hashed = 0;
  for (const std::string& key : keys) {
    hv::fuzz::Check(again.VerifyFile(key, "file.bin", fileSize, kSha), "a saved entry refused for key " + key);
  }
  hv::fuzz::Check(hashed == 0, "a saved entry did not answer without hashing");
  box.Clear();
  box.CheckNothingOutside();
  return 0;
}
