// An informer keeps a local copy of one kind, in the shape its options choose: it lists in pages,
// then watches from the list's resourceVersion, resumes watching from the last resourceVersion it
// saw after a dropped connection, relists when the server answers 410 Gone (a page whose continue
// token expired starts the list again), and backs off (jittered, doubling) after failures. Handlers
// see adds, updates and deletes in order: a list's objects as they arrive page by page, then the
// deletions of objects the list no longer holds, then the watch's events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "runtime/api_client.h"
#include "base/clock.h"
#include "runtime/object_shape.h"
#include "runtime/store.h"

namespace kl::runtime {

struct ResourceEventHandler {
  std::function<void(const ObjectPtr& obj, bool in_initial_list)> on_add;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> on_update;
  // For an object found missing at a relist, the last known state.
  std::function<void(const ObjectPtr& obj)> on_delete;
};

struct InformerOptions {
  GroupVersionKind gvk;
  std::string namespace_name;  // empty: all namespaces
  std::string label_selector;  // empty: every object
  // What is kept of each object (and what handlers get).
  ObjectShape shape;
  // Back-off between failures: initial, doubling, capped, with up to 100 % jitter; reset once the
  // informer ran this long without a failure.
  Duration backoff_initial = std::chrono::milliseconds(800);
  Duration backoff_max = std::chrono::seconds(30);
  Duration backoff_reset = std::chrono::minutes(2);
  // Watch requests ask the server to end them after a random time in [min, 2*min).
  int min_watch_timeout_seconds = 300;
  // Objects per list request; a list is read and applied one page at a time, so its peak memory
  // is one page's, not the whole collection's.
  std::int64_t page_size = 500;
  log::Logger logger;
  // Back-off waits and the short-watch check read this clock; jitter and watch time-outs draw from
  // `random` (a source of the informer's own when empty).
  std::shared_ptr<Clock> clock = DefaultClock();
  RandomSource random;
};

class Informer {
 public:
  Informer(std::shared_ptr<ApiClient> client, InformerOptions options);
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Handlers added after objects arrived first get an add for each object already stored.
  void AddEventHandler(ResourceEventHandler handler);

  // Lists and watches until `stop` is requested.
  void Run(std::stop_token stop);

  // True once the first list has been stored and handed to the handlers.
  [[nodiscard]] bool HasSynced() const { return synced_.load(); }
  // Waits for HasSynced; false if `stop` or the timeout came first.
  bool WaitForSync(std::stop_token stop, Duration timeout) const;

  [[nodiscard]] const Store& store() const { return store_; }
  [[nodiscard]] const InformerOptions& options() const { return opt_; }
  [[nodiscard]] std::string LastSyncResourceVersion() const;
  // How many times a full list was made (the first one included).
  [[nodiscard]] int ListCount() const { return list_count_.load(); }

 private:
  enum class WatchEnd { kClosed, kGone, kStopped };
  Result<void> ListAll(std::stop_token stop);
  // One pass over the pages; `seen`, unless null, collects the keys listed. Error kGone: a continue
  // token expired.
  Result<std::string> ListPages(std::stop_token stop, std::set<std::string>* seen);
  Result<WatchEnd> WatchOnce(std::stop_token stop, bool* got_events);
  void Apply(WatchEventType type, Json&& obj, bool initial);

  Duration NextBackoff();

  std::shared_ptr<ApiClient> client_;
  InformerOptions opt_;
  Store store_;
  std::mutex dispatch_mu_;  // serialises store changes with handler calls
  std::vector<ResourceEventHandler> handlers_;
  std::atomic<bool> synced_{false};
  std::atomic<int> list_count_{0};
  mutable std::mutex rv_mu_;
  std::string last_rv_;
  mutable std::mutex sync_mu_;
  mutable std::condition_variable_any sync_cv_;
  RandomSource random_;
  Duration backoff_{0};
  Clock::TimePoint last_failure_{};
};

}  // namespace kl::runtime
