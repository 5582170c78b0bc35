/*
 * Hands keys to workers so that no key is with two workers at once and repeated adds collapse into
 * one run. Add puts a key in queue_, AddAfter parks it in the waiting_ heap, Get promotes due keys
 * and hands one out, and Done ends the run and queues the key again if it was added meanwhile.
 * items_ holds each key's state, and mu_ guards all three containers.
 */
#include "runtime/work_queue.h"

#include "runtime/metrics.h"

namespace kl::runtime {

namespace {
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

QueueMetrics QueueMetrics::For(metrics::Registry& registry, const std::string& name) {
  static const std::vector<double> kBuckets = metrics::ExponentialBuckets(1e-8, 10, 12);
  const std::vector<std::string> labels{"name", "controller"};
  const std::vector<std::string> values{name, name};
  QueueMetrics m;
  m.depth = &registry.Gauges("workqueue_depth", "Current depth of workqueue", {"name", "controller", "priority"})
                 .With({name, name, ""});
  m.adds = &registry.Counters("workqueue_adds_total", "Total number of adds handled by workqueue", labels)
                .With(values);
  m.queue_duration = &registry
                          .Histograms("workqueue_queue_duration_seconds",
                                      "How long in seconds an item stays in workqueue before being requested",
                                      labels, kBuckets)
                          .With(values);
  m.work_duration = &registry
                         .Histograms("workqueue_work_duration_seconds",
                                     "How long in seconds processing an item from workqueue takes.", labels, kBuckets)
                         .With(values);
  m.retries =
      &registry.Counters("workqueue_retries_total", "Total number of retries handled by workqueue", labels).With(values);
  return m;
}

WorkQueue::WorkQueue(Options options) : opt_(std::move(options)) {
  if (!opt_.clock) opt_.clock = DefaultClock();
  if (!opt_.rate_limiter) opt_.rate_limiter = DefaultControllerRateLimiter(opt_.clock);
}

// Wakes blocked Get calls but does not wait for them, so worker threads must be joined before this
// runs.
WorkQueue::~WorkQueue() { ShutDown(); }

void WorkQueue::Add(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  AddLocked(key);
}

void WorkQueue::AddLocked(const std::string& key) {
  // Tested before try_emplace, so that a refused add leaves no entry behind.
  if (shutting_down_) return;
  AddLocked(items_.try_emplace(key).first);
}

// dirty means a run is owed, so further adds are dropped and not counted: three adds during one
// run count once and cause one more run after Done.
void WorkQueue::AddLocked(Items::iterator it) {
  Item& item = it->second;
  if (shutting_down_ || item.dirty) return;
  if (opt_.metrics.adds != nullptr) opt_.metrics.adds->Inc();
  item.dirty = true;
  if (item.processing) return;  // handed out again by Done
  QueueLocked(it);
}

void WorkQueue::QueueLocked(Items::iterator it) {
  // For a key added again during its run, the queue time starts at Done. The iterator stays valid
  // because a queued item is dirty and ForgetIdleLocked spares it.
  it->second.added_at = opt_.clock->Now();
  queue_.push_back(it);
  UpdateDepthLocked();
  cv_.notify_one();
}

void WorkQueue::ForgetIdleLocked(Items::iterator it) {
  const Item& item = it->second;
  if (!item.dirty && !item.processing && !item.ready_at) items_.erase(it);
}

// The earliest due time wins. With a key due in 10 s, a 30 s request is dropped, while a 2 s one
// lowers ready_at and leaves the 10 s heap entry stale. A delay of zero or less adds at once and
// leaves a pending due time in place.
void WorkQueue::AddAfter(const std::string& key, Duration delay) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutting_down_) return;
  if (opt_.metrics.retries != nullptr && delay > Duration::zero()) opt_.metrics.retries->Inc();
  if (delay <= Duration::zero()) {
    AddLocked(key);
    return;
  }
  auto ready_at = opt_.clock->Now() + delay;
  Item& item = items_.try_emplace(key).first->second;
  if (item.ready_at && *item.ready_at <= ready_at) return;
  item.ready_at = ready_at;  // an older heap entry becomes stale and is skipped
  // The heap copies the key instead of holding an iterator, since a stale entry can outlive its
  // item.
  waiting_.push(Waiting{ready_at, seq_++, key});
  cv_.notify_all();  // a waiter may need an earlier wake-up
}

// The limiter is called without mu_ held, so it must do its own locking.
void WorkQueue::AddRateLimited(const std::string& key) { AddAfter(key, opt_.rate_limiter->When(key)); }

void WorkQueue::Forget(const std::string& key) { opt_.rate_limiter->Forget(key); }

int WorkQueue::NumRequeues(const std::string& key) const { return opt_.rate_limiter->NumRequeues(key); }

// Needs a non-empty heap; returns end() for a stale entry. A cleared ready_at equals no time, so a
// key already promoted is caught as well.
WorkQueue::Items::iterator WorkQueue::TopItemLocked() {
  const Waiting& top = waiting_.top();
  auto it = items_.find(top.key);
  return it != items_.end() && it->second.ready_at == top.ready_at ? it : items_.end();
}

void WorkQueue::PromoteReadyLocked() {
  auto now = opt_.clock->Now();
  while (!waiting_.empty() && waiting_.top().ready_at <= now) {
    auto it = TopItemLocked();
    waiting_.pop();
    if (it == items_.end()) continue;  // stale entry
    it->second.ready_at.reset();
    AddLocked(it);
    ForgetIdleLocked(it);  // shutting down: the add was ignored
  }
}

std::optional<std::string> WorkQueue::Get() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    PromoteReadyLocked();
    // Tested before the shutdown flag, so keys already queued are still handed out after ShutDown.
    if (!queue_.empty()) break;
    if (shutting_down_) return std::nullopt;
    // Skip stale heap entries so the wake-up time is a real one.
    while (!waiting_.empty() && TopItemLocked() == items_.end()) waiting_.pop();
    if (waiting_.empty()) {
      opt_.clock->Wait(cv_, l);
    } else {
      opt_.clock->WaitUntil(cv_, l, waiting_.top().ready_at);
    }
  }
  auto it = queue_.front();
  queue_.pop_front();
  Item& item = it->second;
  auto now = opt_.clock->Now();
  if (opt_.metrics.queue_duration != nullptr) opt_.metrics.queue_duration->Observe(Seconds(now - item.added_at));
  item.started_at = now;
  item.processing = true;
  // Cleared at hand-out, so an Add during the run sets it again and is not lost.
  item.dirty = false;
  UpdateDepthLocked();
  return it->first;
}

// Must follow each Get: until then, adds of the key mark it dirty without queueing it.
void WorkQueue::Done(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || !it->second.processing) return;
  Item& item = it->second;
  if (opt_.metrics.work_duration != nullptr) {
    opt_.metrics.work_duration->Observe(Seconds(opt_.clock->Now() - item.started_at));
  }
  item.processing = false;
  if (item.dirty) {
    QueueLocked(it);
  } else {
    ForgetIdleLocked(it);
  }
}

void WorkQueue::ShutDown() {
  std::lock_guard<std::mutex> l(mu_);
  shutting_down_ = true;
  cv_.notify_all();
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> l(mu_);
  return shutting_down_;
}

size_t WorkQueue::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void WorkQueue::UpdateDepthLocked() {
  if (opt_.metrics.depth != nullptr) opt_.metrics.depth->Set(static_cast<double>(queue_.size()));
}

}  // namespace kl::runtime
