// Bounded waiting on a condition, or on threads blocking on the fake clock, for runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace kl::runtime::testing {

// Polls `cond` until it holds or `timeout` passes; returns the last answer.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// True once `n` threads block on the fake clock (so an Advance reaches them); false after 10 s.
inline bool AwaitClockWaiters(const FakeClock& clock, int n) {
  return Eventually([&] { return clock.Waiters() >= n; });
}

}  // namespace kl::runtime::testing
