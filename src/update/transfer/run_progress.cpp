/*
 * Turns running byte counts into a rate, a time left and display text. Each class guards its own
 * container with a mutex, while the free functions keep no state. A negative rate from
 * SlidingRate::Add means "not known yet"; SecondsLeft maps it to -1, and TransferFigures then
 * leaves the time out.
 */
#include "update/transfer/run_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hv {

SlidingRate::SlidingRate(Clock::time_point start) { samples_.emplace_back(start, 0); }

double SlidingRate::Add(Clock::time_point now, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  // Takes the run's total, not an increment. With samples at 0, 1 and 5 s, the one at 0 s is
  // dropped, since 5 - 1 reaches the 4 s window, and the rate spans 1 to 5 s.
  samples_.emplace_back(now, bytes);
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 2 && now - samples_[1].first >= kWindow) samples_.pop_front();
  const auto& [since, base] = samples_.front();
  const auto span = now - since;
  if (span < kMinSpan) return -1.0;
  return static_cast<double>(bytes - base) / std::chrono::duration<double>(span).count();
}

void ActiveFiles::Started(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  // A path started twice keeps one entry with the newer size, so a single Ended removes it.
  files_[path] = size;
}

void ActiveFiles::Ended(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::string ActiveFiles::Largest() const {
  std::lock_guard lock(mutex_);
  auto best = files_.end();
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (best == files_.end() || it->second > best->second) best = it;
  }
  return best == files_.end() ? std::string() : best->first;
}

std::int64_t SecondsLeft(std::int64_t remaining, double bytesPerSecond) {
  // The negated test also catches NaN, which "<= 0" would let through to the cast.
  if (!(bytesPerSecond > 0)) return -1;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(remaining, 0)) / bytesPerSecond));
}

std::string HumanSize(std::int64_t bytes) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // From 1023.95 on, one decimal would print "1024.0 KiB"; moving up a unit gives "1.0 MiB". TiB
  // is the last unit.
  while (value >= 1023.95 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

std::string TransferFigures(std::int64_t done, std::int64_t total, double bytesPerSecond, std::int64_t secondsLeft,
                            const std::string& leftSuffix) {
  // An unknown rate of -1.0 reads "0 B/s", because HumanSize clamps negatives.
  std::string line = HumanSize(done) + " / " + HumanSize(total) + "  " +
                     HumanSize(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
  if (secondsLeft >= 0) line += "  " + HumanDuration(secondsLeft) + leftSuffix;
  return line;
}

}  // namespace hv
