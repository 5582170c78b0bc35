#include "base/clock.h"

#include <random>

namespace kl {

void Clock::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const { cv.wait(lock); }

void Clock::Sleep(Duration d) const {
  if (d <= Duration::zero()) return;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  const auto deadline = Now() + d;
  while (Now() < deadline) WaitUntil(cv, l, deadline);
}

std::shared_ptr<Clock> DefaultClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

bool SleepFor(const Clock& clock, std::stop_token stop, Duration d) {
  std::mutex m;
  std::condition_variable cv;
  // Wakes the wait below when the stop comes; the lock closes the gap between its check and its wait.
  std::stop_callback wake(stop, [&] {
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  const auto deadline = clock.Now() + d;
  while (!stop.stop_requested() && clock.Now() < deadline) clock.WaitUntil(cv, l, deadline);
  return !stop.stop_requested();
}

RandomSource NewRandomSource() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

FakeClock::FakeClock(bool sleep_advances)
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600)),
      sleep_advances_(sleep_advances) {}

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
  {
    std::lock_guard<std::mutex> l(mu_);
    if (now_ >= deadline) return;
    ++waiters_;
  }
  // A short real wait, then the caller checks again. Advance never notifies the waiter's condition
  // variable: a waiter that another notification woke may have left, and its variable with it, by the
  // time Advance would reach it.
  cv.wait_for(lock, kWaiterPoll);
  std::lock_guard<std::mutex> l(mu_);
  --waiters_;
}

void FakeClock::Advance(Duration d) { MoveBy(d); }

void FakeClock::MoveBy(Duration d) const {
  std::lock_guard<std::mutex> l(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void FakeClock::Sleep(Duration d) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++sleeps_;
    if (d > Duration::zero()) slept_ += d;
  }
  if (!sleep_advances_) {
    Clock::Sleep(d);
    return;
  }
  if (d > Duration::zero()) MoveBy(d);
}

int FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_;
}

Duration FakeClock::Slept() const {
  std::lock_guard<std::mutex> l(mu_);
  return slept_;
}

int FakeClock::Waiters() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiters_;
}

}  // namespace kl
