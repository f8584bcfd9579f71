#include "update/run_progress.h"

#include <algorithm>
#include <cmath>

namespace hv {

SlidingRate::SlidingRate(Clock::time_point start) { samples_.emplace_back(start, 0); }

double SlidingRate::Add(Clock::time_point now, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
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
  if (!(bytesPerSecond > 0)) return -1;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(remaining, 0)) / bytesPerSecond));
}

}  // namespace hv
