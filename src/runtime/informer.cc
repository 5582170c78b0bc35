#include "runtime/informer.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "kube/watch.h"
#include "runtime/object.h"
#include "runtime/release_memory.h"

namespace kl::runtime {

// store_ and random_ are built from opt_, so opt_ must stay declared ahead of them.
Informer::Informer(std::shared_ptr<ApiClient> client, InformerOptions options)
    : client_(std::move(client)),
      opt_(std::move(options)),
      store_(opt_.shape.kind, opt_.gvk),
      random_(opt_.random ? opt_.random : NewRandomSource()) {}

void Informer::AddEventHandler(ResourceEventHandler handler) {
  // Held over both the replay and the registration, so no change can fall between them and be
  // missed or reported twice.
  std::lock_guard<std::mutex> l(dispatch_mu_);
  if (handler.on_add) {
    bool initial = !synced_.load();
    for (const auto& obj : store_.List()) handler.on_add(obj, initial);
  }
  handlers_.push_back(std::move(handler));
}

std::string Informer::LastSyncResourceVersion() const {
  std::lock_guard<std::mutex> l(rv_mu_);
  return last_rv_;
}

bool Informer::WaitForSync(std::stop_token stop, Duration timeout) const {
  std::unique_lock<std::mutex> l(sync_mu_);
  // The result is the flag itself, so an informer already synced gives true even if stop was
  // requested.
  return sync_cv_.wait_for(l, stop, timeout, [this] { return synced_.load(); });
}

Duration Informer::NextBackoff() {
  auto now = opt_.clock->Now();
  if (backoff_ == Duration::zero() || now - last_failure_ > opt_.backoff_reset) {
    backoff_ = opt_.backoff_initial;
  } else {
    // With the defaults, failures in a row give 0.8, 1.6, 3.2, 6.4, 12.8, 25.6 and then 30 seconds
    // before jitter.
    backoff_ = std::min(backoff_ * 2, opt_.backoff_max);
  }
  last_failure_ = now;
  // Jitter factor 1.0: wait somewhere in [d, 2d).
  auto jitter = Duration(static_cast<Duration::rep>(static_cast<double>(backoff_.count()) * random_()));
  // The jitter is added to the result only; backoff_ stays unjittered, so the next doubling starts
  // from the plain value.
  return backoff_ + jitter;
}

void Informer::Apply(WatchEventType type, Json&& raw, bool initial) {
  // Reduced before the lock is taken. The key comes from the reduced object and must equal the raw
  // object's key collected in ListPages, or ListAll would remove the object as missing.
  ObjectPtr obj = std::make_shared<const Json>(opt_.shape.Reduce(std::move(raw), opt_.gvk));
  std::string key = ObjectKey(*obj);
  std::lock_guard<std::mutex> l(dispatch_mu_);
  if (type == WatchEventType::kDeleted) {
    store_.Remove(key);
    for (auto& h : handlers_) {
      if (h.on_delete) h.on_delete(obj);
    }
    return;
  }
  // The stored state, not the event type, picks the handler: a relist sends kAdded for known
  // objects, and they arrive as updates. The store changes first, so handlers reading it see the
  // new object.
  ObjectPtr old = store_.Upsert(key, obj);
  for (auto& h : handlers_) {
    if (old) {
      if (h.on_update) h.on_update(old, obj);
    } else if (h.on_add) {
      h.on_add(obj, initial);
    }
  }
}

Result<std::string> Informer::ListPages(std::stop_token stop, std::set<std::string>* seen) {
  ListOptions lo;
  lo.label_selector = opt_.label_selector;
  lo.limit = opt_.page_size;
  lo.metadata_only = opt_.shape.FromMetadata();
  // No resourceVersion: the latest state, in pages. A list at resourceVersion "0" may be answered
  // from the API server's watch cache, which ignores the limit and sends every object at once.
  bool initial = !synced_.load();
  for (;;) {
    auto page = client_->List(opt_.gvk, opt_.namespace_name, lo);
    if (!page) return Fail(page.error());
    for (auto& item : page->items) {
      if (seen != nullptr) seen->insert(ObjectKey(item));
      Apply(WatchEventType::kAdded, std::move(item), initial);
    }
    if (page->continue_token.empty() || stop.stop_requested()) return page->resource_version;
    lo.continue_token = std::move(page->continue_token);
  }
}

Result<void> Informer::ListAll(std::stop_token stop) {
  // The keys listed. Only objects already held can have gone: the first list of an empty store need
  // not remember what it saw (a set as big as the store, freed among the entries kept).
  std::optional<std::set<std::string>> seen;
  std::string list_rv;
  // A continue token lives as long as the server keeps its list's revision; once it expired the list
  // starts over at the latest revision. Objects already applied are applied again (as updates).
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    seen.reset();
    if (store_.Size() > 0) seen.emplace();
    auto rv = ListPages(stop, seen ? &*seen : nullptr);
    if (rv) {
      list_rv = std::move(*rv);
      break;
    }
    if (!IsGone(rv.error()) || attempt == kAttempts || stop.stop_requested()) {
      return Fail(rv.error().Wrap("failed to list " + opt_.gvk.kind));
    }
    opt_.logger.V(1).Info("list expired before its last page, listing again", {{"kind", opt_.gvk.kind}});
  }
  // Stopped half way: the objects not seen yet are not gone.
  if (stop.stop_requested()) return {};
  // Objects gone while we were not watching.
  if (seen) {
    for (const auto& key : store_.Keys()) {
      if (seen->count(key) != 0) continue;
      std::lock_guard<std::mutex> l(dispatch_mu_);
      ObjectPtr old = store_.Remove(key);
      if (!old) continue;
      for (auto& h : handlers_) {
        if (h.on_delete) h.on_delete(old);
      }
    }
  }
  seen.reset();
  {
    std::lock_guard<std::mutex> l(rv_mu_);
    last_rv_ = list_rv;
  }
  list_count_++;
  {
    std::lock_guard<std::mutex> l(sync_mu_);
    synced_ = true;
  }
  sync_cv_.notify_all();
  // The pages decoded on the way are freed now; give their memory back.
  ReleaseFreeMemory();
  return {};
}

Result<Informer::WatchEnd> Informer::WatchOnce(std::stop_token stop, bool* got_events) {
  WatchOptions wo;
  wo.resource_version = LastSyncResourceVersion();
  wo.label_selector = opt_.label_selector;
  wo.allow_watch_bookmarks = true;
  wo.metadata_only = opt_.shape.FromMetadata();
  // A whole number of seconds in [min, 2*min).
  const int min = opt_.min_watch_timeout_seconds;
  // With min 300, a draw of 0.5 gives 450 seconds; the cap keeps the top at 599 even for a draw of
  // 1.0.
  wo.timeout_seconds = std::min(2 * min - 1, min + static_cast<int>(random_() * min));
  bool gone = false;
  std::optional<Error> event_error;
  auto r = client_->Watch(
      opt_.gvk, opt_.namespace_name, wo,
      [&](WatchEvent& ev) {
        if (ev.type == WatchEventType::kError) {
          ApiStatus st = kube::ErrorEventStatus(ev.object);
          if (st.code == 410 || st.reason == "Expired" || st.reason == "Gone") {
            gone = true;
          } else {
            event_error = Error::FromStatus(st).Wrap("watch error event");
          }
          return false;
        }
        *got_events = true;
        // Read before the object is moved, but stored only after Apply, so a resumed watch does
        // not skip an event that was not applied. A bookmark only advances the version.
        std::string rv = ResourceVersionOf(ev.object);
        if (ev.type != WatchEventType::kBookmark) Apply(ev.type, std::move(ev.object), false);
        if (!rv.empty()) {
          std::lock_guard<std::mutex> l(rv_mu_);
          last_rv_ = rv;
        }
        return true;
      },
      stop);
  // Checked first, because stopping may also make the request itself report a failure.
  if (stop.stop_requested()) return WatchEnd::kStopped;
  if (gone) return WatchEnd::kGone;
  if (event_error) return Fail(*event_error);
  if (!r) {
    if (IsGone(r.error())) return WatchEnd::kGone;
    return Fail(r.error());
  }
  return WatchEnd::kClosed;
}

void Informer::Run(std::stop_token stop) {
  auto log = opt_.logger.WithValues({{"kind", opt_.gvk.kind}});
  while (!stop.stop_requested()) {
    if (auto r = ListAll(stop); !r) {
      log.Error(r.error(), "failed to list");
      // A false return means stop was requested during the wait.
      if (!SleepFor(*opt_.clock, stop, NextBackoff())) return;
      continue;
    }
    if (stop.stop_requested()) return;
    // Watch until the history is gone; reconnect after failures from the last resourceVersion.
    for (;;) {
      auto started = opt_.clock->Now();
      bool got_events = false;
      auto end = WatchOnce(stop, &got_events);
      if (stop.stop_requested()) return;
      // Goes straight to a new list without back-off.
      if (end && *end == WatchEnd::kGone) {
        log.V(1).Info("watch history expired, relisting");
        break;
      }
      if (end && *end == WatchEnd::kClosed) {
        // A close after events, bookmarks included, or after at least a second is normal and
        // reconnects at once. One after 0.3 seconds with nothing received backs off, which
        // prevents a tight reconnect loop.
        if (got_events || opt_.clock->Now() - started >= std::chrono::seconds(1)) continue;
        log.Error(Error::New("very short watch: " + opt_.gvk.kind +
                             ": Unexpected watch close - watch lasted less than a second and no items received"),
                  "watch failed");
      } else if (!end) {
        log.Error(end.error(), "watch failed");
      }
      if (!SleepFor(*opt_.clock, stop, NextBackoff())) return;
    }
  }
}

}  // namespace kl::runtime
