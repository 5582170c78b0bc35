#include "net/readiness_pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace kl::net {
namespace {

// How often Check wants to run: often while no thread waits, seldom while some do.
constexpr auto kBusyCheck = std::chrono::milliseconds(20);
constexpr auto kIdleCheck = std::chrono::milliseconds(100);
// A thread beyond the base size leaves after waiting this long for work.
constexpr int kRetireAfterMs = 10000;
// On a busy server, a thread that has just served an item looks for the next one this many times,
// giving up its core in between, before it sleeps: the next request is a few microseconds away, and
// sleeping in the kernel and being woken again costs more than the looks (on a virtual machine, much
// more). Measured on 2 cores flat out: a tenth to a quarter more admissions per second, for no more
// CPU each.
constexpr int kLooksBeforeSleep = 5;
// Busy means the thread's last sleep was shorter than this. A server that is not (2,000 requests a
// second shared by the threads) would pay for the looks and gain nothing by them.
constexpr auto kBusySleep = std::chrono::microseconds(100);

}  // namespace

thread_local ReadinessPool* ReadinessPool::current_pool_ = nullptr;
thread_local ReadinessPool::Worker* ReadinessPool::current_worker_ = nullptr;

ReadinessPool::ReadinessPool(Ready ready, std::size_t max_threads)
    : ready_(std::move(ready)),
      max_threads_(max_threads),
      // As many threads as the machine has cores, within bounds: a served item may wait on something
      // else, so never fewer than two.
      base_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)) {
  max_threads_ = std::max(max_threads_, base_);
}

ReadinessPool::~ReadinessPool() { Stop(); }

Result<> ReadinessPool::Start() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return Fail(std::string("epoll_create1: ") + std::strerror(errno));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every thread sees it
  ev.data.ptr = nullptr;
  if (stop_fd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
    std::string why = std::strerror(errno);
    Stop();
    return Fail("eventfd: " + why);
  }
  progress_ = 0;
  last_progress_ = 0;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < base_; ++i) Spawn();
  return {};
}

void ReadinessPool::Stop() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), workers_);
    pool_ = 0;
  }
  for (auto& w : all) w.thread.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (epfd_ >= 0) ::close(epfd_);
  stop_fd_ = -1;
  epfd_ = -1;
}

bool ReadinessPool::Arm(int fd, void* item, bool added) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = item;
  return ::epoll_ctl(epfd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ReadinessPool::Leave() {
  if (current_pool_ != this || current_worker_ == nullptr) return;
  std::lock_guard lock(mu_);
  if (current_worker_->leaving) return;
  current_worker_->leaving = true;
  --pool_;
  if (pool_ < base_ && workers_.size() < max_threads_ + base_) Spawn();
}

std::chrono::milliseconds ReadinessPool::Check(bool busy) {
  auto now = progress_.load();
  bool held = busy && idle_ == 0;
  if (held && now == last_progress_) {
    std::lock_guard lock(mu_);
    if (workers_.size() < max_threads_ + base_) Spawn();
  }
  last_progress_ = now;
  return held ? kBusyCheck : kIdleCheck;
}

void ReadinessPool::JoinFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void ReadinessPool::Spawn() {
  auto& w = workers_.emplace_back();
  ++pool_;
  w.thread = std::thread([this, &w] { Work(w); });
}

void ReadinessPool::Work(Worker& self) {
  current_pool_ = this;
  current_worker_ = &self;
  epoll_event ev{};
  bool busy = false;
  for (;;) {
    ++idle_;
    int n = 0;
    for (int look = 0; busy && n == 0 && look < kLooksBeforeSleep; ++look) {
      n = ::epoll_wait(epfd_, &ev, 1, 0);
      if (n == 0) sched_yield();
    }
    if (n == 0) {
      auto asleep = std::chrono::steady_clock::now();
      n = ::epoll_wait(epfd_, &ev, 1, kRetireAfterMs);
      busy = std::chrono::steady_clock::now() - asleep < kBusySleep;
    }
    --idle_;
    if (n < 0 && errno != EINTR) break;
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (pool_ > base_) {
        --pool_;
        break;
      }
    }
    if (n <= 0) continue;
    if (ev.data.ptr == nullptr) break;  // Stop
    ++progress_;
    ready_(ev.data.ptr);
    if (self.leaving) {  // only ever set by this thread
      // Back from a long hold: rejoin, unless the replacement made the pool whole.
      std::lock_guard lock(mu_);
      self.leaving = false;
      if (pool_ >= base_) break;
      ++pool_;
    }
  }
  current_worker_ = nullptr;
  current_pool_ = nullptr;
  self.done = true;
}

}  // namespace kl::net
