// The one source of time: a monotonic clock for queues, back-off, rate limits and polls, a wall clock
// for timestamps, and ways to wait on that clock. Everything that waits or reads the time takes a
// Clock; tests use FakeClock to move time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace kl {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  using Duration = kl::Duration;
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
  // Blocks the caller for `d` of this clock.
  virtual void Sleep(Duration d) const;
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

// A clock that moves only when told to. A thread in WaitUntil looks at it again every
// kWaiterPoll of real time, so an Advance reaches it within that.
// With `sleep_advances`, a caller's Sleep moves the clock itself (for single-threaded code that only
// sleeps: a rate limiter, a poll).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool sleep_advances = false);
  [[nodiscard]] TimePoint Now() const override;
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override;
  void Sleep(Duration d) const override;
  void Advance(Duration d);
  // Number of threads currently blocked in WaitUntil (tests wait for this before advancing).
  [[nodiscard]] int Waiters() const;
  // Sleep calls so far, and their total.
  [[nodiscard]] int Sleeps() const;
  [[nodiscard]] Duration Slept() const;

 private:
  mutable std::mutex mu_;
  void MoveBy(Duration d) const;

  mutable TimePoint now_;
  mutable std::chrono::system_clock::time_point wall_;
  static constexpr std::chrono::milliseconds kWaiterPoll{2};
  mutable int waiters_ = 0;
  bool sleep_advances_;
  mutable int sleeps_ = 0;
  mutable Duration slept_{0};
};

}  // namespace kl
