// The controllers' work queue: keys ("namespace/name") are deduplicated while they wait, a key is
// never handed to two workers at once (a key added while it is processed is handed out again after
// Done), delayed adds (AddAfter) and rate-limited adds with per-key back-off.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/rate_limiter.h"

namespace kl::runtime {

namespace metrics {
class Gauge;
class Counter;
class Histogram;
class Registry;
}  // namespace metrics

// Where a queue reports its figures; any pointer may be null.
struct QueueMetrics {
  metrics::Gauge* depth = nullptr;
  metrics::Counter* adds = nullptr;
  metrics::Histogram* queue_duration = nullptr;  // seconds from Add to Get
  metrics::Histogram* work_duration = nullptr;   // seconds from Get to Done
  metrics::Counter* retries = nullptr;           // adds with a non-zero delay
  // The workqueue_* families of a registry for the queue `name`.
  static QueueMetrics For(metrics::Registry& registry, const std::string& name);
};

class WorkQueue {
 public:
  struct Options {
    std::string name;
    std::shared_ptr<Clock> clock = DefaultClock();
    std::unique_ptr<RateLimiter> rate_limiter;  // default: DefaultControllerRateLimiter(clock)
    QueueMetrics metrics;
  };
  explicit WorkQueue(Options options);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Add(const std::string& key);
  // Adds the key once `delay` has passed; a zero or negative delay adds at once. A key already waiting
  // keeps the earlier of its two times.
  void AddAfter(const std::string& key, Duration delay);
  // AddAfter with the rate limiter's delay for this key.
  void AddRateLimited(const std::string& key);
  // Ends the back-off history of the key (after a success).
  void Forget(const std::string& key);
  [[nodiscard]] int NumRequeues(const std::string& key) const;

  // Blocks until a key is ready; nullopt once the queue is shut down and empty.
  std::optional<std::string> Get();
  // Marks the key's processing finished; a key re-added meanwhile goes back into the queue.
  void Done(const std::string& key);

  // Wakes every Get; keys still queued are handed out, then Get returns nullopt. Later adds are ignored.
  void ShutDown();
  [[nodiscard]] bool ShuttingDown() const;
  // Keys ready to be handed out (not counting delayed ones nor those in processing).
  [[nodiscard]] size_t Len() const;

 private:
  // What the queue knows of one key, in one place: a key flooding in by the thousand (every object of
  // an initial list) costs one node.
  struct Item {
    bool dirty = false;                        // to be handed out (again); queued unless also processing
    bool processing = false;                   // handed out, Done not called yet
    Clock::TimePoint added_at{};               // when it was queued, while it is
    Clock::TimePoint started_at{};             // when it was handed out, while it is processed
    std::optional<Clock::TimePoint> ready_at;  // when a delayed add becomes an add
  };
  using Items = std::map<std::string, Item, std::less<>>;
  struct Waiting {
    Clock::TimePoint ready_at;
    std::uint64_t seq;
    std::string key;
    bool operator>(const Waiting& o) const { return ready_at != o.ready_at ? ready_at > o.ready_at : seq > o.seq; }
  };

  void AddLocked(const std::string& key);
  void AddLocked(Items::iterator it);
  void QueueLocked(Items::iterator it);
  // Drops the key's item once nothing refers to it.
  void ForgetIdleLocked(Items::iterator it);
  // The item of the heap's top if that is the delayed add its key still waits for, else end().
  Items::iterator TopItemLocked();
  void PromoteReadyLocked();
  void UpdateDepthLocked();

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Items items_;
  std::deque<Items::iterator> queue_;  // map nodes do not move: the queue points at them
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
  std::uint64_t seq_ = 0;
  bool shutting_down_ = false;
};

}  // namespace kl::runtime
