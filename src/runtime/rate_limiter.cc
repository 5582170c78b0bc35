/*
 * Decides how long an item must wait before it is handled again. One limiter doubles the wait per
 * item, one spreads all items over a shared token bucket, and a third combines limiters by taking
 * the longest wait. When changes state on each call, so it must be called once per retry; Forget
 * resets an item's backoff.
 */
#include "runtime/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace kl::runtime {

Duration ItemExponentialRateLimiter::When(const std::string& item) {
  int exp = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The old count is the exponent, so the first call waits just the base. A base of 5 ms gives
    // 5, 10, then 20 ms.
    exp = failures_[item]++;
  }
  // Computed in floating point so large exponents saturate at max instead of overflowing.
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  if (backoff > static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<Duration::rep>(backoff));
}

void ItemExponentialRateLimiter::Forget(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.erase(item);
}

int ItemExponentialRateLimiter::NumRequeues(const std::string& item) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

Duration BucketRateLimiter::When(const std::string&) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = clock_->Now();
  // A clock that stands still or steps back adds no tokens.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  // The count may go below zero, which reserves a place for each waiting caller. At 10 per second,
  // a balance of -3 means a wait of 0.3 seconds.
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Duration MaxOfRateLimiter::When(const std::string& item) {
  Duration longest = Duration::zero();
  // Each part is asked, even after a long wait has been found, because the call also records the
  // failure or takes the token.
  for (auto& p : parts_) longest = std::max(longest, p->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& item) {
  for (auto& p : parts_) p->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const std::string& item) const {
  int n = 0;
  for (const auto& p : parts_) n = std::max(n, p->NumRequeues(item));
  return n;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock) {
  std::vector<std::unique_ptr<RateLimiter>> parts;
  // The 5 ms backoff reaches the 1000 second cap on an item's 19th call, as the 18th still gives
  // 655.36 seconds.
  parts.push_back(std::make_unique<ItemExponentialRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  parts.push_back(std::make_unique<BucketRateLimiter>(10.0, 100, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter>(std::move(parts));
}

}  // namespace kl::runtime
