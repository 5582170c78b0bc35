#include "runtime/clock.h"

namespace kl::runtime {

void Clock::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const { cv.wait(lock); }

std::shared_ptr<Clock> DefaultClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600)) {}

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) const {
  std::pair<std::condition_variable*, std::mutex*> key{&cv, lock.mutex()};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (now_ >= deadline) return;
    waiters_.insert(key);
  }
  cv.wait(lock);
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(key);
}

void FakeClock::Advance(Duration d) {
  std::set<std::pair<std::condition_variable*, std::mutex*>> waiters;
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    waiters = waiters_;
  }
  // Taking each waiter's mutex before notifying closes the gap between its deadline check and its wait.
  for (auto [cv, m] : waiters) {
    std::lock_guard<std::mutex> l(*m);
    cv->notify_all();
  }
}

int FakeClock::Waiters() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace kl::runtime
