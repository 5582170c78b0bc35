/*
 * Turns a recorder's call into a Pending copy on the caller's thread, and later into an API create
 * or patch on the broadcaster's writer thread. Event hands the copy to Enqueue, Loop takes copies
 * in arrival order, and Write decides between counting a repeat and creating a new object. mu_
 * guards the queue, the flags and the drop count; the repeat list and its index have no lock
 * because only the writer thread touches them.
 */
#include "runtime/event_recorder.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/gofmt.h"
#include "runtime/object.h"

namespace kl::runtime {

namespace {

const GroupVersionKind kEventGvk{"", "v1", "Event"};

// The buffer is zeroed and its last byte is withheld from gethostname, so a name cut to fit still
// ends in a null. A failure gives an empty host.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Lower-case DNS subdomain: [a-z0-9]([-a-z0-9.]*[a-z0-9])?, at most 253 characters.
bool IsDnsSubdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return alnum(s.front()) && alnum(s.back());
}

}  // namespace

struct EventBroadcaster::Pending {
  std::string component;
  nlohmann::json involved;
  std::string type;
  std::string reason;
  std::string message;
  std::chrono::system_clock::time_point when;
};

EventBroadcaster::EventBroadcaster(std::shared_ptr<Writer> client, EventBroadcasterOptions options)
    : client_(std::move(client)), opt_(std::move(options)) {
  if (opt_.host.empty()) opt_.host = HostName();
  if (!opt_.clock) opt_.clock = DefaultClock();
  // Started last, since the new thread uses the host and clock settled above.
  thread_ = std::thread([this] { Loop(); });
}

EventBroadcaster::~EventBroadcaster() { Shutdown(); }

// The recorder keeps a plain pointer to this broadcaster, so the broadcaster must outlive it and
// its copies.
EventRecorder EventBroadcaster::NewRecorder(const std::string& component) { return EventRecorder(this, component); }

// May be called again, as the destructor does after an explicit call: a joined thread is no longer
// joinable. The join waits for a request in progress, but a wait between retries is cut short by
// the notify.
void EventBroadcaster::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool EventBroadcaster::Flush(Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // An empty queue is not enough, because Loop takes an event out before writing it; busy_ covers
  // that gap.
  return cv_.wait_for(l, timeout, [this] { return queue_.empty() && !busy_; });
}

std::uint64_t EventBroadcaster::dropped() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

void EventBroadcaster::Enqueue(Pending p) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  // A full queue refuses the new event and keeps the older ones. Events arriving after Shutdown
  // began are not counted in dropped_.
  if (queue_.size() >= opt_.queue_size) {
    dropped_++;
    opt_.logger.Info("Unable to record event: too many queued events, dropped event",
                     {{"reason", p.reason}, {"message", p.message}});
    return;
  }
  queue_.push_back(std::move(p));
  cv_.notify_all();
}

void EventBroadcaster::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, so Flush cannot see an empty queue while this event is
    // unwritten. Write runs unlocked, which lets callers enqueue during API requests.
    busy_ = true;
    l.unlock();
    Write(p);
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void EventBroadcaster::Write(const Pending& p) {
  const auto& inv = p.involved;
  std::string ns = inv.value("namespace", "");
  if (ns.empty()) ns = "default";
  nlohmann::json identity = inv;
  identity.erase("resourceVersion");  // the object changes between repeats; the event is the same
  // The separator keeps neighbouring fields apart: without it, type "ab" with reason "c" would
  // match "a" with "bc".
  std::string key = p.component + "\x1f" + opt_.host + "\x1f" + identity.dump() + "\x1f" + p.type + "\x1f" + p.reason +
                    "\x1f" + p.message;
  std::string ts = gofmt::Rfc3339(std::chrono::system_clock::to_time_t(p.when));
  auto now = opt_.clock->Now();

  // A repeat within the window: count it on the existing Event.
  auto it = seen_index_.find(key);
  // Each repeat renews last, so the window slides: at ten minutes, repeats at minutes 8 and 16
  // both count on an event first written at minute 0.
  if (it != seen_index_.end() && now - it->second->second.last <= opt_.repeat_window) {
    Seen& s = it->second->second;
    s.count++;
    s.last = now;
    // Splicing moves the node to the front without invalidating its iterator, so the index entry
    // stays right.
    seen_.splice(seen_.begin(), seen_, it->second);
    nlohmann::json patch = {{"count", s.count}, {"lastTimestamp", ts}, {"message", p.message}};
    auto r = client_->Patch(kEventGvk, s.namespace_name, s.name, PatchType::kStrategicMerge, patch);
    if (r) return;
    if (!IsNotFound(r.error())) {
      opt_.logger.Error(r.error(), "Server rejected event (will not retry!)", {{"reason", p.reason}});
      return;
    }
    // The Event was removed meanwhile: create it again below, counting from one.
  }

  std::string obj_name = inv.value("name", "");
  char hex[32];
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(p.when.time_since_epoch()).count();
  // The time in hex tells events about one object apart: one second past the epoch is 1000000000
  // ns, so "web" becomes "web.3b9aca00".
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nanos));
  std::string name = obj_name + "." + hex;
  // An empty object name, which would leave a leading dot, or one too long with its suffix takes
  // this form instead.
  if (!IsDnsSubdomain(name)) name = std::string("event.") + hex;

  nlohmann::json event = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"involvedObject", inv},
      {"reason", p.reason},
      {"message", p.message},
      {"type", p.type},
      {"source", {{"component", p.component}, {"host", opt_.host}}},
      {"firstTimestamp", ts},
      {"lastTimestamp", ts},
      {"count", 1},
      {"reportingComponent", p.component},
      {"reportingInstance", opt_.host},
  };
  // With the defaults, an unreachable server gets 12 tries with 11 waits of 10 seconds between
  // them, and the queue is not drained meanwhile.
  for (int attempt = 1;; ++attempt) {
    auto r = client_->Create(kEventGvk, event);
    if (r) break;
    // API answers (already exists, forbidden, namespace terminating, ...) are final.
    if (r.error().Status() != nullptr || attempt >= opt_.max_tries) {
      opt_.logger.Error(r.error(), "Server rejected event (will not retry!)", {{"reason", p.reason}});
      return;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (cv_.wait_for(l, opt_.retry_interval, [this] { return stopping_; })) return;
  }
  Seen s{name, ns, 1, ts, now};
  // An entry is still here when its window ran out or its Event was removed. The list node goes
  // first, because its iterator is read from the index entry.
  if (it != seen_index_.end()) {
    seen_.erase(it->second);
    seen_index_.erase(it);
  }
  seen_.emplace_front(key, s);
  seen_index_[key] = seen_.begin();
  // The back is the entry unused longest. The index is erased first, as its key is read from the
  // node.
  while (seen_.size() > opt_.cache_size) {
    seen_index_.erase(seen_.back().first);
    seen_.pop_back();
  }
}

void EventRecorder::Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
                          const std::string& message) const {
  // A default-constructed recorder has no broadcaster and ignores events.
  if (broadcaster_ == nullptr) return;
  if (type != kEventTypeNormal && type != kEventTypeWarning) {
    broadcaster_->opt_.logger.Info("Unsupported event type: '" + type + "'");
    return;
  }
  nlohmann::json inv = nlohmann::json::object();
  if (object.is_object()) {
    inv["kind"] = object.value("kind", "");
    inv["apiVersion"] = object.value("apiVersion", "");
    const auto meta = object.value("metadata", nlohmann::json::object());
    inv["name"] = meta.value("name", "");
    // Left out when absent, so a cluster-scoped object carries no namespace and Write files its
    // event under "default".
    if (meta.contains("namespace")) inv["namespace"] = meta.value("namespace", "");
    if (meta.contains("uid")) inv["uid"] = meta.value("uid", "");
    if (meta.contains("resourceVersion")) inv["resourceVersion"] = meta.value("resourceVersion", "");
  }
  // Stamped here, so time spent in the queue does not shift the event's timestamps.
  EventBroadcaster::Pending p{component_, std::move(inv), type, reason, message, broadcaster_->opt_.clock->WallNow()};
  broadcaster_->Enqueue(std::move(p));
}

}  // namespace kl::runtime
