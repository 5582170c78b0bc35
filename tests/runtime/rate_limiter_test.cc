/*
 * Checks how long rate limiters tell a caller to wait, first for the per-key and the shared
 * limiter alone, then for the default that combines them. Each When call both returns a delay and
 * uses up state, so the order and number of calls decide the expected values. The bucket tests run
 * on a fake clock, which keeps refills exact.
 */
#include "runtime/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"

namespace kl::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiterTest, ItemBackoffDoublesFromFiveMillisecondsUpToThousandSeconds) {
  ItemExponentialRateLimiter rl(milliseconds(5), seconds(1000));
  EXPECT_EQ(rl.When("a"), milliseconds(5));
  EXPECT_EQ(rl.When("a"), milliseconds(10));
  EXPECT_EQ(rl.When("a"), milliseconds(20));
  EXPECT_EQ(rl.When("b"), milliseconds(5)) << "back-off is per key";
  EXPECT_EQ(rl.NumRequeues("a"), 3);
  // The delay is 5 ms times two to the number of earlier calls: 655.36 s after 17, capped from 18
  // on. A hundred more calls would also overflow 64-bit nanoseconds if the doubling were not
  // bounded.
  for (int i = 0; i < 100; ++i) rl.When("a");
  EXPECT_EQ(rl.When("a"), seconds(1000));
  rl.Forget("a");
  EXPECT_EQ(rl.NumRequeues("a"), 0);
  EXPECT_EQ(rl.When("a"), milliseconds(5));
}

TEST(RateLimiterTest, BucketAllowsBurstThenTenPerSecond) {
  auto clock = std::make_shared<FakeClock>();
  BucketRateLimiter rl(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rl.When("k" + std::to_string(i)), std::chrono::nanoseconds(0)) << i;
  // The burst is spent and a token takes 100 ms at ten per second, so each further caller queues
  // one token behind the last.
  EXPECT_EQ(rl.When("x"), milliseconds(100));
  EXPECT_EQ(rl.When("y"), milliseconds(200));
  clock->Advance(seconds(1));  // ten tokens back, two of them already promised
  EXPECT_EQ(rl.When("z"), std::chrono::nanoseconds(0));
}

TEST(RateLimiterTest, DefaultTakesTheLongerOfItemAndBucket) {
  auto clock = std::make_shared<FakeClock>();
  auto rl = DefaultControllerRateLimiter(clock);
  EXPECT_EQ(rl->When("a"), milliseconds(5));
  // Together with "a" these 99 keys use up the burst of 100.
  for (int i = 0; i < 99; ++i) rl->When("k" + std::to_string(i));
  // Bucket empty: the next key waits for a token although its own back-off is 5 ms.
  EXPECT_EQ(rl->When("fresh"), milliseconds(100));
}

}  // namespace
}  // namespace kl::runtime
