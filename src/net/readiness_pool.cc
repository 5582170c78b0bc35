#include "net/readiness_pool.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// Readiness taken from the kernel in one call, at most.
constexpr int kBatch = 32;
// Quick items queued by the poller for each thread it wakes: flat out on 15 cores, waking one for
// every item cost a fifth more CPU per request than this, and twice as much at 2,000 requests a
// second arriving in bursts, for no more requests a second.
constexpr std::size_t kQuickItemsPerHelper = 4;
// On a busy server, the poller looks for the next readiness this many times, giving up its core in
// between, before it sleeps: the next request is a few microseconds away, and sleeping in the kernel
// and being woken again costs more than the looks (on a virtual machine, much more). Measured on 2
// cores flat out: a tenth to a quarter more admissions per second, for no more CPU each.
constexpr int kLooksBeforeSleep = 5;
// Busy means the thread's last sleep was shorter than this. A server that is not (2,000 requests a
// second shared by the threads) would pay for the looks and gain nothing by them.
constexpr auto kBusySleep = std::chrono::microseconds(100);
// The stop descriptor's token: no slot has this number.
constexpr std::uint64_t kStopToken = ~std::uint64_t{0};
constexpr std::uint64_t kGenerationMask = ~std::uint64_t{0} << 32;

// The cores this process may run on (a container's or taskset's share, not the machine's).
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

thread_local ReadinessPool* ReadinessPool::current_pool_ = nullptr;
thread_local ReadinessPool::Worker* ReadinessPool::current_worker_ = nullptr;

ReadinessPool::ReadinessPool(Ready ready, std::size_t max_threads, bool quick)
    : ready_(std::move(ready)),
      max_threads_(max_threads),
      quick_(quick),
      // As many threads as there are cores to run them, within bounds: a served item may wait on
      // something else, so never fewer than two.
      base_(std::clamp<std::size_t>(UsableCores(), 2, 8)),
      chunks_(std::make_unique<std::atomic<Slot*>[]>(kMaxChunks)) {
  max_threads_ = std::max(max_threads_, base_);
}

ReadinessPool::~ReadinessPool() { Stop(); }

Result<> ReadinessPool::Start() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return Fail(std::string("epoll_create1: ") + std::strerror(errno));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every thread sees it
  ev.data.u64 = kStopToken;
  if (stop_fd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
    std::string why = std::strerror(errno);
    Stop();
    return Fail("eventfd: " + why);
  }
  progress_ = 0;
  last_progress_ = 0;
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = false;
    queue_.clear();
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < base_; ++i) Spawn();
  return {};
}

void ReadinessPool::Stop() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);  // for the poller
  }
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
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

bool ReadinessPool::Add(int fd, void* item) {
  std::uint32_t index = 0;
  {
    std::lock_guard lock(mu_);
    if (free_slots_.empty()) {
      std::size_t chunk = owned_chunks_.size();
      if (chunk == kMaxChunks) return false;
      constexpr std::size_t kSize = std::size_t{1} << kChunkBits;
      owned_chunks_.push_back(std::make_unique<Slot[]>(kSize));
      chunks_[chunk].store(owned_chunks_.back().get(), std::memory_order_release);
      for (std::size_t i = kSize; i-- > 0;) {
        free_slots_.push_back(static_cast<std::uint32_t>((chunk << kChunkBits) | i));
      }
    }
    index = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& slot = SlotAt(index);
  std::uint64_t generation = slot.state.load(std::memory_order_relaxed) & kGenerationMask;
  slot.item = item;
  slot.state.store(generation, std::memory_order_release);  // the item, for the thread that takes it
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = generation | index;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  Free(index);
  return false;
}

ReadinessPool::Slot& ReadinessPool::SlotAt(std::uint32_t index) const {
  Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk[index & ((std::uint32_t{1} << kChunkBits) - 1)];
}

void ReadinessPool::Free(std::uint32_t index) {
  Slot& slot = SlotAt(index);
  // A new generation: readiness still on its way for the old item finds the slot is not its own.
  std::uint64_t next = (slot.state.load(std::memory_order_relaxed) & kGenerationMask) + (std::uint64_t{1} << 32);
  slot.item = nullptr;
  slot.state.store(next, std::memory_order_release);
  std::lock_guard lock(mu_);
  free_slots_.push_back(index);
}

void ReadinessPool::Serve(std::uint64_t token, bool hung_up) {
  auto index = static_cast<std::uint32_t>(token);
  std::uint64_t generation = token & kGenerationMask;
  Slot& slot = SlotAt(index);
  std::uint64_t state = slot.state.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kGenerationMask) != generation) return;  // the item has gone
    if ((state & kServing) != 0) {
      // Another thread has it: tell that thread to look again before letting it go.
      if ((state & kAgain) != 0) return;
      if (slot.state.compare_exchange_weak(state, state | kAgain, std::memory_order_release,
                                           std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if (slot.state.compare_exchange_weak(state, state | kServing, std::memory_order_acquire)) break;
  }
  for (;;) {
    if (ready_(slot.item) == After::kGone) {
      Free(index);
      return;
    }
    // The peer had hung up when this readiness was reported, and the item still waits: it has yet to
    // read the end, which came with what it did read and will not be reported again.
    if (hung_up) {
      hung_up = false;
      continue;
    }
    std::uint64_t serving = generation | kServing;
    if (slot.state.compare_exchange_strong(serving, generation, std::memory_order_acq_rel)) return;
    // Readiness came while this thread had the item: serve it again rather than wake another.
    slot.state.fetch_and(~kAgain, std::memory_order_acq_rel);
  }
}

void ReadinessPool::Leave() {
  if (current_pool_ != this || current_worker_ == nullptr) return;
  std::lock_guard lock(mu_);
  if (current_worker_->leaving) return;
  current_worker_->leaving = true;
  --pool_;
  if (pool_ < base_ && workers_.size() < max_threads_ + base_) Spawn();
}

void ReadinessPool::BeforeWaiting() {
  ReadinessPool* pool = current_pool_;
  if (pool != nullptr && pool->quick_) pool->WakePoller();
}

bool ReadinessPool::WakePoller() {
  {
    std::lock_guard lock(queue_mu_);
    if (polling_) return true;
    if (waiting_ == 0) return false;
  }
  work_cv_.notify_one();  // it finds nobody polling and polls
  return true;
}

std::chrono::milliseconds ReadinessPool::Check(bool busy) {
  auto now = progress_.load();
  bool polled = false;
  {
    std::lock_guard lock(queue_mu_);
    polled = polling_;
  }
  // Nobody watches for new readiness: every thread is held up, or (quick items) the one that took
  // the last item has not come back.
  bool held = busy && !polled;
  if (held && now == last_progress_ && !WakePoller()) {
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
  bool busy = false;
  while (auto ev = Next(busy)) {
    ++progress_;
    Serve(ev->data.u64, (ev->events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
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

std::optional<epoll_event> ReadinessPool::Next(bool& busy) {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    if (stopping_) return std::nullopt;
    if (!queue_.empty()) {
      epoll_event ev = queue_.front();
      queue_.pop_front();
      return ev;
    }
    if (polling_) {
      // Another thread polls: wait until it queues work or leaves the polling to this one.
      ++waiting_;
      bool woken = work_cv_.wait_for(lock, std::chrono::milliseconds(kRetireAfterMs)) == std::cv_status::no_timeout;
      --waiting_;
      if (!woken && queue_.empty() && Retire()) return std::nullopt;
      continue;
    }
    polling_ = true;
    lock.unlock();
    std::array<epoll_event, kBatch> ready{};
    int n = 0;
    for (int look = 0; busy && n == 0 && look < kLooksBeforeSleep; ++look) {
      n = ::epoll_wait(epfd_, ready.data(), kBatch, 0);
      if (n == 0) sched_yield();
    }
    if (n == 0) {
      auto asleep = std::chrono::steady_clock::now();
      n = ::epoll_wait(epfd_, ready.data(), kBatch, kRetireAfterMs);
      busy = std::chrono::steady_clock::now() - asleep < kBusySleep;
    }
    int error = errno;
    lock.lock();
    polling_ = false;
    if (n < 0 && error != EINTR) {
      work_cv_.notify_one();  // someone else polls
      return std::nullopt;
    }
    if (n == 0 && Retire()) {
      work_cv_.notify_one();
      return std::nullopt;
    }
    if (n <= 0) continue;
    std::optional<epoll_event> mine;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == kStopToken) {
        stopping_ = true;
      } else if (!mine) {
        mine = ready[i];
      } else {
        queue_.push_back(ready[i]);
      }
    }
    if (stopping_) {
      lock.unlock();
      work_cv_.notify_all();
      return std::nullopt;
    }
    // A waiting thread for each queued item, and one to poll while this one serves. Quick items need
    // fewer: this thread is back before another would be awake, and a helper that serves a few in a
    // row costs less than a wake-up for each.
    std::size_t helpers =
        quick_ ? (queue_.size() + kQuickItemsPerHelper - 1) / kQuickItemsPerHelper : queue_.size() + 1;
    std::size_t wake = std::min(helpers, waiting_);
    lock.unlock();
    for (std::size_t i = 0; i < wake; ++i) work_cv_.notify_one();
    return mine;
  }
}

bool ReadinessPool::Retire() {
  std::lock_guard lock(mu_);
  if (pool_ <= base_) return false;
  --pool_;
  return true;
}

}  // namespace kl::net
