#include "integration/patch_server.h"

#include "support/test_support.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

// ThreadSanitizer cannot see the synchronisation inside the prebuilt HTTP library (it is
// not instrumented), so its lazily built internals look racy when several servers answer
// at once. Reports whose accesses happen inside that library are dropped; races in our
// own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace hv::test {

namespace {

// One "bytes=" range against a body of `size` bytes. Returns false when the header is not
// a single byte range we understand (it is then ignored, as servers do). `satisfiable`
// tells a valid range from one that starts at or past the end.
bool ParseRange(const std::string& header, std::int64_t size, std::int64_t& first, std::int64_t& last,
                bool& satisfiable) {
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return false;
  const std::string byteRange = header.substr(prefix.size());
  if (byteRange.find(',') != std::string::npos) return false;
  const auto dash = byteRange.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = byteRange.substr(0, dash), b = byteRange.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (a.empty()) {  // suffix range "-n": the last n bytes
    if (!digits(b)) return false;
    const std::int64_t n = std::stoll(b);
    satisfiable = n > 0 && size > 0;
    first = std::max<std::int64_t>(0, size - n);
    last = size - 1;
    return true;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  first = std::stoll(a);
  last = b.empty() ? size - 1 : std::min<std::int64_t>(std::stoll(b), size - 1);
  if (!b.empty() && std::stoll(b) < first) return false;
  satisfiable = first < size;
  return true;
}

bool HasParentSegment(const std::string& path) {
  std::stringstream in(path);
  std::string segment;
  while (std::getline(in, segment, '/')) {
    if (segment == "..") return true;
  }
  return false;
}

}  // namespace

struct PatchServer::Impl {
  httplib::Server server;
  std::filesystem::path root;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // stop, new request, transfer count
  bool stopping = false;
  std::map<std::string, Fault> faults;
  std::vector<RecordedRequest> requests;
  int active = 0;
  int maxActive = 0;

  // Sleeps up to `ms` (Fault::kForever: no limit); false when the server is stopping.
  bool Pause(int ms) {
    std::unique_lock lock(mu);
    if (ms == Fault::kForever) {
      changed.wait(lock, [&] { return stopping; });
    } else {
      changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
    return !stopping;
  }

  bool Stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  void BeginTransfer() {
    std::lock_guard lock(mu);
    ++active;
    maxActive = std::max(maxActive, active);
    changed.notify_all();
  }

  void EndTransfer() {
    std::lock_guard lock(mu);
    --active;
    changed.notify_all();
  }

  // The fault for this request, consuming one of its limited uses.
  bool TakeFault(const std::string& path, Fault& out) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    if (it == faults.end()) it = faults.find("*");
    if (it == faults.end() || it->second.count == 0) return false;
    if (it->second.count > 0) --it->second.count;
    out = it->second;
    return true;
  }

  // Requests are recorded on arrival (so tests can wait for a stalled one) and get their
  // status once it is chosen.
  std::size_t Record(RecordedRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
    changed.notify_all();
    return requests.size() - 1;
  }

  void SetStatus(std::size_t index, int status) {
    std::lock_guard lock(mu);
    // ClearRequests may have dropped the entry meanwhile.
    if (index < requests.size()) requests[index].status = status;
  }

  void AddSent(std::size_t index, std::size_t bytes) {
    std::lock_guard lock(mu);
    if (index < requests.size()) requests[index].bodyBytesSent += static_cast<std::int64_t>(bytes);
  }
  // Writes body bytes of request `index`, counting what the connection took.
  bool Send(httplib::DataSink& sink, std::size_t index, const char* data, std::size_t n) {
    if (!sink.write(data, n)) return false;
    AddSent(index, n);
    return true;
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  // The answer of a generatedBytes or gzipBombBytes fault; ends the transfer when done.
  void ServeGenerated(const Fault& fault, std::size_t index, httplib::Response& res);
};

namespace {

constexpr std::size_t kGeneratedChunk = 64 * 1024;

// Raw zeros deflated into a gzip stream piece by piece, so that a bomb of any decoded size
// costs a few kilobytes of memory.
class GzipZeros {
 public:
  explicit GzipZeros(std::int64_t decodedBytes) : left_(decodedBytes) {
    if (deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~GzipZeros() { deflateEnd(&zs_); }
  GzipZeros(const GzipZeros&) = delete;
  GzipZeros& operator=(const GzipZeros&) = delete;

  bool Finished() const { return finished_; }
  // The next piece of the encoded stream: up to 1 MiB more zeros, flushed.
  std::string Next() {
    static const std::string zeros(1024 * 1024, '\0');
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(zeros.size())));
    if (left_ != Fault::kEndless) left_ -= static_cast<std::int64_t>(take);
    const bool last = left_ == 0;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs_.avail_in = static_cast<uInt>(take);
    std::string out;
    char buffer[16 * 1024];
    int rc = Z_OK;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buffer);
      zs_.avail_out = sizeof buffer;
      rc = deflate(&zs_, last ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buffer, sizeof buffer - zs_.avail_out);
    } while (zs_.avail_out == 0 || (last && rc != Z_STREAM_END));
    finished_ = last;
    return out;
  }

 private:
  z_stream zs_{};
  std::int64_t left_;
  bool finished_ = false;
};

}  // namespace

void PatchServer::Impl::ServeGenerated(const Fault& fault, std::size_t index, httplib::Response& res) {
  auto ended = [this](bool) { EndTransfer(); };
  res.status = 200;
  if (fault.gzipBombBytes >= 0) {
    res.set_header("Content-Encoding", "gzip");
    auto bomb = std::make_shared<GzipZeros>(fault.gzipBombBytes);
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, bomb, index](std::size_t, httplib::DataSink& sink) {
          if (Stopping()) return false;
          if (bomb->Finished()) {
            sink.done();
            return true;
          }
          const std::string piece = bomb->Next();
          return piece.empty() || Send(sink, index, piece.data(), piece.size());
        },
        ended);
    return;
  }
  static const std::string pattern = [] {
    std::string p(kGeneratedChunk, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('A' + i % 26);
    return p;
  }();
  if (fault.generatedBytes == Fault::kEndless) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, index](std::size_t, httplib::DataSink& sink) {
          return !Stopping() && Send(sink, index, pattern.data(), pattern.size());
        },
        ended);
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(fault.generatedBytes), "application/octet-stream",
      [this, index](std::size_t, std::size_t length, httplib::DataSink& sink) {
        return !Stopping() && Send(sink, index, pattern.data(), std::min(length, pattern.size()));
      },
      ended);
}

void PatchServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, so that faults can bend them; stop the library from
  // applying them a second time. The request object is ours for this call.
  const_cast<httplib::Request&>(req).ranges.clear();

  BeginTransfer();
  bool handedToProvider = false;
  struct EndGuard {
    Impl* impl;
    const bool& handed;
    ~EndGuard() {
      if (!handed) impl->EndTransfer();
    }
  } guard{this, handedToProvider};

  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  const auto q = req.target.find('?');
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params[k] = v;
  rec.range = req.get_header_value("Range");
  rec.userAgent = req.get_header_value("User-Agent");
  rec.acceptEncoding = req.get_header_value("Accept-Encoding");

  const std::size_t index = Record(rec);

  Fault fault;
  const bool faulty = TakeFault(req.path, fault);

  if (faulty && fault.headerDelayMs != 0 && !Pause(fault.headerDelayMs)) {
    SetStatus(index, 503);
    res.status = 503;
    res.set_content("server stopping", "application/octet-stream");
    return;
  }

  auto answerText = [&](int status, const std::string& text) {
    SetStatus(index, status);
    res.status = status;
    res.set_content(text, "application/octet-stream");
  };

  if (faulty && fault.status != 0) {
    answerText(fault.status, "error page " + std::to_string(fault.status));
    return;
  }
  if (faulty && !fault.redirectTo.empty()) {
    SetStatus(index, 302);
    res.set_redirect(fault.redirectTo, 302);
    return;
  }
  if (faulty && (fault.generatedBytes >= 0 || fault.gzipBombBytes >= 0)) {
    SetStatus(index, 200);
    handedToProvider = true;
    ServeGenerated(fault, index, res);
    return;
  }

  std::string relative = req.path;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  const std::filesystem::path file = root / relative;
  std::error_code ec;
  if (relative.empty() || HasParentSegment(req.path) || !std::filesystem::is_regular_file(file, ec)) {
    answerText(404, "not found");
    return;
  }
  std::string body;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  }
  if (faulty && fault.gzip) {
    body = Deflate(body, 15 + 16);  // gzip wrapper
    res.set_header("Content-Encoding", "gzip");
  }
  if (faulty && fault.corrupt) {
    for (char& c : body) c = static_cast<char>(~static_cast<unsigned char>(c));
  }

  int status = 200;
  std::string payload;
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  std::int64_t first = 0, last = 0;
  bool satisfiable = false;
  if (!rec.range.empty() && !(faulty && fault.ignoreRange) &&
      ParseRange(rec.range, size, first, last, satisfiable)) {
    if (!satisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      answerText(416, "range not satisfiable");
      return;
    }
    status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    payload = body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
  } else {
    payload = std::move(body);
  }
  res.set_header("Accept-Ranges", "bytes");

  SetStatus(index, status);
  res.status = status;
  if (payload.empty()) {
    res.set_content("", "application/octet-stream");
    return;
  }

  // The body goes out through a provider so that it can be slowed, cut or stalled, and so
  // that the transfer counts as active until its last byte is sent.
  auto data = std::make_shared<const std::string>(std::move(payload));
  std::int64_t limit = static_cast<std::int64_t>(data->size());
  if (faulty && fault.dropAfterBytes >= 0) limit = std::min(limit, fault.dropAfterBytes);
  if (faulty && fault.stallAfterBytes >= 0) limit = std::min(limit, fault.stallAfterBytes);
  const bool stall = faulty && fault.stallAfterBytes >= 0 && fault.stallAfterBytes < static_cast<std::int64_t>(data->size());
  const int stallMs = fault.stallMs;
  const std::int64_t rate = faulty ? fault.bytesPerSecond : 0;

  handedToProvider = true;
  // A transfer counts as ended just before its last bytes go out: the client can only
  // finish (and start its next request) after that, so the count of transfers running at
  // once is never higher than what the client really had going. Ending it in the releaser
  // instead let the closing of one connection overlap the next request.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto endOnce = [this, ended] {
    if (!ended->exchange(true)) EndTransfer();
  };
  res.set_content_provider(
      data->size(), "application/octet-stream",
      [this, data, limit, stall, stallMs, rate, endOnce, index](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
        const auto off = static_cast<std::int64_t>(offset);
        if (off >= limit) {
          // Cut point reached: a stall holds the connection open without sending, a drop
          // (or the end of a stall) closes it mid-body.
          if (stall) Pause(stallMs);
          return false;
        }
        std::int64_t chunk = std::min<std::int64_t>({static_cast<std::int64_t>(length), limit - off, 64 * 1024});
        if (rate > 0) {
          // About ten writes a second at the requested rate.
          chunk = std::min<std::int64_t>(chunk, std::max<std::int64_t>(1, rate / 10));
          const auto waitMs = std::max<std::int64_t>(1, chunk * 1000 / rate);
          if (!Pause(static_cast<int>(waitMs))) return false;
        } else if (Stopping()) {
          return false;
        }
        if (off + chunk >= static_cast<std::int64_t>(data->size())) endOnce();
        return Send(sink, index, data->data() + offset, static_cast<std::size_t>(chunk));
      },
      [endOnce](bool) { endOnce(); });
}

PatchServer::PatchServer() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  root_ = std::filesystem::temp_directory_path() /
          ("hv_patch_server_" + std::to_string(rd()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(root_);
  ownsRoot_ = true;
  impl_ = std::make_unique<Impl>();
  impl_->root = root_;
}

PatchServer::PatchServer(std::filesystem::path root) : root_(std::move(root)) {
  std::filesystem::create_directories(root_);
  impl_ = std::make_unique<Impl>();
  impl_->root = root_;
}

PatchServer::~PatchServer() {
  Stop();
  if (ownsRoot_) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool PatchServer::Start() {
  if (port_ != 0) return false;
  auto& server = impl_->server;
  // Enough workers that stalled answers never starve the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // One request per connection: an idle kept-alive connection would hold up Stop().
  server.set_keep_alive_max_count(1);
  server.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  port_ = port;
  listener_ = std::thread([this] { impl_->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.is_running();
}

void PatchServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  if (listener_.joinable()) {
    impl_->server.stop();
    listener_.join();
  }
}

std::string PatchServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PatchServer::Url(const std::string& path) const { return BaseUrl() + path; }

void PatchServer::PutFile(const std::string& urlPath, const std::string& content) const {
  std::string relative = urlPath;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  const auto file = root_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("PutFile failed: " + file.string());
}

void PatchServer::SetFault(const std::string& path, const Fault& fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path] = fault;
}

void PatchServer::ClearFault(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.erase(path);
}

void PatchServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> PatchServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> PatchServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void PatchServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool PatchServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int PatchServer::ActiveTransfers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

int PatchServer::MaxConcurrentTransfers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->maxActive;
}

void PatchServer::ResetMaxConcurrentTransfers() {
  std::lock_guard lock(impl_->mu);
  impl_->maxActive = impl_->active;
}

bool PatchServer::WaitForActiveTransfers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->active >= n; });
}

}  // namespace hv::test
