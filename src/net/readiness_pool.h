// Threads that wait for any of many descriptors to become readable and serve the one that did.
// Descriptors are watched edge-triggered in one epoll set and stay in it from Add to their close: the
// pool itself sees to it that one thread at a time serves an item, and when readiness comes while it
// is being served, the thread serving it goes on with it instead of handing it over. A busy server
// thus goes from request to request without a thread switch or a system call to re-arm anything.
//
// One thread at a time waits in the epoll set (the poller); the others that have nothing to do wait on
// a condition variable. The poller takes what is ready in one call, keeps the first for itself and
// queues the rest, waking one waiting thread per queued item and one more to poll while it serves.
// A thread that finds the queue empty and a poller at work waits. Many threads waiting in one epoll
// set would be woken in turn, a cold one for every request, and fight over the set's lock; this way a
// busy server spreads its work over as many threads as it has work for, and one that is not keeps
// few threads warm. While work comes thick and fast, the poller looks for more a few times before it
// sleeps.
//
// With `quick` items (served from memory, never waiting on anything), a poller that took a single
// item serves it without first waking another thread to poll: the next readiness waits the few
// microseconds until it is back, and a server that is not busy goes from request to request on one
// thread, as an event loop does, without a wake-up between threads per request. Should serving take
// long after all, Check() wakes a thread to poll once nothing has been served for a check interval;
// code that knows it is about to wait says so with BeforeWaiting(). The poller wakes one waiting
// thread for every few items it queued.
//
// An item is known to epoll by its slot's number and the slot's generation: a slot outlives its item,
// and readiness reported for an item that has gone (already taken from the kernel by a thread when
// the item's descriptor was closed) finds another generation and is dropped.
//
// The serving code may block. A thread about to be held for long (a stream) says so with Leave() and
// is replaced at once; for the rest, the owner calls Check() now and then, and when no thread has
// finished anything since the last call and none waits, one more joins. Threads beyond the base size
// leave again once idle for a while. Internal to kl_net.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kl::net {

class ReadinessPool {
 public:
  // What became of an item its thread has served.
  enum class After : std::uint8_t {
    kWait,  // it waits for its descriptor to become readable again
    kGone,  // its descriptor is closed: the pool forgets it
  };
  // Called on a pool thread with an item whose descriptor became readable (or hung up). Readiness is
  // reported once for each arrival, so the descriptor may have nothing left to read: bytes that came
  // while a thread was still serving the item may have been taken by that thread already.
  using Ready = std::function<After(void* item)>;

  // `max_threads` bounds the pool's growth (streams and held threads included); `quick`: see above.
  ReadinessPool(Ready ready, std::size_t max_threads, bool quick = false);
  ~ReadinessPool();  // Stop
  ReadinessPool(const ReadinessPool&) = delete;
  ReadinessPool& operator=(const ReadinessPool&) = delete;

  Result<> Start();
  // Wakes and joins every thread. Descriptors still watched are left alone: let them go first.
  void Stop();

  // Hands `item` to a pool thread whenever `fd` becomes readable, until Ready answers kGone. False
  // when the kernel refuses (the descriptor is then not watched).
  bool Add(int fd, void* item);
  // The calling thread (a pool thread, inside Ready) will be held for long: a replacement joins now,
  // and the caller leaves the pool when Ready returns, unless the pool is short of threads then.
  // Does nothing on other threads.
  void Leave();
  // The calling thread (a pool thread of quick items, inside Ready) is about to wait on a call out:
  // another thread polls meanwhile, so that readiness does not wait for this one's return. Does
  // nothing on other threads and in pools whose items may block (another thread polls already).
  static void BeforeWaiting();
  // When nothing has been served since the last call and nobody polls: wakes a waiting thread to
  // poll, or grows the pool when its threads are all held up. `busy`: some items are being served or wait.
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
  // One watched item. `state`: the generation (high half) and the flags below.
  struct Slot {
    std::atomic<std::uint64_t> state{0};
    void* item = nullptr;
  };
  static constexpr std::uint64_t kServing = 1;   // a thread has the item
  static constexpr std::uint64_t kAgain = 2;     // readiness came meanwhile: that thread goes on
  static constexpr std::size_t kChunkBits = 10;  // slots are made 1,024 at a time
  static constexpr std::size_t kMaxChunks = 1024;

  void Spawn();  // under mu_
  void Work(Worker& self);
  // The next readiness for this thread to serve: queued, or polled for, or waited for while another
  // thread polls. None once the thread is to end (the pool stops, or the thread is surplus and has
  // been idle for long). `busy`: the thread's last sleep in epoll_wait was short.
  std::optional<epoll_event> Next(bool& busy);
  bool Retire();  // an idle thread beyond the base size leaves
  // Wakes a waiting thread to poll unless one polls already. False when nobody polls and none waits.
  bool WakePoller();
  Slot& SlotAt(std::uint32_t index) const;
  // Readiness for the item of `token` (slot and generation): serves it unless another thread does,
  // and as long as readiness comes while it does. `hung_up`: the peer had hung up by then.
  void Serve(std::uint64_t token, bool hung_up);
  void Free(std::uint32_t index);  // the slot's item is gone

  static thread_local ReadinessPool* current_pool_;
  static thread_local Worker* current_worker_;

  Ready ready_;
  std::size_t max_threads_;
  bool quick_;
  std::size_t base_ = 2;
  int epfd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once the pool must end
  std::mutex mu_;
  std::list<Worker> workers_;
  // Slots never move or go before the pool does: a thread may still look at one whose item has gone.
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  std::vector<std::unique_ptr<Slot[]>> owned_chunks_;  // under mu_
  std::vector<std::uint32_t> free_slots_;              // under mu_
  std::size_t pool_ = 0;                               // threads serving (not leaving), under mu_
  // Readiness taken from the kernel and not yet served, and who takes it; under queue_mu_.
  std::mutex queue_mu_;
  std::condition_variable work_cv_;
  std::deque<epoll_event> queue_;
  bool polling_ = false;
  std::size_t waiting_ = 0;  // threads in work_cv_
  bool stopping_ = false;
  std::atomic<std::uint64_t> progress_{0};
  std::uint64_t last_progress_ = 0;  // Check's caller's thread only
};

}  // namespace kl::net
