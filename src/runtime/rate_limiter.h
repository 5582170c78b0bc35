// Rate limiters for the work queue: how long an item waits before it is handed out again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace kl::runtime {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `item` may be processed again; each call counts as one more requeue.
  virtual Duration When(const std::string& item) = 0;
  // Clears the item's failure history.
  virtual void Forget(const std::string& item) = 0;
  [[nodiscard]] virtual int NumRequeues(const std::string& item) const = 0;
};

// base * 2^failures, capped at max, per item.
class ItemExponentialRateLimiter final : public RateLimiter {
 public:
  ItemExponentialRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  [[nodiscard]] int NumRequeues(const std::string& item) const override;

 private:
  Duration base_;
  Duration max_;
  mutable std::mutex mu_;
  std::map<std::string, int> failures_;
};

// One token bucket for all items: refilled at qps tokens a second, holding at most burst, starting
// full. A caller that finds the bucket empty reserves a future token and waits until it is due.
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock);
  Duration When(const std::string& item) override;
  void Forget(const std::string&) override {}
  [[nodiscard]] int NumRequeues(const std::string&) const override { return 0; }

 private:
  double qps_;
  double burst_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  double tokens_;
  Clock::TimePoint last_;
};

// The longest delay of its parts.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> parts) : parts_(std::move(parts)) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  [[nodiscard]] int NumRequeues(const std::string& item) const override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> parts_;
};

// The controllers' default: per-item 5 ms doubling up to 1000 s, and 10 qps with burst 100 overall.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock = DefaultClock());

}  // namespace kl::runtime
