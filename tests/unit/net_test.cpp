// The process's download budget: the rate syntax and how reservations are scheduled.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/bandwidth_limit.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(ParseRate, SuffixesAreBinaryAndAnythingElseIsRefused) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"300000", 300000}, {"512K", 524288}, {"512k", 524288}, {"2M", 2097152}, {"2m", 2097152},
      {"1", 1},           {"0", 0},           {"0K", 0}, {"", std::nullopt}, {"K", std::nullopt},
      {"1.5M", std::nullopt}, {"-1", std::nullopt}, {"10G", std::nullopt}, {"10KB", std::nullopt},
      {" 10", std::nullopt}, {"9999999999999", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseRate(text), expected) << "'" << text << "'";
}

TEST(BandwidthLimit, OverrideWinsOverTheConfiguredRateUntilCleared) {
  BandwidthLimit limit;
  EXPECT_EQ(limit.Rate(), 0);
  limit.SetConfigured(1024);
  EXPECT_EQ(limit.Rate(), 1024);
  limit.SetOverride(4096);
  limit.SetConfigured(2048);
  EXPECT_EQ(limit.Rate(), 4096);
  limit.SetOverride(std::nullopt);
  EXPECT_EQ(limit.Rate(), 2048);
  limit.SetConfigured(-5);
  EXPECT_EQ(limit.Rate(), 0);
}

// Reservations queue one behind the other whoever makes them, so parallel transfers take
// turns; unused budget is kept for a short burst only.
TEST(BandwidthLimit, ReservationsQueueOnOneScheduleWithAShortBurst) {
  BandwidthLimit limit;
  const auto t0 = BandwidthLimit::Clock::time_point{} + 1h;
  EXPECT_EQ(limit.Reserve(1000000, t0), t0) << "no limit: at once";

  limit.SetConfigured(1000);
  // An idle budget lends at most 100 ms worth.
  const auto first = limit.Reserve(500, t0);
  EXPECT_EQ(first, t0 + 400ms);
  // A second transfer's chunk queues behind the first one's, not beside it.
  const auto second = limit.Reserve(500, t0);
  EXPECT_EQ(second, t0 + 900ms);
  // Long after, the schedule starts afresh rather than granting the idle time.
  const auto later = t0 + 10s;
  EXPECT_EQ(limit.Reserve(1000, later), later + 900ms);
}

}  // namespace
}  // namespace hv
