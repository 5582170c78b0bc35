#include "kube/rate_limiter.h"

#include <gtest/gtest.h>

namespace kl::kube {
namespace {

using namespace std::chrono_literals;

// Sleeping on this clock moves it.
std::shared_ptr<FakeClock> SleepingClock() { return std::make_shared<FakeClock>(/*sleep_advances=*/true); }

TEST(RateLimiter, BurstThenQps) {
  auto clock = SleepingClock();
  RateLimiter limiter(20, 50, clock);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(limiter.Reserve(), 0ns) << i;
  // The 51st token is due one refill interval (1/20 s) later, the 52nd two intervals later.
  EXPECT_EQ(limiter.Reserve(), 50ms);
  EXPECT_EQ(limiter.Reserve(), 100ms);
}

TEST(RateLimiter, WaitSleepsOnTheClockAndHoldsTheRate) {
  auto clock = SleepingClock();
  RateLimiter limiter(20, 50, clock);
  auto start = clock->Now();
  for (int i = 0; i < 250; ++i) limiter.Wait();
  // 50 at once, then 200 at 20 per second: exactly 10 s.
  EXPECT_EQ(clock->Now() - start, 10s);
  EXPECT_EQ(clock->Slept(), 10s);
}

TEST(RateLimiter, RefillsUpToBurstOnly) {
  auto clock = SleepingClock();
  RateLimiter limiter(5, 10, clock);
  for (int i = 0; i < 10; ++i) limiter.Reserve();
  clock->Advance(1h);  // far more than needed: the bucket holds at most 10
  for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter.Reserve(), 0ns);
  EXPECT_EQ(limiter.Reserve(), 200ms);
}

TEST(RateLimiter, PartialRefill) {
  auto clock = SleepingClock();
  RateLimiter limiter(20, 50, clock);
  for (int i = 0; i < 50; ++i) limiter.Reserve();
  clock->Advance(100ms);  // two tokens back
  EXPECT_EQ(limiter.Reserve(), 0ns);
  EXPECT_EQ(limiter.Reserve(), 0ns);
  EXPECT_EQ(limiter.Reserve(), 50ms);
}

}  // namespace
}  // namespace kl::kube
