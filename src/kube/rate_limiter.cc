/*
 * A token bucket that may go into debt: each reservation takes its token at once, and a negative
 * balance becomes that caller's delay. At 10 qps and burst 1, three immediate calls get 0, 100 and
 * 200 ms.
 */
#include "kube/rate_limiter.h"

#include <algorithm>

namespace kl::kube {
RateLimiter::RateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

Clock::Duration RateLimiter::Reserve() {
  std::lock_guard lock(mu_);
  auto now = clock_->Now();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::Duration::zero();
  // The token becomes due once the deficit has been refilled.
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Clock::Duration RateLimiter::Wait() {
  auto d = Reserve();
  // Reserve has released the lock by now, so other callers can reserve during the sleep.
  if (d.count() > 0) clock_->Sleep(d);
  return d;
}

}  // namespace kl::kube
