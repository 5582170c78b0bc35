// Threads that wait in one epoll set for any of many descriptors to become readable and serve the
// one that did. Each descriptor is armed one-shot, so one thread at a time serves it, and armed again
// by that thread when it wants more. A busy server goes from request to request this way without a
// thread switch, where a thread per connection pays one for every request. While work comes thick
// and fast, a thread looks for more a few times before it sleeps.
//
// The serving code may block. A thread about to be held for long (a stream) says so with Leave() and
// is replaced at once; for the rest, the owner calls Check() now and then, and when no thread has
// finished anything since the last call and none waits, one more joins. Threads beyond the base size
// leave again once idle for a while. Internal to kl_net.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/result.h"

namespace kl::net {

class ReadinessPool {
 public:
  // Called on a pool thread with the item whose descriptor became readable (or hung up).
  using Ready = std::function<void(void* item)>;

  // `max_threads` bounds the pool's growth (streams and held threads included).
  ReadinessPool(Ready ready, std::size_t max_threads);
  ~ReadinessPool();  // Stop
  ReadinessPool(const ReadinessPool&) = delete;
  ReadinessPool& operator=(const ReadinessPool&) = delete;

  Result<> Start();
  // Wakes and joins every thread. Descriptors still armed are left alone: let them go first.
  void Stop();

  // Hands `item` to a pool thread once `fd` is readable. `added`: the descriptor is armed for the
  // first time. False when the kernel refuses (the descriptor is then not watched).
  bool Arm(int fd, void* item, bool added);
  // The calling thread (a pool thread, inside Ready) will be held for long: a replacement joins now,
  // and the caller leaves the pool when Ready returns, unless the pool is short of threads then.
  // Does nothing on other threads.
  void Leave();
  // Grows the pool when its threads are all held up. `busy`: some items are being served or wait.
  // Returns when to check again.
  std::chrono::milliseconds Check(bool busy);
  // Joins threads that left.
  void JoinFinished();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    bool leaving = false;  // said Leave(); under mu_
  };
  void Spawn();  // under mu_
  void Work(Worker& self);

  static thread_local ReadinessPool* current_pool_;
  static thread_local Worker* current_worker_;

  Ready ready_;
  std::size_t max_threads_;
  std::size_t base_ = 2;
  int epfd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once the pool must end
  std::mutex mu_;
  std::list<Worker> workers_;
  std::size_t pool_ = 0;  // threads serving (not leaving), under mu_
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::uint64_t> progress_{0};
  std::uint64_t last_progress_ = 0;  // Check's caller's thread only
};

}  // namespace kl::net
