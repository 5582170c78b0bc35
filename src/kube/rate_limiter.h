// Client-side request rate limiting: a token bucket of `burst` tokens, refilled at `qps` tokens per
// second and full at start. Every request takes one token; when none is left the request waits for
// its reserved token instead of failing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace kl::kube {

class RateLimiter {
 public:
  // Defaults used when a connection leaves QPS or burst at zero.
  static constexpr float kDefaultQps = 5;
  static constexpr int kDefaultBurst = 10;

  RateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = DefaultClock());

  // Takes a token and returns how long the caller must wait before using it (zero when one was free).
  Clock::Duration Reserve();
  // Reserve() then sleep on the clock; returns the time waited.
  Clock::Duration Wait();

  [[nodiscard]] double qps() const { return qps_; }
  [[nodiscard]] int burst() const { return burst_; }

 private:
  double qps_;
  int burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  double tokens_;
  Clock::TimePoint last_;
};

}  // namespace kl::kube
