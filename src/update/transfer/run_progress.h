#pragma once
// What a download run shows while it works: the rate over the last few seconds (a whole-run
// average lags behind every change of speed), the time left at that rate, and the file that
// is transferring (the largest of those in flight: several small files come and go while a
// big one carries the run).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace hv {

// Bytes per second over a sliding window of recent samples. Thread-safe.
class SlidingRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(4);
  // A rate over less time than this is mostly noise of the first callbacks.
  static constexpr auto kMinSpan = std::chrono::milliseconds(250);

  explicit SlidingRate(Clock::time_point start);
  // Records the run's byte count at `now`; returns the rate, or a negative value while the
  // samples span too little time to tell.
  double Add(Clock::time_point now, std::int64_t bytes);

 private:
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;  // mutex_
};

// Files being transferred right now with their sizes. Thread-safe.
class ActiveFiles {
 public:
  void Started(const std::string& path, std::uint64_t size);
  void Ended(const std::string& path);
  // The largest file in flight (the first of equals in path order), "" when none.
  std::string Largest() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> files_;  // mutex_
};

// Whole seconds to transfer `remaining` bytes at `bytesPerSecond`, rounded up; -1 when the
// rate is not known (zero or negative).
std::int64_t SecondsLeft(std::int64_t remaining, double bytesPerSecond);

// How the window and halvorn-cli write these figures. A size in binary units with one
// decimal ("512 B", "1.5 KiB", "3.2 GiB"; a negative size reads 0 B).
std::string HumanSize(std::int64_t bytes);
// A duration as m:ss, or h:mm:ss from an hour on.
std::string HumanDuration(std::int64_t seconds);
// "done / total  rate/s  time left": the time (followed by `leftSuffix`) only while it is
// known, that is `secondsLeft` >= 0.
std::string TransferFigures(std::int64_t done, std::int64_t total, double bytesPerSecond, std::int64_t secondsLeft,
                            const std::string& leftSuffix = "");

}  // namespace hv
