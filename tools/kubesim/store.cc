/*
 * Keeps the server's objects in memory under one lock and one revision counter, and passes changes
 * on to watchers. A change ends in Commit, which stamps it with the next revision, updates the
 * bucket and the indexes, adds it to the history and calls Emit. Watch replays current objects or
 * history and registers the watcher under the same lock, so nothing is lost in between. A timer
 * thread establishes CRDs when they fall due. The overloads at the end resolve apiVersion and
 * kind, then call the typed methods.
 */
#include "kubesim/store.h"

#include <random>

#include "kubesim/object_meta.h"
#include "kubesim/rbac.h"

namespace kl::kubesim {

// ---- Watcher ----

bool Watcher::Next(std::chrono::milliseconds timeout, WatchEvent* out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // Looks at the queue and not at closed_, so events queued before Close are still handed out.
  // False means a timeout or a closed, drained watcher; closed() tells which.
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Notified after the lock is released, so a woken reader does not run straight into a held
  // mutex.
  cv_.notify_all();
}

bool Watcher::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Watcher::Push(WatchEvent e) {
  {
    std::lock_guard lock(mu_);
    // Events after Close are dropped, so an ERROR pushed just before closing stays the last one.
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
}

// ---- Store ----

Store::Store(StoreOptions options) : options_(options) {
  // The types come first because Seed looks them up, and the thread starts last so that it finds
  // the members filled. Seed needs no lock here, as no other thread exists yet.
  for (const auto& t : BuiltinTypes()) types_by_key_[t.Key()] = t;
  Seed();
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Store::~Store() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the timer thread cannot miss it between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_thread_.join();
  // Closing the watchers wakes readers still blocked in Next.
  DropWatches();
}

// Outside the constructor the caller must hold mu_, as Reset does. The results of the creations
// are ignored.
void Store::Seed() {
  const ResourceType* ns_type = nullptr;
  for (const auto& t : BuiltinTypes()) {
    if (t.resource == "namespaces") ns_type = &t;
  }
  for (const char* name : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    (void)CreateLocked(*ns_type, "", json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}},
                       false);
  }
  for (const auto& object : BootstrapPolicy()) {
    if (auto t = TypeForKey("rbac.authorization.k8s.io/" + std::string(object["kind"] == "ClusterRole" ? "clusterroles" : "clusterrolebindings"))) {
      (void)CreateLocked(*t, "", object, false);
    }
  }
}

// Entries already in the queue keep their due times.
void Store::SetCrdEstablishDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  options_.crd_establish_delay = delay;
}

// Runs on the timer thread and holds mu_ except while waiting, so EstablishCrd is called with the
// lock held. With an empty queue it sleeps until notified, otherwise until the earliest entry is
// due.
void Store::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (establish_queue_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto next = establish_queue_.begin();
    if (timer_cv_.wait_until(lock, next->first) == std::cv_status::timeout || std::chrono::steady_clock::now() >= next->first) {
      auto it = establish_queue_.begin();
      if (it == establish_queue_.end() || std::chrono::steady_clock::now() < it->first) continue;
      // Copied because the erase destroys the entry.
      std::string name = it->second;
      establish_queue_.erase(it);
      EstablishCrd(name);
    }
  }
}

// Takes no lock, so the caller must hold mu_. Unlike FindResource it does not ask whether a CRD is
// established.
std::optional<ResourceType> Store::TypeForKey(const std::string& key) const {
  auto it = types_by_key_.find(key);
  if (it == types_by_key_.end()) return std::nullopt;
  return it->second;
}

std::optional<ResourceType> Store::FindResource(const std::string& group, const std::string& version,
                                                const std::string& resource) const {
  std::lock_guard lock(mu_);
  auto it = types_by_key_.find(group + "/" + resource);
  if (it == types_by_key_.end()) return std::nullopt;
  // A copy, so that setting the addressed version below leaves the registered type alone.
  ResourceType t = it->second;
  if (std::find(t.versions.begin(), t.versions.end(), version) == t.versions.end()) return std::nullopt;
  if (t.custom) {
    // A CRD is named plural.group, so widgets in example.com is looked up as
    // "widgets.example.com". Until that object is stored and established, its type is treated as
    // unknown.
    auto crd = Find("apiextensions.k8s.io/customresourcedefinitions", "", resource + "." + group);
    if (!crd || !HasCondition(*crd, "Established")) return std::nullopt;
  }
  t.version = version;
  return t;
}

std::optional<ResourceType> Store::FindKind(const std::string& api_version, const std::string& kind) const {
  auto [group, version] = SplitApiVersion(api_version);
  std::string resource;
  {
    // The lock covers only the search, since FindResource takes it again. The version is not
    // compared here; FindResource checks it.
    std::lock_guard lock(mu_);
    for (const auto& [key, t] : types_by_key_) {
      if (t.group == group && t.kind == kind) resource = t.resource;
    }
  }
  if (resource.empty()) return std::nullopt;
  return FindResource(group, version, resource);
}

std::vector<ResourceType> Store::ServedTypes() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceType> out;
  for (const auto& [key, t] : types_by_key_) {
    if (t.custom) {
      auto crd = Find("apiextensions.k8s.io/customresourcedefinitions", "", t.resource + "." + t.group);
      if (!crd || !HasCondition(*crd, "Established")) continue;
    }
    // One entry per served version: a type served as v1 and v1beta1 appears twice.
    for (const auto& v : t.versions) {
      ResourceType copy = t;
      copy.version = v;
      out.push_back(copy);
    }
  }
  return out;
}

// The caller must hold mu_. Objects are keyed by namespace and name, as in "default/web";
// cluster-scoped ones have an empty namespace, as in "/kube-system". Returns null when nothing is
// found.
ObjectPtr Store::Find(const std::string& key, const std::string& ns, const std::string& name) const {
  auto t = objects_.find(key);
  if (t == objects_.end()) return nullptr;
  auto o = t->second.find(ns + "/" + name);
  return o == t->second.end() ? nullptr : o->second;
}

// Keeps two indexes: uid to object, and owner uid to the objects that name it as owner. The old
// entries go before the new ones are added, so an update that drops an owner leaves no stale
// reference. A creation has no old object and a deletion no new one.
void Store::Index(const ObjectPtr& old_object, const ObjectPtr& new_object, const Ref& ref) {
  if (old_object) {
    by_uid_.erase(Uid(*old_object));
    for (const auto& owner : (*old_object)["metadata"].value("ownerReferences", json::array())) {
      auto it = dependents_.find(owner.value("uid", ""));
      if (it == dependents_.end()) continue;
      it->second.erase(ref);
      // Empty sets are removed so that owners without dependents do not pile up.
      if (it->second.empty()) dependents_.erase(it);
    }
  }
  if (new_object) {
    by_uid_[Uid(*new_object)] = ref;
    for (const auto& owner : (*new_object)["metadata"].value("ownerReferences", json::array())) {
      dependents_[owner.value("uid", "")].insert(ref);
    }
  }
}

// The caller must hold mu_. A null object means deletion, and old_object must then be set.
void Store::Commit(const ResourceType& type, const std::string& ns, const std::string& name, ObjectPtr old_object,
                   json* object, const std::string& event_type) {
  // Raised first, because the object, the history entry and the type's revision all carry the new
  // number. Deletions use up a revision too.
  ++revision_;
  type_revisions_[type.Key()] = revision_;
  HistoryEntry entry{revision_, type.Key(), event_type, old_object, nullptr};
  Ref ref{type.Key(), ns, name};
  auto& bucket = objects_[type.Key()];
  // The resourceVersion is written into the caller's object, so the caller sees it as well; the
  // stored copy is const and can be shared with the history and watchers.
  if (object != nullptr) {
    (*object)["metadata"]["resourceVersion"] = std::to_string(revision_);
    auto stored = std::make_shared<const json>(*object);
    bucket[ns + "/" + name] = stored;
    entry.new_object = stored;
    Index(old_object, stored, ref);
  } else {
    bucket.erase(ns + "/" + name);
    // The final state carries the revision of the deletion, so a client that resumes from it does
    // not get the deletion again.
    json last = *old_object;
    last["metadata"]["resourceVersion"] = std::to_string(revision_);
    entry.new_object = std::make_shared<const json>(std::move(last));
    Index(old_object, nullptr, ref);
  }
  history_.push_back(entry);
  while (history_.size() > options_.history_limit) {
    // The newest revision dropped. If 5 is dropped and 6 remains, a watch from 5 can go on because
    // it needs 6 onwards, but one from 4 has lost 5.
    compacted_ = history_.front().rv;
    history_.pop_front();
  }
  Emit(entry);
}

namespace {

// The labels of an object's metadata without copying them.
const json& LabelsOf(const json& metadata) {
  static const json kNone = json::object();
  auto it = metadata.find("labels");
  return it == metadata.end() ? kNone : *it;
}

struct Delivery {
  std::string type;
  ObjectPtr object;
};

// Decides what one watcher sees of a change, which may differ from what happened. For a watcher on
// app=web, relabelling an object from web to db arrives as DELETED and the way back as ADDED. A
// change that matches neither before nor after is not delivered.
std::optional<Delivery> Classify(const std::string& event_type, const ObjectPtr& old_object,
                                 const ObjectPtr& new_object, const std::string& ns, const LabelSelector& labels,
                                 const FieldSelector& fields) {
  auto matches = [&](const ObjectPtr& o) {
    if (!o) return false;
    const auto& md = (*o)["metadata"];
    if (!ns.empty() && md.value("namespace", "") != ns) return false;
    return labels.Matches(LabelsOf(md)) && fields.Matches(*o);
  };
  if (event_type == "DELETED") {
    // The old object decides the match, while the one delivered carries the deletion's revision.
    if (matches(old_object)) return Delivery{"DELETED", new_object};
    return std::nullopt;
  }
  bool was = event_type == "MODIFIED" && matches(old_object);
  bool is = matches(new_object);
  if (was && is) return Delivery{"MODIFIED", new_object};
  if (!was && is) return Delivery{"ADDED", new_object};
  if (was && !is) return Delivery{"DELETED", new_object};
  return std::nullopt;
}

}  // namespace

// The caller must hold mu_. Closed watchers are removed here in passing, which is why WatcherCount
// has to skip them.
void Store::Emit(const HistoryEntry& entry) {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    auto& w = *it;
    if (w->closed()) {
      it = watchers_.erase(it);
      continue;
    }
    if (w->key_ == entry.key) {
      if (auto d = Classify(entry.type, entry.old_object, entry.new_object, w->ns_, w->labels_, w->fields_)) {
        // Push takes the watcher's own lock while mu_ is held. Watcher methods do not take mu_, so
        // the two locks are taken in one order only.
        w->Push({d->type, d->object});
      }
    }
    ++it;
  }
}

std::shared_ptr<Watcher> Store::Watch(const ResourceType& type, const std::string& ns, const LabelSelector& labels,
                                      const FieldSelector& fields, std::optional<std::int64_t> from) {
  auto w = std::make_shared<Watcher>();
  w->key_ = type.Key();
  w->ns_ = ns;
  w->labels_ = labels;
  w->fields_ = fields;
  // Held from the replay to the registration: a change in between would be neither replayed nor
  // emitted.
  std::lock_guard lock(mu_);
  if (!from || *from == 0) {
    auto bucket = objects_.find(type.Key());
    if (bucket != objects_.end()) {
      for (const auto& [k, obj] : bucket->second) {
        // Classify serves only as a filter here; every current object is reported as ADDED.
        if (auto d = Classify("ADDED", nullptr, obj, ns, labels, fields)) w->Push({"ADDED", obj});
      }
    }
  } else if (*from < compacted_) {
    // With compacted_ at 5, a watch from 3 gets "too old resource version: 3 (6)". The watcher is
    // returned closed and unregistered, with this one event to read.
    ApiError e = Expired("too old resource version: " + std::to_string(*from) + " (" + std::to_string(compacted_ + 1) + ")");
    w->Push({"ERROR", std::make_shared<const json>(StatusBody(e))});
    w->Close();
    return w;
  } else {
    for (const auto& entry : history_) {
      // The client has already seen everything up to its starting revision.
      if (entry.rv <= *from || entry.key != w->key_) continue;
      if (auto d = Classify(entry.type, entry.old_object, entry.new_object, ns, labels, fields)) {
        w->Push({d->type, d->object});
      }
    }
  }
  watchers_.push_back(w);
  return w;
}

void Store::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  watcher->Close();
  std::lock_guard lock(mu_);
  std::erase(watchers_, watcher);
}

void Store::DropWatches() {
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed afterwards, so mu_ is not held while readers are woken.
    all.swap(watchers_);
  }
  for (auto& w : all) w->Close();
}

std::size_t Store::WatcherCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : watchers_) n += w->closed() ? 0 : 1;
  return n;
}

Outcome<json> Store::Get(const ResourceType& type, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  // For cluster-scoped types the given namespace is ignored.
  auto obj = Find(type.Key(), type.namespaced ? ns : "", name);
  if (!obj) return Err(NotFound(type.resource, type.group, name));
  return WithVersion(*obj, type);
}

Outcome<ListResult> Store::List(const ResourceType& type, const std::string& ns, const LabelSelector& labels,
                                const FieldSelector& fields, std::int64_t limit,
                                const std::string& continue_token) const {
  std::lock_guard lock(mu_);
  ListResult out;
  out.resource_version = revision_;
  auto bucket = objects_.find(type.Key());
  if (bucket == objects_.end()) return out;
  std::string start;
  if (!continue_token.empty()) {
    auto bar = continue_token.find('|');
    if (bar == std::string::npos) return Err(BadRequest("invalid continue token"));
    // A token holds the list's revision and the last key returned: "42|default/web" goes on after
    // default/web in the list taken at 42.
    start = continue_token.substr(bar + 1);
    // A token names the revision of its list's first page; once that revision is compacted the list
    // cannot go on consistently. As a real server does, the error carries a token (revision -1) that
    // goes on at the current revision.
    std::int64_t token_rv = 0;
    try {
      token_rv = std::stoll(continue_token.substr(0, bar));
    } catch (...) {
      return Err(BadRequest("invalid continue token"));
    }
    if (token_rv != -1 && token_rv < compacted_) {
      ApiError e = Expired(
          "The provided continue parameter is too old to display a consistent list result. You can start a new "
          "list without the continue parameter, or use the continue token in this response to retrieve the "
          "remainder of the results. Continuing with the provided token results in an inconsistent list - objects "
          "that were created, modified, or deleted between the time the first chunk was returned and now may show "
          "up in the list.");
      // Keeps the position but uses -1, which skips the compaction check when the client comes
      // back with it.
      e.list_continue = "-1|" + start;
      return Err(std::move(e));
    }
    // Later pages belong to the list of the first one: its revision is theirs.
    if (token_rv != -1) out.resource_version = token_rv;
  }
  // Starts strictly after the key, so paging works even if that object has been deleted since.
  auto it = start.empty() ? bucket->second.begin() : bucket->second.upper_bound(start);
  std::string last_key;
  for (; it != bucket->second.end(); ++it) {
    const auto& obj = it->second;
    const auto& md = (*obj)["metadata"];
    if (type.namespaced && !ns.empty()) {
      auto nsit = md.find("namespace");
      if (nsit == md.end() || !nsit->is_string() || nsit->get_ref<const std::string&>() != ns) continue;
    }
    if (!labels.Matches(LabelsOf(md)) || !fields.Matches(*obj)) continue;
    // Checked only once another match turns up, so a token is given only when there is more to
    // return. With a limit of 2, two matches give none and a third gives one that holds the
    // second's key. A limit of 0 means no limit.
    if (limit > 0 && static_cast<std::int64_t>(out.items.size()) == limit) {
      // Resume after the last item returned, not after whatever the scan skipped last.
      out.continue_token = std::to_string(out.resource_version) + "|" + last_key;
      break;
    }
    out.items.push_back(obj);
    last_key = it->first;
  }
  return out;
}

std::int64_t Store::CurrentRevision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::int64_t Store::TypesRevision(const std::vector<std::string>& keys) const {
  std::lock_guard lock(mu_);
  // Reset clears the revisions of the types, so its own revision is the floor; otherwise a type
  // emptied by a reset would look unchanged.
  std::int64_t out = reset_revision_;
  for (const auto& k : keys) {
    auto it = type_revisions_.find(k);
    if (it != type_revisions_.end()) out = std::max(out, it->second);
  }
  return out;
}

std::size_t Store::ObjectCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [k, b] : objects_) n += b.size();
  return n;
}

void Store::Compact() {
  std::lock_guard lock(mu_);
  history_.clear();
  // A watch from the current revision still works; one from an earlier revision now expires.
  compacted_ = revision_;
}

void Store::Reset() {
  {
    std::lock_guard lock(mu_);
    objects_.clear();
    by_uid_.clear();
    dependents_.clear();
    history_.clear();
    establish_queue_.clear();
    types_by_key_.clear();
    for (const auto& t : BuiltinTypes()) types_by_key_[t.Key()] = t;
    compacted_ = revision_;
    type_revisions_.clear();
    // The counter goes on instead of starting over, so revisions from before the reset are not
    // used again for new objects.
    reset_revision_ = ++revision_;
    Seed();
  }
  // Called after the lock is released because DropWatches takes it itself. Clients have to watch
  // again.
  DropWatches();
}

json Store::NamespaceLabels(const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto obj = Find("/namespaces", "", ns);
  // Null for an unknown namespace, an empty object for one without labels.
  if (!obj) return nullptr;
  return (*obj)["metadata"].value("labels", json::object());
}

std::vector<json> Store::AllOf(const std::string& group, const std::string& resource) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  auto bucket = objects_.find(group + "/" + resource);
  if (bucket == objects_.end()) return out;
  // Full copies as stored, without the version handling Get applies.
  for (const auto& [k, obj] : bucket->second) out.push_back(*obj);
  return out;
}

// ---- Convenience API ----

namespace {
std::string NsOf(const json& o) { return o.contains("metadata") ? o["metadata"].value("namespace", "") : ""; }
std::string NameOf(const json& o) { return o.contains("metadata") ? o["metadata"].value("name", "") : ""; }
ApiError NoKind(const std::string& api_version, const std::string& kind) {
  return BadRequest("no matches for kind \"" + kind + "\" in version \"" + api_version + "\"");
}
}  // namespace

// The namespace comes from the object's metadata alone, with no default filled in. The kind must
// already be served, so a custom object is refused until its CRD is established.
Outcome<json> Store::Create(const json& object) {
  auto type = FindKind(object.value("apiVersion", ""), object.value("kind", ""));
  if (!type) return Err(NoKind(object.value("apiVersion", ""), object.value("kind", "")));
  return Create(*type, NsOf(object), object);
}

Outcome<json> Store::Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                         const std::string& name) const {
  auto type = FindKind(api_version, kind);
  if (!type) return Err(NoKind(api_version, kind));
  return Get(*type, ns, name);
}

// Failures give an empty list, so an unknown kind looks the same as one without objects.
std::vector<json> Store::List(const std::string& api_version, const std::string& kind, const std::string& ns) const {
  std::vector<json> out;
  auto type = FindKind(api_version, kind);
  if (!type) return out;
  auto list = List(*type, ns, {}, {});
  if (!list) return out;
  // The typed List returns objects as stored, so the version handling is done here.
  for (const auto& o : list->items) out.push_back(WithVersion(*o, *type));
  return out;
}

Outcome<json> Store::Update(const json& object) {
  auto type = FindKind(object.value("apiVersion", ""), object.value("kind", ""));
  if (!type) return Err(NoKind(object.value("apiVersion", ""), object.value("kind", "")));
  return Update(*type, NsOf(object), NameOf(object), object, false);
}

Outcome<json> Store::UpdateStatus(const json& object) {
  auto type = FindKind(object.value("apiVersion", ""), object.value("kind", ""));
  if (!type) return Err(NoKind(object.value("apiVersion", ""), object.value("kind", "")));
  // The last argument makes this a status update; the plain Update above passes false.
  return Update(*type, NsOf(object), NameOf(object), object, true);
}

Outcome<json> Store::Delete(const std::string& api_version, const std::string& kind, const std::string& ns,
                            const std::string& name, const DeleteOptions& options) {
  auto type = FindKind(api_version, kind);
  if (!type) return Err(NoKind(api_version, kind));
  return Delete(*type, ns, name, options);
}

}  // namespace kl::kubesim
