/*
 * Drives a WorkQueue through its life cycle: a key goes from an add to Get to Done, and tests
 * check Len and what Get returns between the steps. Time inside the queue comes from a FakeClock,
 * so delays pass when a test calls Advance, while the waits on futures use real time as bounds.
 * Where Get is expected to block, it runs in std::async, leaving the test thread free to advance
 * the clock, finish a key or shut the queue down. The last test reads the same events back as
 * rendered metrics.
 */
#include "runtime/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/metrics.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class WorkQueueTest : public ::testing::Test {
 protected:
  // Declared before q_, whose initializer copies this pointer: members are initialized in
  // declaration order.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  WorkQueue q_{{.name = "test", .clock = clock_}};
};

TEST_F(WorkQueueTest, DeduplicatesWaitingKeys) {
  q_.Add("ns/a");
  q_.Add("ns/b");
  q_.Add("ns/a");
  // Len counts waiting keys, so it drops to 0 below although neither key was marked Done.
  EXPECT_EQ(q_.Len(), 2u);
  EXPECT_EQ(q_.Get(), "ns/a");
  EXPECT_EQ(q_.Get(), "ns/b");
  EXPECT_EQ(q_.Len(), 0u);
}

TEST_F(WorkQueueTest, KeyReaddedWhileProcessingIsHandedOutOnlyAfterDone) {
  q_.Add("ns/a");
  auto key = q_.Get();
  ASSERT_EQ(key, "ns/a");
  q_.Add("ns/a");
  q_.Add("ns/a");
  EXPECT_EQ(q_.Len(), 0u) << "a key in processing must not be queued for a second worker";
  auto second = std::async(std::launch::async, [&] { return q_.Get(); });
  // Still blocked after 50 ms of real time: the two adds above are held back until Done, which
  // then releases them as a single hand-out.
  EXPECT_EQ(second.wait_for(milliseconds(50)), std::future_status::timeout);
  q_.Done("ns/a");
  ASSERT_EQ(second.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), "ns/a");
  q_.Done("ns/a");
  EXPECT_EQ(q_.Len(), 0u);
}

TEST_F(WorkQueueTest, AddAfterHandsOutOnceTheDelayPassed) {
  q_.AddAfter("ns/late", seconds(10));
  q_.AddAfter("ns/early", seconds(2));
  q_.AddAfter("ns/late", seconds(30));  // keeps the earlier time
  auto got = std::async(std::launch::async, [&] { return q_.Get(); });
  // Without this wait, the time-out expected below could merely mean that the other thread had not
  // reached its Get yet.
  ASSERT_TRUE(testing::AwaitClockWaiters(*clock_, 1));
  clock_->Advance(seconds(1));
  EXPECT_EQ(got.wait_for(milliseconds(30)), std::future_status::timeout);
  ASSERT_TRUE(testing::AwaitClockWaiters(*clock_, 1));
  clock_->Advance(seconds(1));
  ASSERT_EQ(got.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), "ns/early");
  EXPECT_EQ(q_.Len(), 0u);
  // The clock now stands at 1 + 1 + 8 = 10 s, the first time given for ns/late; had the 30 s add
  // replaced it, the next Get would block.
  clock_->Advance(seconds(8));
  EXPECT_EQ(q_.Get(), "ns/late");
}

// A delayed add meets the key's other states: waiting already (one hand-out), in processing (handed
// out again after Done), finished and forgotten (queued afresh).
TEST_F(WorkQueueTest, ADelayedAddJoinsWhateverStateItsKeyIsIn) {
  q_.Add("ns/queued");
  q_.AddAfter("ns/queued", seconds(1));
  q_.Add("ns/busy");
  EXPECT_EQ(q_.Get(), "ns/queued");
  EXPECT_EQ(q_.Get(), "ns/busy");
  q_.AddAfter("ns/busy", seconds(1));
  // Done comes before the delay ends, so ns/queued is idle when its delayed add falls due, while
  // ns/busy is still being processed.
  q_.Done("ns/queued");
  clock_->Advance(seconds(1));
  EXPECT_EQ(q_.Get(), "ns/queued") << "the delayed add of a key done meanwhile queues it again";
  EXPECT_EQ(q_.Len(), 0u) << "a key still in processing must wait for its Done";
  q_.Done("ns/busy");
  EXPECT_EQ(q_.Get(), "ns/busy");
  for (const char* key : {"ns/queued", "ns/busy"}) q_.Done(key);
  EXPECT_EQ(q_.Len(), 0u);
  q_.Add("ns/busy");
  EXPECT_EQ(q_.Get(), "ns/busy") << "a key forgotten after its Done is queued afresh";
}

// Done for a key that is not being processed (waiting, or unknown) changes nothing: the key must not
// be queued a second time.
TEST_F(WorkQueueTest, DoneForAKeyNotHandedOutChangesNothing) {
  q_.Add("ns/a");
  q_.Done("ns/a");
  q_.Done("ns/never");
  EXPECT_EQ(q_.Len(), 1u);
  EXPECT_EQ(q_.Get(), "ns/a");
  EXPECT_EQ(q_.Len(), 0u);
}

TEST_F(WorkQueueTest, ZeroDelayAddsAtOnce) {
  q_.AddAfter("ns/a", std::chrono::nanoseconds(0));
  EXPECT_EQ(q_.Len(), 1u);
}

TEST_F(WorkQueueTest, ShutDownDrainsThenEndsGet) {
  q_.Add("ns/a");
  auto blocked = std::async(std::launch::async, [&] {
    auto first = q_.Get();
    auto second = q_.Get();
    return std::make_pair(first, second);
  });
  // The first Get returns at once; the second blocks until the shutdown.
  std::this_thread::yield();
  // The yield does not guarantee that the other thread has started, but the result is the same
  // either way: a key waiting at shutdown is still handed out, and the empty queue then yields
  // nullopt.
  q_.ShutDown();
  ASSERT_EQ(blocked.wait_for(seconds(5)), std::future_status::ready);
  auto [first, second] = blocked.get();
  EXPECT_EQ(first, "ns/a");
  EXPECT_EQ(second, std::nullopt);
  q_.Add("ns/b");
  EXPECT_EQ(q_.Len(), 0u) << "adds after shutdown are ignored";
}

TEST_F(WorkQueueTest, RateLimitedAddsBackOffPerKeyAndForgetResets) {
  q_.AddRateLimited("ns/a");  // 5 ms
  EXPECT_EQ(q_.Len(), 0u);
  clock_->Advance(milliseconds(5));
  EXPECT_EQ(q_.Get(), "ns/a");
  q_.Done("ns/a");
  q_.AddRateLimited("ns/a");  // 10 ms
  clock_->Advance(milliseconds(9));
  // Gives Get something to return at 9 ms, when ns/a is still 1 ms short of its 10 ms delay.
  q_.Add("ns/other");
  EXPECT_EQ(q_.Get(), "ns/other");
  q_.Done("ns/other");
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(q_.Get(), "ns/a");
  q_.Done("ns/a");
  // The count survives Done and is cleared by Forget.
  EXPECT_EQ(q_.NumRequeues("ns/a"), 2);
  q_.Forget("ns/a");
  EXPECT_EQ(q_.NumRequeues("ns/a"), 0);
}

TEST(WorkQueueMetricsTest, CountsAddsRetriesAndDepth) {
  metrics::Registry reg;
  auto clock = std::make_shared<FakeClock>();
  WorkQueue q({.name = "kessaroservice", .clock = clock, .metrics = QueueMetrics::For(reg, "kessaroservice")});
  q.Add("a");
  q.Add("a");
  q.Add("b");
  q.AddAfter("c", seconds(1));
  clock->Advance(seconds(2));
  auto key = q.Get();
  clock->Advance(milliseconds(500));
  q.Done(*key);
  std::string text = reg.Render();
  // Three adds: a, b and the delayed c; the repeated a is not counted.
  EXPECT_NE(text.find("workqueue_adds_total{name=\"kessaroservice\",controller=\"kessaroservice\"} 3\n"),
            std::string::npos)
      << text;
  // The one retry is the AddAfter of c.
  EXPECT_NE(text.find("workqueue_retries_total{name=\"kessaroservice\",controller=\"kessaroservice\"} 1\n"),
            std::string::npos);
  // b and c are waiting, a having been taken.
  EXPECT_NE(text.find("workqueue_depth{name=\"kessaroservice\",controller=\"kessaroservice\",priority=\"\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("workqueue_work_duration_seconds_sum{name=\"kessaroservice\",controller=\"kessaroservice\"} 0.5\n"),
            std::string::npos);
  // No wait was as short as 10 ns: a was handed out after 2 s.
  EXPECT_NE(text.find("workqueue_queue_duration_seconds_bucket{name=\"kessaroservice\",controller=\"kessaroservice\","
                      "le=\"1e-08\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kl::runtime
