#pragma once
// What a long-lived object must expose so that its stop reaches downloaders that
// short-lived threads create on its behalf (parallel manifest attempts, download workers).

#include <memory>
#include <mutex>
#include <vector>

namespace hv {

class Downloader;

class DownloaderOwner {
 public:
  // Guards ActiveDownloaders(). Whoever holds it only raises stop flags (RequestStop, which
  // writes its log line) and never joins a thread.
  virtual std::mutex& DownloadersMutex() = 0;
  // Downloaders whose transfers the owner's stop must abort. Change and walk it only
  // while holding DownloadersMutex().
  virtual std::vector<std::shared_ptr<Downloader>>& ActiveDownloaders() = 0;

 protected:
  ~DownloaderOwner() = default;
};

}  // namespace hv
