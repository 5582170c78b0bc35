// Time for the runtime: a monotonic clock for queues and back-off, a wall clock for timestamps, and a
// way to wait on a condition variable until a deadline of that clock. Tests use FakeClock to move
// time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

namespace kl::runtime {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until notified or `deadline` on this clock passes.
  // Spurious returns are allowed; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
  // Waits on `cv` until notified (no deadline).
  virtual void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const;
};

class RealClock final : public Clock {
 public:
  [[nodiscard]] TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

std::shared_ptr<Clock> DefaultClock();

// Waits `d` on `clock`; false when `stop` came first.
bool SleepFor(const Clock& clock, std::stop_token stop, Duration d);

// A uniform random number in [0, 1), for jitter; tests inject a fixed one.
using RandomSource = std::function<double()>;
// A source of its own (seeded once from the system), for one caller at a time.
RandomSource NewRandomSource();

// A clock that moves only when told to. Waiters registered through WaitUntil are woken by Advance.
class FakeClock final : public Clock {
 public:
  FakeClock();
  [[nodiscard]] TimePoint Now() const override;
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override;
  void Advance(Duration d);
  // Number of threads currently blocked in WaitUntil (tests wait for this before advancing).
  [[nodiscard]] int Waiters() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::system_clock::time_point wall_;
  mutable std::set<std::pair<std::condition_variable*, std::mutex*>> waiters_;
};

}  // namespace kl::runtime
