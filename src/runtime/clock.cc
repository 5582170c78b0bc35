/*
 * Provides a stoppable sleep, random numbers and a clock moved by hand. SleepFor waits through the
 * clock it is given, so on a FakeClock it sleeps until Advance passes its deadline or a stop
 * arrives.
 */
#include "runtime/clock.h"

#include <random>

namespace kl::runtime {

void Clock::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const { cv.wait(lock); }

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
  // Taken after the callback is registered: if stop was already requested, the callback runs at
  // once on this thread and locks m itself. On return the lock is also released first, so a
  // callback still waiting for m can finish.
  std::unique_lock<std::mutex> l(m);
  const auto deadline = clock.Now() + d;
  while (!stop.stop_requested() && clock.Now() < deadline) clock.WaitUntil(cv, l, deadline);
  return !stop.stop_requested();
}

RandomSource NewRandomSource() {
  // Copies of the returned function share this one generator.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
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
    // Check and registration happen under one lock, so an Advance is either seen here or finds
    // this waiter.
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
    // Copied so that mu_ is free before the waiters' mutexes are taken; WaitUntil locks them in
    // the opposite order.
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
