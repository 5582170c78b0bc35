/*
 * Shares informers by group, version, kind and shape, and runs each on its own thread until a
 * common stop. One mutex guards the informer map, the thread list and the started flag, so
 * GetInformer works before and after Start. CachedClient sits on top and answers reads from a
 * synced whole-object informer, or else forwards them to its Reader.
 */
#include "runtime/cache.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace kl::runtime {

Cache::Cache(std::shared_ptr<ApiClient> client, CacheOptions options)
    : client_(std::move(client)), opt_(std::move(options)) {}

// The threads use informers by reference, so they must end before the map is destroyed. They are
// joined without mu_, since a thread calling into the cache would otherwise deadlock.
Cache::~Cache() {
  stop_.request_stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

Cache::Key Cache::KeyFor(const GroupVersionKind& gvk, const ObjectShape& shape) const {
  // With whole_objects set, all shapes of a kind share one key, for creation and lookup alike.
  return Key{gvk.group, gvk.version, gvk.kind, opt_.whole_objects ? ObjectShape::Whole() : shape};
}

Informer& Cache::GetInformer(const GroupVersionKind& gvk, const ObjectShape& shape) {
  std::lock_guard<std::mutex> l(mu_);
  Key key = KeyFor(gvk, shape);
  auto it = informers_.find(key);
  if (it != informers_.end()) return *it->second;
  InformerOptions io = opt_.informer_defaults;
  io.gvk = gvk;
  io.shape = key.shape;
  io.logger = opt_.logger.WithName("informer");
  auto inf = std::make_unique<Informer>(client_, std::move(io));
  // The map owns the informer through a pointer, so this reference survives later insertions.
  Informer& ref = *inf;
  informers_.emplace(key, std::move(inf));
  if (started_) RunLocked(ref);
  return ref;
}

Informer* Cache::FindInformer(const GroupVersionKind& gvk, const ObjectShape& shape) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = informers_.find(KeyFor(gvk, shape));
  return it == informers_.end() ? nullptr : it->second.get();
}

void Cache::RunLocked(Informer& inf) {
  auto token = stop_.get_token();
  threads_.emplace_back([&inf, token] { inf.Run(token); });
}

void Cache::Start(std::stop_token stop) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return;
    // Setting the flag and starting the existing informers under one lock means an informer
    // created concurrently is started exactly once, either by this loop or by GetInformer.
    started_ = true;
    for (auto& [k, inf] : informers_) RunLocked(*inf);
  }
  std::stop_callback cb(stop, [this] { stop_.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  // The predicate is constantly false, so only the stop request ends this wait.
  cv.wait(l, stop, [] { return false; });
  stop_.request_stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads = std::move(threads_);
  }
  threads.clear();
}

bool Cache::WaitForCacheSync(std::stop_token stop, Duration timeout) const {
  // One deadline serves all informers: with a timeout of 10 s, if the first takes 4 s the next has
  // 6 s left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Informer*> infs;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, inf] : informers_) infs.push_back(inf.get());
  }
  for (auto* inf : infs) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero() && !inf->HasSynced()) return false;
    if (!inf->WaitForSync(stop, left)) return false;
  }
  return true;
}

Informer* CachedClient::Serving(const GroupVersionKind& gvk) const {
  if (cache_ == nullptr) return nullptr;
  Informer* inf = cache_->FindInformer(gvk, ObjectShape::Whole());
  // Until the first sync the store may be incomplete, and a missing object would look deleted, so
  // reads go to the API server.
  return inf != nullptr && inf->HasSynced() ? inf : nullptr;
}

Result<Json> CachedClient::Get(const GroupVersionKind& gvk, const std::string& namespace_name,
                               const std::string& name) {
  Informer* inf = Serving(gvk);
  if (inf == nullptr) return api_->Get(gvk, namespace_name, name);
  ObjectPtr obj = inf->store().Get(ObjectKey(namespace_name, name));
  if (!obj) {
    // The same text the API server gives: <resource>.<group> "<name>" not found.
    std::string resource;
    // Without a scheme entry the resource is guessed from the kind: Deployment in group apps gives
    // deployments.apps.
    if (const auto* info = scheme_ != nullptr ? scheme_->ForGvk(gvk) : nullptr) {
      resource = info->resource;
    } else {
      resource = gvk.kind;
      for (auto& c : resource) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      resource += "s";
    }
    if (!gvk.group.empty()) resource += "." + gvk.group;
    return Fail(Error::FromStatus({404, "NotFound", resource + " \"" + name + "\" not found"}));
  }
  // A copy, so the caller can change it without touching the object the store shares.
  return Json(*obj);
}

Result<ObjectList> CachedClient::List(const GroupVersionKind& gvk, const std::string& namespace_name,
                                      const ListOptions& options) {
  Informer* inf = Serving(gvk);
  // The store answers whole lists of a namespace or of all; selectors and pages go to the server.
  if (inf == nullptr || !options.label_selector.empty() || !options.field_selector.empty() || options.limit > 0) {
    return api_->List(gvk, namespace_name, options);
  }
  ObjectList out;
  for (const auto& obj : inf->store().List(namespace_name)) out.items.push_back(*obj);
  out.resource_version = inf->LastSyncResourceVersion();
  return out;
}

}  // namespace kl::runtime
