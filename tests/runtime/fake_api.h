// An in-memory API server for runtime tests: objects per kind with increasing resourceVersions, an
// event history that watches replay from a resourceVersion, and knobs for the faults an informer
// must survive (dropped connections, expired history, failing calls).
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/api_client.h"
#include "runtime/object.h"

namespace kl::runtime::testing {

// Safe to share between the test and informer threads because one mutex guards all state. API
// calls follow one order: record the call, spend a scripted failure if there is one, then act. A
// failed call is thus visible in Calls() but changes no object.
class FakeApi : public ApiClient {
 public:
  struct Call {
    std::string verb;  // get, list, create, update, patch, update-status, patch-status, delete, watch
    std::string kind;
    // For list and watch this is just the namespace, empty when all namespaces are asked for.
    std::string key;
    // The revision asked for by a list or watch, or the one carried by an updated object; empty
    // for the other verbs.
    std::string resource_version;
    // A watch fills in metadataOnly alone, a patch stores the patch document itself, and get and
    // delete leave this null.
    Json body;  // the object written; for list and watch {"limit","continue","metadataOnly"}
  };

  Result<Json> Get(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"get", gvk.kind, ObjectKey(ns, name), "", nullptr});
    if (auto e = TakeFailure("get")) return Fail(*e);
    auto& objs = objects_[gvk.kind];
    auto it = objs.find(ObjectKey(ns, name));
    if (it == objs.end()) return Fail(NotFound(gvk, name));
    return it->second;
  }

  // Pages of `limit` objects; a continue token is "<revision of the first page>|<last key>" and
  // expires when that revision is compacted. Metadata-only lists answer PartialObjectMetadata items.
  Result<ObjectList> List(const GroupVersionKind& gvk, const std::string& ns, const ListOptions& o) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"list",
            gvk.kind,
            ns,
            o.resource_version,
            {{"limit", o.limit}, {"continue", o.continue_token}, {"metadataOnly", o.metadata_only}}});
    if (auto e = TakeFailure("list")) return Fail(*e);
    // Empty and "0" accept whatever is current. Otherwise only revisions below the compaction
    // point are refused: after compaction at 105, a list from 104 gets 410 and one from 105 is
    // served. The revision does not select old state; the objects returned are the current ones.
    if (!o.resource_version.empty() && o.resource_version != "0" && std::stoll(o.resource_version) < compacted_) {
      return Fail(Error::FromStatus({410, "Expired", "too old resource version"}));
    }
    ObjectList out;
    out.resource_version = std::to_string(rv_);
    std::string after;
    if (!o.continue_token.empty() && delete_before_continue_) {
      // The change the list in progress cannot show, then the history goes with its revision.
      DeleteLocked(gvk, *delete_before_continue_);
      delete_before_continue_.reset();
      compacted_ = rv_;
      history_.clear();
    }
    if (!o.continue_token.empty()) {
      auto bar = o.continue_token.find('|');
      // Later pages report the revision of the first page, so a watch started from the finished
      // list also replays changes made between pages.
      out.resource_version = o.continue_token.substr(0, bar);
      after = o.continue_token.substr(bar + 1);
      if (std::stoll(out.resource_version) < compacted_) {
        return Fail(Error::FromStatus({410, "Expired", "The provided continue parameter is too old"}));
      }
    }
    auto& objs = objects_[gvk.kind];
    // Starts strictly after the last key sent, which works even if that object has since been
    // deleted. Pages read the live map, so an object added behind this position is not seen by the
    // list in progress.
    for (auto it = after.empty() ? objs.begin() : objs.upper_bound(after); it != objs.end(); ++it) {
      if (!ns.empty() && NamespaceOf(it->second) != ns) continue;
      // Checked before adding and after the namespace filter, so a token is given only if another
      // matching object exists. With a limit of 2 and objects a, b and c in ns, the first page
      // holds a and b and its token ends in "|ns/b"; with just a and b there is no token.
      if (o.limit > 0 && static_cast<std::int64_t>(out.items.size()) == o.limit) {
        out.continue_token = out.resource_version + "|" + ObjectKey(out.items.back());
        break;
      }
      out.items.push_back(o.metadata_only ? Partial(it->second) : it->second);
    }
    return out;
  }

  Result<Json> Create(const GroupVersionKind& gvk, const Json& obj) override {
    std::lock_guard<std::mutex> l(mu_);
    // The object is recorded as sent, before the store gives it a revision and overwrites its type
    // fields.
    Record({"create", gvk.kind, ObjectKey(obj), "", obj});
    if (auto e = TakeFailure("create")) return Fail(*e);
    auto& objs = objects_[gvk.kind];
    if (objs.count(ObjectKey(obj)) != 0) {
      return Fail(Error::FromStatus({409, "AlreadyExists", gvk.kind + " \"" + NameOf(obj) + "\" already exists"}));
    }
    return StoreLocked(gvk, obj, WatchEventType::kAdded);
  }

  Result<Json> Update(const GroupVersionKind& gvk, const Json& obj) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"update", gvk.kind, ObjectKey(obj), ResourceVersionOf(obj), obj});
    if (auto e = TakeFailure("update")) return Fail(*e);
    // Needed only for its checks; the object sent then replaces the stored one whole, status
    // included.
    auto stored = WritableLocked(gvk, obj);
    if (!stored) return Fail(stored.error());
    return StoreLocked(gvk, obj, WatchEventType::kModified);
  }

  Result<Json> Patch(const GroupVersionKind& gvk, const std::string& ns, const std::string& name, PatchType,
                     const Json& patch) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"patch", gvk.kind, ObjectKey(ns, name), "", patch});
    if (auto e = TakeFailure("patch")) return Fail(*e);
    // The patch type is ignored: each patch is applied as a JSON merge patch.
    auto merged = PatchedLocked(gvk, ns, name, patch);
    if (!merged) return Fail(merged.error());
    return StoreLocked(gvk, *merged, WatchEventType::kModified);
  }

  // The status subresource: only the object's status is taken.
  Result<Json> UpdateStatus(const GroupVersionKind& gvk, const Json& obj) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"update-status", gvk.kind, ObjectKey(obj), ResourceVersionOf(obj), obj});
    if (auto e = TakeFailure("update-status")) return Fail(*e);
    auto stored = WritableLocked(gvk, obj);
    if (!stored) return Fail(stored.error());
    return StoreLocked(gvk, WithStatusOf(**stored, obj), WatchEventType::kModified);
  }

  Result<Json> PatchStatus(const GroupVersionKind& gvk, const std::string& ns, const std::string& name, PatchType,
                           const Json& patch) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"patch-status", gvk.kind, ObjectKey(ns, name), "", patch});
    if (auto e = TakeFailure("patch-status")) return Fail(*e);
    auto merged = PatchedLocked(gvk, ns, name, patch);
    if (!merged) return Fail(merged.error());
    // The patch is merged into the whole object first, then everything but the status is thrown
    // away. The lookup cannot fail, since PatchedLocked found the same key under this lock.
    return StoreLocked(gvk, WithStatusOf(objects_[gvk.kind].at(ObjectKey(ns, name)), *merged),
                       WatchEventType::kModified);
  }

  Result<void> Delete(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    Record({"delete", gvk.kind, ObjectKey(ns, name), "", nullptr});
    if (!DeleteLocked(gvk, ObjectKey(ns, name))) return Fail(NotFound(gvk, name));
    return {};
  }

  // Blocks until the stop, a fault or a callback that returns false. A dropped connection is
  // returned as a failure; expiry is delivered as an ERROR event and the call itself succeeds.
  Result<void> Watch(const GroupVersionKind& gvk, const std::string& ns, const WatchOptions& o,
                     const std::function<bool(WatchEvent&)>& on_event, std::stop_token stop) override {
    std::unique_lock<std::mutex> l(mu_);
    Record({"watch", gvk.kind, ns, o.resource_version, {{"metadataOnly", o.metadata_only}}});
    if (auto e = TakeFailure("watch")) return Fail(*e);
    // Without a revision the watch sees only changes made from now on; with one it first replays
    // the history after it.
    std::int64_t from = o.resource_version.empty() ? rv_ : std::stoll(o.resource_version);
    // Comparing counters instead of testing a flag ends just the watches that were open at the
    // time of the fault. A watch opened later starts with the new value, so nothing has to be
    // reset.
    int generation = drop_generation_;
    int expire_generation = expire_generation_;
    active_watches_++;
    cv_.notify_all();
    // Counts the watch out on each return path. It is destroyed before the lock `l`, declared
    // earlier, so the mutex is still held here; that is why the paths below lock again before they
    // return.
    struct Leave {
      FakeApi* api;
      ~Leave() {
        api->active_watches_--;
        api->cv_.notify_all();
      }
    } leave{this};
    if (from < compacted_) {
      WatchEvent ev{WatchEventType::kError,
                    {{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "too old"}}};
      // Released during the callback, because the mutex isn't recursive and the callback may call
      // this API again.
      l.unlock();
      on_event(ev);
      l.lock();
      return {};
    }
    for (;;) {
      // False only if a stop was requested and the condition does not hold. Events already waiting
      // are still delivered after a stop, until the callback returns false or none are left.
      bool woke = cv_.wait(l, stop, [&] {
        return drop_generation_ != generation || expire_generation_ != expire_generation ||
               (!paused_ && HasEventAfter(gvk.kind, from));
      });
      if (!woke) return {};
      // Comes before any waiting event. Undelivered events stay in the history, so a watch from
      // the last seen revision gets them.
      if (drop_generation_ != generation) return Fail(Error::New("connection reset by peer"));
      if (expire_generation_ != expire_generation) {
        WatchEvent ev{WatchEventType::kError, expire_status_};
        l.unlock();
        on_event(ev);
        l.lock();
        return {};
      }
      for (const auto& h : history_) {
        if (h.kind != gvk.kind || h.rv <= from) continue;
        if (!ns.empty() && NamespaceOf(h.obj) != ns) {
          // Skipped events must move the position too: HasEventAfter looks at the kind only, so it
          // would stay true and this loop would spin without ever sleeping.
          from = h.rv;
          continue;
        }
        // A copy, because other threads may grow or clear the history while the lock is released.
        WatchEvent ev{h.type, o.metadata_only ? Partial(h.obj) : h.obj};
        from = h.rv;
        l.unlock();
        bool go_on = on_event(ev);
        l.lock();
        if (!go_on) return {};
        break;  // history may have changed while unlocked; rescan
      }
    }
  }

  // Faults and inspection.
  void FailNext(const std::string& verb, Error e) {
    std::lock_guard<std::mutex> l(mu_);
    // Each entry is spent on one later call of that verb, whatever its kind, so adding 1000 fails
    // the next 1000 such calls.
    failures_.emplace(verb, std::move(e));
  }
  // Ends every open watch with a connection error.
  void DropWatches() {
    std::lock_guard<std::mutex> l(mu_);
    drop_generation_++;
    cv_.notify_all();
  }
  // Open watches stop delivering events until resumed.
  void PauseWatches(bool paused) {
    std::lock_guard<std::mutex> l(mu_);
    // Only event delivery is held back; dropping or expiring still ends a paused watch.
    paused_ = paused;
    cv_.notify_all();
  }
  // Ends open watches with an ERROR event carrying `status` (410 Expired by default).
  void ExpireWatches(Json status = {{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "too old"}}) {
    std::lock_guard<std::mutex> l(mu_);
    expire_status_ = std::move(status);
    expire_generation_++;
    cv_.notify_all();
  }
  // Forgets history up to now: watches and lists from older resourceVersions get 410.
  void Compact() {
    std::lock_guard<std::mutex> l(mu_);
    // The current revision itself stays usable, since the comparisons refuse only smaller ones.
    compacted_ = rv_;
    history_.clear();
  }
  // Before the next list request that carries a continue token: deletes the object `key` and
  // compacts the history, so that the token has expired.
  void DeleteAndCompactBeforeNextContinue(std::string key) {
    std::lock_guard<std::mutex> l(mu_);
    // Used once, by the next continued list of whatever kind, which looks the key up among its own
    // objects.
    delete_before_continue_ = std::move(key);
  }
  // Makes a stored change without going through Create (seeding).
  Json Put(const GroupVersionKind& gvk, Json obj) {
    std::lock_guard<std::mutex> l(mu_);
    // Decides whether watchers see an addition or a modification. Unlike Create and Update, this
    // path is not recorded, takes no scripted failure and checks no revision.
    bool exists = objects_[gvk.kind].count(ObjectKey(obj)) != 0;
    return StoreLocked(gvk, std::move(obj), exists ? WatchEventType::kModified : WatchEventType::kAdded);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& verb, const std::string& kind) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.verb == verb && c.kind == kind) out.push_back(c);
    }
    return out;
  }
  bool WaitForWatches(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // Counts watches open at this moment, not those ever opened; false means the timeout passed
    // first.
    return cv_.wait_for(l, timeout, [&] { return active_watches_ >= n; });
  }
  std::int64_t CurrentResourceVersion() const {
    std::lock_guard<std::mutex> l(mu_);
    return rv_;
  }
  // Returns a copy keyed like ObjectKey, so callers may delete objects while looping over it. An
  // unknown kind gives an empty map.
  std::map<std::string, Json> Objects(const std::string& kind) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(kind);
    return it == objects_.end() ? std::map<std::string, Json>{} : it->second;
  }

 private:
  // One change with the object as it was at that revision, so a replay shows each intermediate
  // state and not just the latest.
  struct Hist {
    std::int64_t rv;
    std::string kind;
    WatchEventType type;
    Json obj;
  };
  static Json Partial(const Json& obj) {
    return {{"apiVersion", "meta.k8s.io/v1"}, {"kind", "PartialObjectMetadata"}, {"metadata", obj.at("metadata")}};
  }
  static Error NotFound(const GroupVersionKind& gvk, const std::string& name) {
    return Error::FromStatus({404, "NotFound", gvk.kind + " \"" + name + "\" not found"});
  }
  void Record(Call c) { calls_.push_back(std::move(c)); }
  // The stored object that `obj` replaces: not found, or a conflict when `obj` names another
  // resourceVersion.
  Result<const Json*> WritableLocked(const GroupVersionKind& gvk, const Json& obj) {
    auto& objs = objects_[gvk.kind];
    auto it = objs.find(ObjectKey(obj));
    if (it == objs.end()) return Fail(NotFound(gvk, NameOf(obj)));
    std::string want = ResourceVersionOf(obj);
    // An object without a resourceVersion is written unconditionally. One that was read at 101
    // conflicts once the stored copy has moved to 102.
    if (!want.empty() && want != ResourceVersionOf(it->second)) {
      return Fail(Error::FromStatus({409, "Conflict", "the object has been modified"}));
    }
    // Points into the map, so it is valid only while mu_ is held and the entry stays in place.
    return &it->second;
  }
  // The stored object with a merge patch applied.
  Result<Json> PatchedLocked(const GroupVersionKind& gvk, const std::string& ns, const std::string& name,
                             const Json& patch) {
    auto& objs = objects_[gvk.kind];
    auto it = objs.find(ObjectKey(ns, name));
    if (it == objs.end()) return Fail(NotFound(gvk, name));
    // Merged into a copy, so the stored object and its revision change only when StoreLocked runs.
    // A null in the patch removes the field.
    Json merged = it->second;
    merged.merge_patch(patch);
    return merged;
  }
  // `stored` with the status of `source` (none if it has none): what a status write keeps.
  static Json WithStatusOf(const Json& stored, const Json& source) {
    Json next = stored;
    if (source.contains("status")) {
      next["status"] = source["status"];
    } else {
      // A source without a status clears the stored one instead of leaving it as it was.
      next.erase("status");
    }
    return next;
  }
  std::optional<Error> TakeFailure(const std::string& verb) {
    auto it = failures_.find(verb);
    if (it == failures_.end()) return std::nullopt;
    // Copied out first, because erasing the entry invalidates the iterator.
    Error e = it->second;
    failures_.erase(it);
    return e;
  }
  bool HasEventAfter(const std::string& kind, std::int64_t from) const {
    for (const auto& h : history_) {
      if (h.kind == kind && h.rv > from) return true;
    }
    return false;
  }
  bool DeleteLocked(const GroupVersionKind& gvk, const std::string& key) {
    auto& objs = objects_[gvk.kind];
    auto it = objs.find(key);
    if (it == objs.end()) return false;
    Json obj = it->second;
    objs.erase(it);
    // A deletion takes a revision of its own: an object stored at 101 is reported as deleted at
    // 102, so a watch from 101 still sees it.
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    history_.push_back({rv_, gvk.kind, WatchEventType::kDeleted, obj});
    cv_.notify_all();
    return true;
  }
  Json StoreLocked(const GroupVersionKind& gvk, Json obj, WatchEventType type) {
    // Type and revision come from the server side whatever the caller sent. The map and the
    // history get the same copy, and the notify wakes the watches to look for it.
    obj["apiVersion"] = gvk.ApiVersion();
    obj["kind"] = gvk.kind;
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    objects_[gvk.kind][ObjectKey(obj)] = obj;
    history_.push_back({rv_, gvk.kind, type, obj});
    cv_.notify_all();
    return obj;
  }

  mutable std::mutex mu_;
  // The `_any` variant is needed because it can wait with a stop token.
  std::condition_variable_any cv_;
  // By kind, then by object key. Group and version are not part of the key, so equal kinds from
  // two groups would share objects.
  std::map<std::string, std::map<std::string, Json>> objects_;
  std::vector<Hist> history_;
  // One counter for all kinds, raised before each use: the first stored change gets 101.
  std::int64_t rv_ = 100;
  std::int64_t compacted_ = 0;
  int drop_generation_ = 0;
  int expire_generation_ = 0;
  Json expire_status_;
  bool paused_ = false;
  int active_watches_ = 0;
  std::multimap<std::string, Error> failures_;
  std::optional<std::string> delete_before_continue_;
  std::vector<Call> calls_;
};

}  // namespace kl::runtime::testing
