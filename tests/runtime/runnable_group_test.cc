/*
 * Exercises how groups of threads share one Outcome, which ends when a runnable fails or when the
 * outer token stops. Runnables receive the Outcome's own token, so either cause reaches all the
 * groups. The tests wait on the Outcome, join the groups, and only then read what the threads
 * recorded.
 */
#include "runtime/runnable_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kl::runtime {
namespace {

// Runs until stopped, or fails at once when given an error.
class Component final : public Runnable {
 public:
  explicit Component(std::optional<Error> fail = std::nullopt) : fail_(std::move(fail)) {}
  Result<void> Start(std::stop_token stop) override {
    // Set before the failure check, so a failing component counts as started too.
    started.store(true);
    if (fail_) return Fail(*fail_);
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached only through the stop token, so it proves that the stop arrived and that the loop
    // ended because of it.
    stopped.store(true);
    return {};
  }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

 private:
  std::optional<Error> fail_;
};

TEST(RunnableGroupTest, TheFirstFailureStopsEveryGroupAndIsKept) {
  std::stop_source outer;
  Outcome outcome(outer.get_token());
  auto steady = std::make_shared<Component>();
  auto in_other_group = std::make_shared<Component>();
  {
    RunnableGroup group(outcome);
    RunnableGroup leaders(outcome);
    group.Run(steady, outcome.token());
    leaders.Run(in_other_group, outcome.token());
    // Neither of the other two components ever returns by itself, so this error is the only thing
    // that can release Wait.
    group.Run(std::make_shared<Component>(Error::New("cache failed")), outcome.token());
    outcome.Wait();  // returns because of the failure: the outer token never stops
    group.Join();
    leaders.Join();
  }
  // The failure must travel through the Outcome alone and leave the caller's stop source
  // untouched.
  EXPECT_FALSE(outer.stop_requested());
  EXPECT_TRUE(steady->stopped.load());
  EXPECT_TRUE(in_other_group->stopped.load());
  ASSERT_TRUE(outcome.error().has_value());
  EXPECT_EQ(outcome.error()->Message(), "cache failed");
}

TEST(RunnableGroupTest, TheOuterStopEndsEverythingWithoutAFailure) {
  std::stop_source outer;
  Outcome outcome(outer.get_token());
  auto a = std::make_shared<Component>();
  RunnableGroup group(outcome);
  group.Run(a, outcome.token());
  std::atomic<bool> body_saw_stop{false};
  // The body writes to a local by reference, so the group has to be joined before that local is
  // read or destroyed. No wait for its start is needed: a stopped token stays stopped, and a late
  // body sees it at once.
  group.Run([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    body_saw_stop.store(true);
  }, outcome.token());
  std::jthread stopper([&] {
    while (!a->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    outer.request_stop();
  });
  outcome.Wait();
  group.Join();
  EXPECT_TRUE(a->stopped.load());
  EXPECT_TRUE(body_saw_stop.load());
  EXPECT_FALSE(outcome.error().has_value());
}

}  // namespace
}  // namespace kl::runtime
