#pragma once
// A fault-injecting HTTP file server on 127.0.0.1 for tests of everything that talks to a
// patch server. It serves a folder (URL path "/a/b" is the file <root>/a/b), honours
// single byte ranges (206, 416), and can be told per path to misbehave in the ways real
// servers and networks do. It records every request and counts concurrent transfers.
//
// Typical use:
//   hv::test::PatchServer server;                 // serves its own fresh temporary folder
//   server.PutFile("/classic/manifest.json", text);
//   ASSERT_TRUE(server.Start());
//   std::string base = server.BaseUrl();          // "http://127.0.0.1:<port>"
//   server.SetFault("/classic/files/a.bin", {.dropAfterBytes = 100});
//   ... run the client ...
//   EXPECT_EQ(server.RequestsFor("/classic/files/a.bin").at(0).range, "bytes=100-");
//
// Mirrors: several servers over the same root serve identical trees. A stopped server's
// BaseUrl() refuses connections (nothing listens on its port any more).
//
// Every method is safe to call from any thread while the server runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace hv::test {

// How one path misbehaves. Several fields combine in the obvious order: header delay, then
// status / redirect (which end the answer), then a generated body (which ends it too), else
// the body with range, gzip, corruption, rate and the drop or stall point applied.
struct Fault {
  static constexpr int kForever = -1;
  static constexpr std::int64_t kEndless = std::numeric_limits<std::int64_t>::max();

  int status = 0;                      // non-zero: answer this status with a short text body
  std::string redirectTo{};            // non-empty: answer 302 with this Location (a URL or a path)
  int headerDelayMs = 0;               // wait this long before answering; kForever: until Stop()
  std::int64_t dropAfterBytes = -1;    // >= 0: send this many body bytes, then close the connection
  std::int64_t stallAfterBytes = -1;   // >= 0: send this many body bytes, then stall ...
  int stallMs = kForever;              // ... this long and then close (kForever: until Stop())
  std::int64_t bytesPerSecond = 0;     // > 0: trickle the body at about this rate
  bool ignoreRange = false;            // answer 200 with the whole body even to a Range request
  bool corrupt = false;                // every body byte is inverted (same length, wrong content)
  bool gzip = false;                   // Content-Encoding: gzip (ranges then apply to the encoded bytes)
  // Hostile bodies, made up on the fly instead of the file (which need not exist) and sent
  // with 200 whatever the range; only the header delay, status and redirect come first.
  std::int64_t generatedBytes = -1;    // >= 0: this many bytes with a Content-Length; kEndless: chunked, never ends
  std::int64_t gzipBombBytes = -1;     // >= 0: Content-Encoding gzip, chunked, decoding to this many zero
                                       // bytes (kEndless: never ends); never held whole
  int count = -1;                      // >= 0: only the next `count` requests misbehave, later ones are served normally
};

struct RecordedRequest {
  std::string method;
  std::string path;            // decoded path without the query
  std::string query;           // raw query text after "?", "" when none
  std::map<std::string, std::string> params;  // decoded query parameters
  std::string range;           // the Range header as sent, "" when none
  std::string userAgent;
  std::string acceptEncoding;
  int status = 0;              // the status this server chose (0 while a header delay still runs)
  std::int64_t bodyBytesSent = 0;  // body bytes handed to the connection so far
};

class PatchServer {
 public:
  // Serves a fresh temporary folder that is removed on destruction.
  PatchServer();
  // Serves `root` (not removed). Several servers may share one root.
  explicit PatchServer(std::filesystem::path root);
  ~PatchServer();  // Stop()s
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; returns when requests are accepted.
  // False when it could not bind. A server starts at most once.
  bool Start();
  // Stops promptly: stalled and trickling answers are cut off, and every connection is
  // closed before it returns. Safe to call twice.
  void Stop();

  int port() const { return port_; }
  std::string BaseUrl() const;                      // "http://127.0.0.1:<port>"
  std::string Url(const std::string& path) const;   // BaseUrl() + path
  const std::filesystem::path& root() const { return root_; }

  // Writes <root>/<urlPath> (creating folders). urlPath starts with "/".
  void PutFile(const std::string& urlPath, const std::string& content) const;

  // Faults by exact decoded path. The path "*" applies to every path without its own fault.
  void SetFault(const std::string& path, const Fault& fault);
  void ClearFault(const std::string& path);
  void ClearFaults();

  // Requests in arrival order; a request is recorded as soon as it arrives.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  void ClearRequests();
  // Waits until at least n requests arrived (in total) or the timeout passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Answers being produced right now (from the request's arrival until its last byte is
  // sent or the connection is cut), and the most seen at once since start or reset.
  int ActiveTransfers() const;
  int MaxConcurrentTransfers() const;
  void ResetMaxConcurrentTransfers();
  // Waits until at least n answers are in progress at once, or the timeout passed.
  bool WaitForActiveTransfers(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path root_;
  bool ownsRoot_ = false;
  int port_ = 0;
  std::thread listener_;
};

}  // namespace hv::test
