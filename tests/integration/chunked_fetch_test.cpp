// A delta build called directly against the test server, for what the engine's own runs
// cannot reach with small files: the run's delta memory.
#include "update/transfer/chunked_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/update_fixture.h"
#include "support/test_support.h"
#include "update/manifest/chunk_list.h"

namespace hv::test {
namespace {

class ChunkedFetchMemory : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    older = RandomBytes(2 << 20, 71);
    newer = older;
    // Six pieces changed, far apart.
    for (std::size_t at = newer.size() / 7; at + 4 <= newer.size(); at += newer.size() / 7) {
      for (std::size_t i = 0; i < 4; ++i) newer[at + i] ^= 0x55;
    }
    const StoredChunks cut = CutIntoChunks(newer);
    list = cut.list;
    server.PutFile("/classic/" + ChunkListStorePath(*Sha256Digest::FromHex(Sha256Hex(list))), list);
    for (const ChunkEntry& c : cut.pieces) {
      server.PutFile("/classic/" + ChunkStorePath(c.sha256),
                     StoredForm(newer.substr(static_cast<std::size_t>(c.offset), c.size)));
    }
    WriteFile(dir.path() / "root/data/big.pak", older);
    file.path = "data/big.pak";
    file.size = newer.size();
    file.sha256 = *Sha256Digest::FromHex(Sha256Hex(newer));
    file.chunk_list_size = list.size();
    file.chunk_list_sha256 = *Sha256Digest::FromHex(Sha256Hex(list));
  }

  ChunkedFetchRequest Request(DeltaMemory& memory) const {
    ChunkedFetchRequest r;
    r.root = (dir.path() / "root").string();
    r.target = r.root + "/data/big.pak";
    r.temp = r.target + ".v2.tmp";
    r.clientId = "classic";
    r.file = &file;
    r.mirrors = {server.BaseUrl()};
    r.memory = &memory;
    return r;
  }

  std::string older, newer, list;
  ManifestFile file;
};

// A build whose share passes the run's limit asks the server for nothing and leaves the file
// to its whole transfer; with exactly its share it is built, and a share held elsewhere
// makes it wait for as long as that is held.
TEST_F(ChunkedFetchMemory, ABuildTakesItsShareOrLeavesTheFileToItsWholeTransfer) {
  const std::uint64_t need = DeltaMemoryFor(list.size());
  Downloader downloader;
  {
    DeltaMemory tight(need - 1);
    const ChunkedFetchResult r = FetchByChunks(downloader, Request(tight));
    EXPECT_EQ(r.outcome, ChunkedFetchResult::Outcome::Unavailable);
    EXPECT_NE(r.why.find("need more memory than a run allows need=" + std::to_string(need)), std::string::npos) << r.why;
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(ChunkedFetchBytes(downloader, Request(tight)), std::nullopt);
  }
  DeltaMemory exact(need);
  std::atomic<bool> stop{false};
  {
    DeltaMemory::Share other = exact.Take(1, {});
    ChunkedFetchRequest r = Request(exact);
    r.stop = &stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
    });
    EXPECT_EQ(FetchByChunks(downloader, r).outcome, ChunkedFetchResult::Outcome::Stopped);
    stopper.join();
    EXPECT_TRUE(server.Requests().empty()) << "a build waiting for memory fetched";
  }
  const ChunkedFetchResult built = FetchByChunks(downloader, Request(exact));
  ASSERT_EQ(built.outcome, ChunkedFetchResult::Outcome::Built) << built.why;
  std::fclose(built.handle);
  EXPECT_EQ(built.digest, Sha256Hex(newer));
  EXPECT_EQ(ReadFile(dir.path() / "root/data/big.pak.v2.tmp"), newer);
  EXPECT_LT(built.fetchedBytes, newer.size() / 4);
}

// Pieces are fetched ahead of the build on connections of their own, so that the round trips
// of a distant mirror overlap; the file is still written in order, and every downloader the
// build was given is given back.
TEST_F(ChunkedFetchMemory, PiecesAreFetchedAheadOnSeveralConnections) {
  server.SetFault("*", {.headerDelayMs = 150});  // every answer waits, as from far away
  DeltaMemory memory(kDeltaMemoryLimit);
  ChunkedFetchRequest r = Request(memory);
  std::vector<std::shared_ptr<Downloader>> given;
  std::size_t released = 0;
  r.newDownloader = [&] { return given.emplace_back(std::make_shared<Downloader>()); };
  r.releaseDownloader = [&](const std::shared_ptr<Downloader>&) { ++released; };
  Downloader downloader;
  server.ResetMaxConcurrentTransfers();
  const ChunkedFetchResult built = FetchByChunks(downloader, r);
  ASSERT_EQ(built.outcome, ChunkedFetchResult::Outcome::Built) << built.why;
  std::fclose(built.handle);
  EXPECT_EQ(ReadFile(dir.path() / "root/data/big.pak.v2.tmp"), newer);
  EXPECT_GE(server.MaxConcurrentTransfers(), 2);
  EXPECT_EQ(given.size(), kPieceFetchThreads);
  EXPECT_EQ(released, given.size());
}

}  // namespace
}  // namespace hv::test
