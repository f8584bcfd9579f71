#pragma once
// A delta update of one file: the new file is built in its temporary name from the pieces
// an older local copy already holds and the chunks the chunk store has for the rest, so a
// small change to a large file costs a small download.
//
// The file's chunk list comes first (its size and SHA-256 from the manifest entry), then
// the older copy is cut with the list's rule and each of its pieces hashed, then the list
// is walked in order: a piece the copy has is copied, any other is fetched from the mirrors
// in turn, inflated when stored compressed, and checked against its SHA-256. A temporary file
// left by an earlier build holds a prefix of the new file: its whole pieces are checked and
// kept, the rest is cut off. The whole file is hashed as it is written and must be the
// entry's: a copy that changed after it was cut gives another digest, and the build is then
// discarded (Unavailable: the caller takes the whole transfer).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/downloader.h"
#include "update/manifest/manifest.h"

namespace hv {

struct ChunkedFetchRequest {
  std::string root;      // the install folder; `target` and `temp` lie below it
  std::string target;    // the older copy, read only
  std::string temp;      // where the new file is built
  std::string clientId;
  const ManifestFile* file = nullptr;
  std::vector<std::string> mirrors;  // base URLs, in the order to try them
  TransferOptions options;           // limits of every piece's transfer (its cap is set per piece)
  const std::atomic<bool>* stop = nullptr;
  // Bytes fetched so far by this call, as they arrive.
  std::function<void(std::int64_t fetched)> progress;
};

struct ChunkedFetchResult {
  enum class Outcome {
    Built,         // `handle` holds the whole file; `digest` is its SHA-256
    Unavailable,   // no chunk list or no local copy worth it, a piece no mirror served, or a
                   // built file that is not the entry's (the temporary file is then empty): `why`
    LocalFailure,  // a local read or write failed (`error`, or `link` met below the root)
    Stopped,
  };
  Outcome outcome = Outcome::Unavailable;
  std::FILE* handle = nullptr;  // the temporary file, open; the caller takes it
  std::string digest;
  std::string why;
  int error = 0;
  std::string link;
  std::uint64_t chunks = 0;        // pieces of the new file
  std::uint64_t reused = 0;        // of them taken from the older copy or the temporary file
  std::uint64_t fetchedBytes = 0;  // bytes transferred for the list and the fetched pieces
};

ChunkedFetchResult FetchByChunks(Downloader& downloader, const ChunkedFetchRequest& request);

// What FetchByChunks would transfer (the list and the pieces the older copy lacks, as
// stored), found by fetching the list and cutting the copy; nothing is written. Nullopt
// when the file would take its whole transfer instead.
std::optional<std::uint64_t> ChunkedFetchBytes(Downloader& downloader, const ChunkedFetchRequest& request);

}  // namespace hv
