#pragma once
// The download budget of the whole process: one pacing schedule that every transfer of
// every Downloader takes its bytes from, so five parallel transfers share one limit
// instead of getting five. Each chunk reserves the next free stretch of the schedule, so
// waiting transfers take turns chunk by chunk and share the budget evenly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace hv {

class BandwidthLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's one budget.
  static BandwidthLimit& Process();

  // The limit config.json asks for, in bytes per second (0: none).
  void SetConfigured(std::int64_t bytesPerSecond);
  // A limit for this process only that wins over the configured one (a command line
  // option); nullopt goes back to the configured one.
  void SetOverride(std::optional<std::int64_t> bytesPerSecond);
  // Bytes per second in force; 0 means unlimited.
  std::int64_t Rate() const;

  // Takes `bytes` from the budget and returns when they may be handed on: now when there
  // is no limit, otherwise the end of their stretch of the schedule. A short burst of
  // unused budget is kept, never more.
  Clock::time_point Reserve(std::size_t bytes, Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mutex_;
  std::int64_t configured_ = 0;             // mutex_
  std::optional<std::int64_t> override_;    // mutex_
  Clock::time_point scheduleEnd_{};         // mutex_: where the last reservation ends
};

// "512K", "2M", "300000": bytes per second, K = 1024 and M = 1048576 (either case); "0"
// means no limit. Empty for anything else.
std::optional<std::int64_t> ParseRate(const std::string& text);

}  // namespace hv
