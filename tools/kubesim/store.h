// The simulated server's object store: one global resource-version counter, server-set metadata,
// finalizers and deletion propagation, namespace termination, CRD establishment, watch history and
// live watchers. Thread-safe; every method takes the store's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kubesim/api_error.h"
#include "kubesim/resource_type.h"
#include "kubesim/selector.h"

namespace kl::kubesim {

using ObjectPtr = std::shared_ptr<const json>;

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  ObjectPtr object;
};

// One open watch. The store appends matching events; the serving thread takes them with Next.
class Watcher {
 public:
  // Waits up to `timeout` for an event. False when none arrived or the watcher was closed.
  bool Next(std::chrono::milliseconds timeout, WatchEvent* out);
  void Close();
  [[nodiscard]] bool closed() const;

 private:
  friend class Store;
  std::string key_;
  std::string ns_;
  LabelSelector labels_;
  FieldSelector fields_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchEvent> queue_;
  bool closed_ = false;
  void Push(WatchEvent e);
};

struct ListResult {
  std::vector<ObjectPtr> items;
  std::int64_t resource_version = 0;
  std::string continue_token;
  std::int64_t remaining = -1;  // -1 = not reported
};

struct DeleteOptions {
  std::string propagation_policy;  // Background (default), Foreground, Orphan
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  bool dry_run = false;
};

struct StoreOptions {
  // Delay before a new CRD becomes established; negative = never.
  std::chrono::milliseconds crd_establish_delay{0};
  std::size_t history_limit = 100000;  // watch events kept for resourceVersion resumption
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Types ----
  // A served resource at a served version (custom ones only once their CRD is established).
  std::optional<ResourceType> FindResource(const std::string& group, const std::string& version,
                                           const std::string& resource) const;
  std::optional<ResourceType> FindKind(const std::string& api_version, const std::string& kind) const;
  // Everything discovery should show: built-ins and established CRDs, one entry per served version.
  std::vector<ResourceType> ServedTypes() const;

  // ---- Typed operations, as the HTTP layer calls them ----
  Outcome<json> Create(const ResourceType& type, const std::string& ns, json object, bool dry_run = false);
  Outcome<json> Get(const ResourceType& type, const std::string& ns, const std::string& name) const;
  Outcome<ListResult> List(const ResourceType& type, const std::string& ns, const LabelSelector& labels,
                           const FieldSelector& fields, std::int64_t limit = 0, const std::string& continue_token = "") const;
  // Replaces the object (or only its status when `status` is true). An empty metadata.resourceVersion
  // means unconditional, where the type allows it.
  Outcome<json> Update(const ResourceType& type, const std::string& ns, const std::string& name, json object,
                       bool status, bool dry_run = false);
  // The deleted object, the object now carrying deletionTimestamp, or a Success Status.
  Outcome<json> Delete(const ResourceType& type, const std::string& ns, const std::string& name,
                       const DeleteOptions& options);
  // Opens a watch. `from` = nullopt or 0: initial ADDED events for the current state; otherwise the
  // changes after that revision (an ERROR event with 410 Expired when compacted).
  std::shared_ptr<Watcher> Watch(const ResourceType& type, const std::string& ns, const LabelSelector& labels,
                                 const FieldSelector& fields, std::optional<std::int64_t> from);
  void Unwatch(const std::shared_ptr<Watcher>& watcher);
  // Closes every open watcher (their streams end).
  void DropWatches();
  std::size_t WatcherCount() const;

  // ---- Convenience for tests, driven by the object's apiVersion/kind ----
  Outcome<json> Create(const json& object);
  Outcome<json> Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                    const std::string& name) const;
  std::vector<json> List(const std::string& api_version, const std::string& kind, const std::string& ns = "") const;
  Outcome<json> Update(const json& object);
  Outcome<json> UpdateStatus(const json& object);
  Outcome<json> Delete(const std::string& api_version, const std::string& kind, const std::string& ns,
                       const std::string& name, const DeleteOptions& options = {});

  std::int64_t CurrentRevision() const;
  // The revision of the last write to any of these types (keys as ResourceType::Key); a reset counts
  // as a write to every type. Lets caches of a few kinds (RBAC) ignore writes to the others.
  std::int64_t TypesRevision(const std::vector<std::string>& keys) const;
  std::size_t ObjectCount() const;
  // Forgets the watch history so that older resourceVersions get 410 Expired.
  void Compact();
  // Drops every object and restores the initial namespaces (a restart without persistence).
  void Reset();
  // Labels of a namespace (null when missing), for webhook namespaceSelectors.
  json NamespaceLabels(const std::string& ns) const;
  // Every stored object of a kind, for the admission layer.
  std::vector<json> AllOf(const std::string& group, const std::string& resource) const;
  void SetCrdEstablishDelay(std::chrono::milliseconds delay);

 private:
  struct HistoryEntry {
    std::int64_t rv;
    std::string key;
    std::string type;
    ObjectPtr old_object;
    ObjectPtr new_object;
  };
  struct Ref {
    std::string key;  // type key
    std::string ns;
    std::string name;
    bool operator<(const Ref& o) const { return std::tie(key, ns, name) < std::tie(o.key, o.ns, o.name); }
  };

  StoreOptions options_;
  mutable std::mutex mu_;
  std::int64_t revision_ = 0;
  std::int64_t compacted_ = 0;
  std::map<std::string, std::int64_t> type_revisions_;
  std::int64_t reset_revision_ = 0;
  // type key → "ns/name" → object
  std::map<std::string, std::map<std::string, ObjectPtr>> objects_;
  std::map<std::string, ResourceType> types_by_key_;  // built-ins and CRD-defined types (all)
  std::map<std::string, Ref> by_uid_;
  std::map<std::string, std::set<Ref>> dependents_;  // owner uid → dependents
  std::deque<HistoryEntry> history_;
  std::vector<std::shared_ptr<Watcher>> watchers_;

  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> establish_queue_;  // CRD names
  bool stopping_ = false;
  std::thread timer_thread_;

  void Seed();
  void TimerLoop();
  std::optional<ResourceType> TypeForKey(const std::string& key) const;
  ObjectPtr Find(const std::string& key, const std::string& ns, const std::string& name) const;
  // Writes (object != null) or removes (object == null) and records the event.
  void Commit(const ResourceType& type, const std::string& ns, const std::string& name, ObjectPtr old_object,
              json* object, const std::string& event_type);
  void Emit(const HistoryEntry& entry);
  void Index(const ObjectPtr& old_object, const ObjectPtr& new_object, const Ref& ref);
  Outcome<json> CreateLocked(const ResourceType& type, const std::string& ns, json object, bool dry_run);
  Outcome<json> UpdateLocked(const ResourceType& type, const std::string& ns, const std::string& name, json object,
                             bool status, bool dry_run);
  Outcome<json> DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                             const DeleteOptions& options);
  // Removes an object now and runs everything that waits for removals.
  void RemoveLocked(const ResourceType& type, const std::string& ns, const std::string& name);
  void AfterRemoval(const ResourceType& type, const std::string& ns, const json& removed);
  void DropFinalizer(const Ref& ref, const std::string& finalizer);
  void CheckForeground(const std::string& owner_uid);
  void CheckNamespace(const std::string& ns);
  void CheckCrdCleanup(const std::string& crd_name);
  void EstablishCrd(const std::string& name);
  void RegisterCrdType(const json& crd);
};

}  // namespace kl::kubesim
