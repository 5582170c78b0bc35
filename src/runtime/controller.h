// A controller: watches feed keys into a work queue through event filters and handlers; workers
// take keys and run the reconciler, one key at a time per worker and never one key on two workers.
//   error            -> rate-limited requeue (growing back-off)
//   requeue_after > 0 -> Forget, then AddAfter(requeue_after)
//   requeue          -> rate-limited requeue
//   otherwise        -> Forget
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/clock.h"
#include "runtime/informer.h"
#include "runtime/object.h"
#include "runtime/work_queue.h"

namespace kl::runtime {

namespace metrics {
class Registry;
}

struct Request {
  std::string namespace_name;
  std::string name;
  [[nodiscard]] std::string Key() const { return ObjectKey(namespace_name, name); }
  static Request FromKey(const std::string& key);
  bool operator==(const Request&) const = default;
};

struct ReconcileResult {
  bool requeue = false;
  Duration requeue_after{0};
};

// What a reconcile call gets besides its request.
struct ReconcileContext {
  std::stop_token stop;
  log::Logger logger;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual Result<ReconcileResult> Reconcile(const ReconcileContext& ctx, const Request& request) = 0;
};

using ReconcileFunc = std::function<Result<ReconcileResult>(const ReconcileContext&, const Request&)>;
std::shared_ptr<Reconciler> ReconcilerFromFunc(ReconcileFunc f);

// An event filter: each answer decides whether an event of that type is passed on. Unset answers pass.
struct Predicate {
  std::function<bool(const ObjectPtr&)> create;
  std::function<bool(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> update;
  std::function<bool(const ObjectPtr&)> del;
  std::function<bool(const ObjectPtr&)> generic;
  // A fixed answer per event type, whatever the object.
  static Predicate Fixed(bool create, bool update, bool del, bool generic);
};

// Turns an object into the requests it causes.
using MapFunc = std::function<std::vector<Request>(const ObjectPtr&)>;
// Enqueues the object's own namespace/name.
MapFunc EnqueueRequestForObject();
// Enqueues whatever `f` returns (the map-function variant).
MapFunc EnqueueRequestsFromMapFunc(MapFunc f);

struct ControllerOptions {
  int max_concurrent_reconciles = 1;
  std::shared_ptr<Clock> clock = DefaultClock();
  std::unique_ptr<RateLimiter> rate_limiter;  // default: DefaultControllerRateLimiter
  // Time allowed for the watches' caches to sync before Start fails.
  Duration cache_sync_timeout = std::chrono::minutes(2);
  log::Logger logger;
  metrics::Registry* metrics = nullptr;
};

class Controller {
 public:
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Feeds events of the informer through the predicates (all must pass) into the handler. Allowed
  // before and after Start.
  void Watch(Informer* source, MapFunc handler, std::vector<Predicate> predicates = {});
  // Sends a generic event (from a source outside informers) through the same path.
  void Generic(const ObjectPtr& obj, const MapFunc& handler, const std::vector<Predicate>& predicates);

  // Waits for the watches to sync, then runs the workers until `stop`. Error if the caches do not
  // sync in time.
  Result<void> Start(std::stop_token stop);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] WorkQueue& queue() { return *queue_; }

 private:
  void ProcessNext(const std::string& key);
  void Worker();

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  ControllerOptions opt_;
  std::shared_ptr<WorkQueue> queue_;
  std::mutex mu_;
  std::vector<Informer*> sources_;
  std::stop_token stop_token_;
  struct Metrics;
  std::unique_ptr<Metrics> metrics_;
};

}  // namespace kl::runtime
