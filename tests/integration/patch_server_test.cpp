// The test patch server is what every network test trusts; these cases make sure its
// ranges and faults really happen on the wire.

#include "integration/patch_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace hv::test {
namespace {

// Fetches from a live PatchServer with an httplib client and compares what arrives with the range
// or fault that was set. The fixture gives each test its own server holding one file, so faults,
// request records and transfer counts never carry over. A test sets a fault by path, sends its
// requests, then looks at the response or at the server's own records. This string is 36 bytes
// long: offset 10 is "a", and offsets 32 to 35 are "wxyz".
const std::string kBody = "0123456789abcdefghijklmnopqrstuvwxyz";

class PatchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.PutFile("/c/files/a.bin", kBody);
    ASSERT_TRUE(server.Start());
    ASSERT_GT(server.port(), 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server.port());
    // The gzip tests check and inflate the encoded bytes themselves, so httplib must not decode
    // them first.
    c.set_decompress(false);
    c.set_read_timeout(5, 0);
    return c;
  }
  PatchServer server;
};

TEST_F(PatchServerTest, RangesAreAnsweredByTheBook) {
  struct Case {
    std::string range;
    bool ignoreRange;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The last valid offset is 35. "bytes=-4" means the last four bytes, so it starts at 36 - 4 =
  // 32, and "bytes=36-" starts one past the end, hence 416 with only the total size.
  const Case cases[] = {
      {"", false, 200, kBody, ""},
      {"bytes=10-", false, 206, kBody.substr(10), "bytes 10-35/36"},
      {"bytes=0-3", false, 206, "0123", "bytes 0-3/36"},
      {"bytes=-4", false, 206, "wxyz", "bytes 32-35/36"},
      {"bytes=36-", false, 416, "", "bytes */36"},
      {"bytes=10-", true, 200, kBody, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + (c.ignoreRange ? " ignored" : ""));
    if (c.ignoreRange) {
      server.SetFault("/c/files/a.bin", {.ignoreRange = true});
    } else {
      // A fault stays set until it is replaced or cleared, so clearing here keeps the cases
      // independent of their order.
      server.ClearFaults();
    }
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = Client().Get("/c/files/a.bin?v=7", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
  }
  // The query is not part of the recorded path, and requests are sent one after another, so
  // seen[i] belongs to cases[i].
  const auto seen = server.RequestsFor("/c/files/a.bin");
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[1].range, "bytes=10-");
  EXPECT_EQ(seen[1].query, "v=7");
  EXPECT_EQ(seen[1].params.at("v"), "7");
  EXPECT_EQ(seen[4].status, 416);
}

TEST_F(PatchServerTest, MissingFilesAndEscapesAre404) {
  // The path with ".." would lead to the existing a.bin if it were resolved, so its 404 shows that
  // such paths are refused.
  for (const std::string path : {"/c/files/none.bin", "/c/files", "/c/../c/files/a.bin", "/"}) {
    auto res = Client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(PatchServerTest, LimitedFaultsServeNormallyAfterwards) {
  server.SetFault("/c/files/a.bin", {.status = 500, .count = 2});
  EXPECT_EQ(Client().Get("/c/files/a.bin")->status, 500);
  EXPECT_EQ(Client().Get("/c/files/a.bin")->status, 500);
  auto res = Client().Get("/c/files/a.bin");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kBody);

  // The wildcard covers paths without a fault of their own.
  server.ClearFault("/c/files/a.bin");
  server.SetFault("*", {.status = 404});
  EXPECT_EQ(Client().Get("/c/files/a.bin")->status, 404);
}

TEST_F(PatchServerTest, BodyFaultsChangeWhatArrives) {
  // Cut connection: the client sees an error after the first bytes.
  server.SetFault("/c/files/a.bin", {.dropAfterBytes = 5});
  std::string got;
  // The receiver collects the bytes as they come in, because a failed result has no response to
  // read a body from.
  auto res = Client().Get("/c/files/a.bin", [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(got, "01234");

  server.SetFault("/c/files/a.bin", {.corrupt = true});
  res = Client().Get("/c/files/a.bin");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->body.size(), kBody.size());
  // '0' is 0x30 and becomes 0xCF. Without the casts ~'0' would be the int -49.
  EXPECT_EQ(static_cast<unsigned char>(res->body[0]), static_cast<unsigned char>(~'0'));

  server.SetFault("/c/files/a.bin", {.gzip = true});
  res = Client().Get("/c/files/a.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // Z_FINISH has to finish in one call, so the buffer must hold the whole output; 16 spare bytes
  // let a result that is too long show up in total_out.
  std::string plain(kBody.size() + 16, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header instead of a zlib one.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(res->body.data());
  zs.avail_in = static_cast<uInt>(res->body.size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  plain.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(plain, kBody);

  server.SetFault("/c/files/a.bin", {.redirectTo = "/c/files/b.bin"});
  server.PutFile("/c/files/b.bin", "other");
  // httplib does not follow redirects unless told to, so the 302 itself is visible here.
  res = Client().Get("/c/files/a.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/c/files/b.bin");
}

// Generated bodies stand in for hostile servers: they must really be as long (or as
// endless) as asked, and a bomb must decode to its size while sending far less.
TEST_F(PatchServerTest, GeneratedBodiesHaveTheirSizeWithoutAFile) {
  const std::string path = "/c/files/none.bin";  // no such file
  server.SetFault(path, {.generatedBytes = 300000});
  auto res = Client().Get(path, {{"Range", "bytes=10-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 300000u);
  EXPECT_EQ(res->get_header_value("Content-Length"), "300000");

  // Endless: the client gives up; nothing announced a length.
  server.SetFault(path, {.generatedBytes = Fault::kEndless});
  std::size_t got = 0;
  // A missing header reads as "", so this start value tells "no length announced" from "the header
  // callback never ran".
  std::string length = "unset";
  res = Client().Get(
      path,
      [&](const httplib::Response& r) {
        length = r.get_header_value("Content-Length");
        return true;
      },
      [&](const char*, size_t n) {
        got += n;
        // Returning false cancels the transfer, the only way this request can end well.
        return got < 8u * 1024 * 1024;
      });
  EXPECT_GE(got, 8u * 1024 * 1024);
  EXPECT_EQ(length, "");

  const std::int64_t decoded = 50LL * 1024 * 1024;
  server.SetFault(path, {.gzipBombBytes = decoded});
  res = Client().Get(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // Deflate shrinks zeros about a thousandfold, so 50 MiB takes roughly 50 KiB on the wire.
  EXPECT_LT(res->body.size(), 1024u * 1024);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(res->body.data());
  zs.avail_in = static_cast<uInt>(res->body.size());
  std::string out(1024 * 1024, '\1');
  int rc = Z_OK;
  bool zerosOnly = true;
  // Each round decodes at most 1 MiB. A damaged or cut-off stream ends the loop with another code
  // than Z_STREAM_END, which the check below catches.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t n = out.size() - zs.avail_out;
    zerosOnly = zerosOnly && std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                                         [](char c) { return c == 0; });
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(static_cast<std::int64_t>(zs.total_out), decoded);
  EXPECT_TRUE(zerosOnly);
  inflateEnd(&zs);
}

TEST_F(PatchServerTest, TrickleTakesAboutAsLongAsTheRateSays) {
  server.SetFault("/c/files/a.bin", {.bytesPerSecond = 72});  // 36 bytes: about half a second
  const auto start = std::chrono::steady_clock::now();
  auto res = Client().Get("/c/files/a.bin");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kBody);
  // The nominal time is 36 / 72 = 0.5 s. There is slack below it and no upper limit, so a slow
  // machine cannot fail the test.
  EXPECT_GE(ms.count(), 350);
}

TEST_F(PatchServerTest, CountsConcurrentTransfersAndStopsPromptlyWhileStalled) {
  server.SetFault("/c/files/a.bin", {.stallAfterBytes = 3});
  server.SetFault("/c/files/b.bin", {.headerDelayMs = Fault::kForever});
  server.PutFile("/c/files/b.bin", "x");
  std::vector<std::thread> clients;
  for (const char* path : {"/c/files/a.bin", "/c/files/a.bin", "/c/files/b.bin"}) {
    clients.emplace_back([this, path] { Client().Get(path); });
  }
  ASSERT_TRUE(server.WaitForActiveTransfers(3, std::chrono::seconds(5)));
  EXPECT_EQ(server.MaxConcurrentTransfers(), 3);

  const auto start = std::chrono::steady_clock::now();
  // Stop() comes before the joins because the clients are still waiting for their answers. The
  // 1500 ms limit is well under the client's 5 s read timeout, so the server itself must have cut
  // them off.
  server.Stop();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (auto& t : clients) t.join();
  EXPECT_LT(ms.count(), 1500);
  EXPECT_EQ(server.ActiveTransfers(), 0);
  // Nothing listens any more.
  EXPECT_FALSE(Client().Get("/c/files/a.bin"));
}

}  // namespace
}  // namespace hv::test
