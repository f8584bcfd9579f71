/*
 * Paces downloads by booking each chunk a stretch of one shared timeline and returning when that
 * stretch ends; the waiting is left to the caller. Rates are clamped as they are set, and one
 * mutex guards them together with the timeline. Rate text is parsed separately, without touching
 * that state.
 */
#include "net/bandwidth_limit.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace hv {
namespace {

// Unused budget that may be spent at once after a pause.
constexpr auto kBurst = std::chrono::milliseconds(100);
// Beyond this a limit cannot be told from none, and the arithmetic below stays in range.
constexpr std::int64_t kMaxRate = std::int64_t{1} << 40;

std::int64_t Clamp(std::int64_t rate) { return std::clamp<std::int64_t>(rate, 0, kMaxRate); }

}  // namespace

BandwidthLimit& BandwidthLimit::Process() {
  static BandwidthLimit limit;
  return limit;
}

void BandwidthLimit::SetConfigured(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  configured_ = Clamp(bytesPerSecond);
}

void BandwidthLimit::SetOverride(std::optional<std::int64_t> bytesPerSecond) {
  std::lock_guard lock(mutex_);
  // An override of 0 is still a value, so it lifts a configured limit instead of falling back to
  // it.
  override_ = bytesPerSecond ? std::optional<std::int64_t>(Clamp(*bytesPerSecond)) : std::nullopt;
}

std::int64_t BandwidthLimit::Rate() const {
  std::lock_guard lock(mutex_);
  return override_.value_or(configured_);
}

BandwidthLimit::Clock::time_point BandwidthLimit::Reserve(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::int64_t rate = override_.value_or(configured_);
  if (rate <= 0) return now;
  // Idle time earns at most kBurst of credit: at 1000000 bytes per second, 50000-byte chunks after
  // a pause end at now-50 ms, now, then now+50 ms, so only the third waits.
  scheduleEnd_ = std::max(scheduleEnd_, now - kBurst);
  const auto stretch = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate)));
  scheduleEnd_ += std::chrono::duration_cast<Clock::duration>(stretch);
  return scheduleEnd_;
}

std::optional<std::int64_t> ParseRate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Twelve digits always fit std::stoll, which would throw on overflow.
  if (digits == 0 || digits > 12) return std::nullopt;
  std::int64_t unit = 1;
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k") {
    unit = 1024;
  } else if (suffix == "M" || suffix == "m") {
    unit = 1048576;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  const std::int64_t value = std::stoll(text.substr(0, digits));
  // Dividing the cap keeps the product below from overflowing; 1048576M is the largest M value
  // accepted.
  if (value > kMaxRate / unit) return std::nullopt;
  return value * unit;
}

}  // namespace hv
