/*
 * Passes objects from informers through predicates and a mapping function into one work queue, and
 * reconciles the queued keys on a pool of workers. Watch installs the event handlers; Start waits
 * for the sources registered by then, runs the workers and blocks until they end, so watches
 * belong before it. Each worker takes a key and hands it to ProcessNext, where the result decides
 * whether the key is forgotten, delayed or retried with back-off. A stop shuts down the queue,
 * which releases the workers.
 */
#include "runtime/controller.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "runtime/metrics.h"

namespace kl::runtime {

namespace {

class FuncReconciler final : public Reconciler {
 public:
  explicit FuncReconciler(ReconcileFunc f) : f_(std::move(f)) {}
  Result<ReconcileResult> Reconcile(const ReconcileContext& ctx, const Request& request) override {
    return f_(ctx, request);
  }

 private:
  ReconcileFunc f_;
};

// Upper bounds in seconds, the unit ProcessNext observes, in ascending order.
std::vector<double> ReconcileBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.25, 1.5,
          1.75,  2,    2.5,   3,    3.5, 4,    4.5, 5,    6,   7,    8,   9,    10,  15,  20,  25,  30,  40,   50,  60};
}

// The null check comes before the handler runs, so mapping functions such as
// EnqueueRequestForObject may dereference the object. One object can yield several keys or none.
void EnqueueAll(WorkQueue& queue, const MapFunc& handler, const ObjectPtr& obj) {
  if (!obj) return;
  for (const auto& r : handler(obj)) queue.Add(r.Key());
}

// All predicates must agree, and the first refusal ends the search. An empty list passes; the
// callers also let a predicate pass when its callback for the event is unset.
bool Passes(const std::vector<Predicate>& preds, const std::function<bool(const Predicate&)>& test) {
  for (const auto& p : preds) {
    if (!test(p)) return false;
  }
  return true;
}

}  // namespace

// The pointers stay null when no registry is configured, so each use checks first. They are not
// owned, so the registry must outlive the controller.
struct Controller::Metrics {
  metrics::Counter* success = nullptr;
  metrics::Counter* error = nullptr;
  metrics::Counter* requeue = nullptr;
  metrics::Counter* requeue_after = nullptr;
  metrics::Counter* terminal = nullptr;
  metrics::Counter* errors = nullptr;
  metrics::Histogram* time = nullptr;
  metrics::Gauge* active = nullptr;
};

// Splits at the first slash: "default/web" gives namespace default and name web, while "node1" has
// no slash and gives an empty namespace.
Request Request::FromKey(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

std::shared_ptr<Reconciler> ReconcilerFromFunc(ReconcileFunc f) {
  return std::make_shared<FuncReconciler>(std::move(f));
}

Predicate Predicate::Fixed(bool create, bool update, bool del, bool generic) {
  Predicate p;
  p.create = [create](const ObjectPtr&) { return create; };
  p.update = [update](const ObjectPtr&, const ObjectPtr&) { return update; };
  p.del = [del](const ObjectPtr&) { return del; };
  p.generic = [generic](const ObjectPtr&) { return generic; };
  return p;
}

MapFunc EnqueueRequestForObject() {
  return [](const ObjectPtr& obj) { return std::vector<Request>{{NamespaceOf(*obj), NameOf(*obj)}}; };
}

MapFunc EnqueueRequestsFromMapFunc(MapFunc f) { return f; }

Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options)
    : name_(std::move(name)), reconciler_(std::move(reconciler)), opt_(std::move(options)),
      metrics_(std::make_unique<Metrics>()) {
  WorkQueue::Options qo;
  qo.name = name_;
  qo.clock = opt_.clock;
  // Moved into the queue, so opt_.rate_limiter must not be used after this.
  qo.rate_limiter = std::move(opt_.rate_limiter);
  if (opt_.metrics != nullptr) {
    auto& reg = *opt_.metrics;
    qo.metrics = QueueMetrics::For(reg, name_);
    auto& total = reg.Counters("controller_runtime_reconcile_total",
                               "Total number of reconciliations per controller", {"controller", "result"});
    // The labelled metrics are looked up once here, so a reconcile only follows pointers.
    metrics_->success = &total.With({name_, "success"});
    metrics_->error = &total.With({name_, "error"});
    metrics_->requeue = &total.With({name_, "requeue"});
    metrics_->requeue_after = &total.With({name_, "requeue_after"});
    metrics_->errors = &reg.Counters("controller_runtime_reconcile_errors_total",
                                     "Total number of reconciliation errors per controller", {"controller"})
                            .With({name_});
    metrics_->terminal = &reg.Counters("controller_runtime_terminal_reconcile_errors_total",
                                       "Total number of terminal reconciliation errors per controller", {"controller"})
                              .With({name_});
    metrics_->time = &reg.Histograms("controller_runtime_reconcile_time_seconds",
                                     "Length of time per reconciliation per controller", {"controller"},
                                     ReconcileBuckets())
                          .With({name_});
    reg.Gauges("controller_runtime_max_concurrent_reconciles",
               "Maximum number of concurrent reconciles per controller", {"controller"})
        .With({name_})
        .Set(opt_.max_concurrent_reconciles);
    metrics_->active = &reg.Gauges("controller_runtime_active_workers",
                                   "Number of currently used workers per controller", {"controller"})
                            .With({name_});
  }
  queue_ = std::make_shared<WorkQueue>(std::move(qo));
}

// Event handlers in the informers may keep the queue alive after this, so it is shut down
// explicitly instead of relying on its own destruction.
Controller::~Controller() { queue_->ShutDown(); }

void Controller::Watch(Informer* source, MapFunc handler, std::vector<Predicate> predicates) {
  {
    std::lock_guard<std::mutex> l(mu_);
    sources_.push_back(source);
  }
  // The handlers hold the queue, not the controller, so an informer outliving it stays safe.
  auto queue = queue_;
  // Shared so that the three event handlers use one set of predicates and one mapping function,
  // which stay alive as long as any of them does.
  auto preds = std::make_shared<std::vector<Predicate>>(std::move(predicates));
  auto h = std::make_shared<MapFunc>(std::move(handler));
  ResourceEventHandler reh;
  reh.on_add = [queue, preds, h](const ObjectPtr& obj, bool) {
    if (Passes(*preds, [&](const Predicate& p) { return !p.create || p.create(obj); })) EnqueueAll(*queue, *h, obj);
  };
  // The predicates see both objects, but only the new one is mapped to requests.
  reh.on_update = [queue, preds, h](const ObjectPtr& old_obj, const ObjectPtr& new_obj) {
    if (Passes(*preds, [&](const Predicate& p) { return !p.update || p.update(old_obj, new_obj); })) {
      EnqueueAll(*queue, *h, new_obj);
    }
  };
  reh.on_delete = [queue, preds, h](const ObjectPtr& obj) {
    if (Passes(*preds, [&](const Predicate& p) { return !p.del || p.del(obj); })) EnqueueAll(*queue, *h, obj);
  };
  source->AddEventHandler(std::move(reh));
}

// Lets a caller queue an object without an informer event. The predicates and handler run on the
// calling thread and are not kept.
void Controller::Generic(const ObjectPtr& obj, const MapFunc& handler, const std::vector<Predicate>& predicates) {
  if (Passes(predicates, [&](const Predicate& p) { return !p.generic || p.generic(obj); })) {
    EnqueueAll(*queue_, handler, obj);
  }
}

Result<void> Controller::Start(std::stop_token stop) {
  auto log = opt_.logger.WithValues({{"controller", name_}});
  std::vector<Informer*> sources;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the long wait for sync does not hold mu_. The stop token is stored before the
    // workers start, because they read it without the lock.
    sources = sources_;
    stop_token_ = stop;
  }
  log.Info("Starting EventSource");
  // One deadline covers all sources: with a timeout of 120 s, a first source that takes 90 s
  // leaves 30 s for the next. Time already overrun is clamped to zero below.
  auto deadline = std::chrono::steady_clock::now() + opt_.cache_sync_timeout;
  for (auto* src : sources) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (!src->WaitForSync(stop, std::max(left, Duration::zero()))) {
      // A stop during the wait is a normal shutdown, so it returns success without starting a
      // worker.
      if (stop.stop_requested()) return {};
      auto err = Error::New("failed to wait for " + name_ + " caches to sync " + src->options().gvk.kind +
                            ": timed out waiting for cache to be synced");
      log.Error(err, "Could not wait for Cache to sync");
      return Fail(err);
    }
  }
  log.Info("Starting Controller");
  log.Info("Starting workers", {{"worker count", opt_.max_concurrent_reconciles}});
  // Workers block in Get and do not watch the token, so the stop has to reach them through the
  // queue. This must be registered before the block below, which does not finish until they have
  // ended.
  std::stop_callback on_stop(stop, [this] { queue_->ShutDown(); });
  {
    std::vector<std::jthread> workers;
    // At least one worker runs, even if the option is zero or negative. Leaving the block destroys
    // the jthreads, which joins them.
    for (int i = 0; i < std::max(1, opt_.max_concurrent_reconciles); ++i) workers.emplace_back([this] { Worker(); });
  }
  log.Info("Shutdown signal received, waiting for all workers to finish");
  log.Info("All workers finished");
  return {};
}

void Controller::Worker() {
  while (auto key = queue_->Get()) {
    // After a stop, keys still in the queue are taken but not reconciled. Done follows in either
    // case, so no key stays marked as in progress.
    if (!stop_token_.stop_requested()) ProcessNext(*key);
    queue_->Done(*key);
  }
}

void Controller::ProcessNext(const std::string& key) {
  Request req = Request::FromKey(key);
  ReconcileContext ctx{stop_token_, opt_.logger.WithValues({{"controller", name_},
                                                            {"namespace", req.namespace_name},
                                                            {"name", req.name}})};
  // The gauge and the timer cover the Reconcile call alone, not the wait in the queue.
  if (metrics_->active != nullptr) metrics_->active->Add(1);
  auto started = std::chrono::steady_clock::now();
  auto result = reconciler_->Reconcile(ctx, req);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (metrics_->active != nullptr) metrics_->active->Add(-1);
  if (metrics_->time != nullptr) metrics_->time->Observe(secs);
  auto count = [](metrics::Counter* c) {
    if (c != nullptr) c->Inc();
  };
  if (!result) {
    count(metrics_->error);
    count(metrics_->errors);
    ctx.logger.Error(result.error(), "Reconciler error");
    // A terminal error cannot be cured by retrying: the request waits for the next event instead.
    if (result.error().IsTerminal()) {
      // Clears the retry history, so a later event for this key starts with fresh back-off.
      queue_->Forget(key);
      count(metrics_->terminal);
      return;
    }
    // No Forget here: repeated failures must add up for the back-off to grow.
    queue_->AddRateLimited(key);
    return;
  }
  // Tested before requeue, so a result with both requeue and a 30 s delay is queued once, after 30
  // s. The delay was asked for and is no failure, hence the Forget.
  if (result->requeue_after > Duration::zero()) {
    queue_->Forget(key);
    queue_->AddAfter(key, result->requeue_after);
    count(metrics_->requeue_after);
    return;
  }
  if (result->requeue) {
    // An immediate requeue request goes through the rate limiter like an error and keeps its
    // history, so a reconciler that keeps asking is slowed down.
    queue_->AddRateLimited(key);
    count(metrics_->requeue);
    return;
  }
  // Success ends the retry series; the key returns only when something adds it again.
  queue_->Forget(key);
  count(metrics_->success);
}

}  // namespace kl::runtime
