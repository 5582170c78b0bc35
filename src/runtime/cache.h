// The manager's cache: one informer per watched kind, started with the manager, and a reader that
// answers from an informer when the kind is cached with whole objects and asks the API server
// otherwise. Reading a kind never starts an informer for it, so reading one Secret does not cache
// every Secret of the cluster.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "runtime/api_client.h"
#include "runtime/informer.h"

namespace kl::runtime {

struct CacheOptions {
  // Informer settings other than gvk and shape (back-off, watch time-out, page size).
  InformerOptions informer_defaults;
  log::Logger logger;
  // Every informer keeps whole objects, whatever shape its watch asks for: the reference the
  // memory benchmark compares the reduced shapes against. Never set in normal operation.
  bool whole_objects = false;
};

class Cache {
 public:
  Cache(std::shared_ptr<ApiClient> client, CacheOptions options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The informer for a kind in a shape, created on first call and run at once if the cache is
  // running. Each shape of a kind is a separate informer (with its own list and watch).
  Informer& GetInformer(const GroupVersionKind& gvk, const ObjectShape& shape = {});
  // The informer for a kind in a shape if one exists.
  [[nodiscard]] Informer* FindInformer(const GroupVersionKind& gvk, const ObjectShape& shape = {}) const;

  // Runs every informer, now and later created, until `stop`; returns once they have all ended.
  void Start(std::stop_token stop);
  // Waits until every informer created so far has synced.
  bool WaitForCacheSync(std::stop_token stop, Duration timeout) const;

 private:
  struct Key {
    std::string group, version, kind;
    ObjectShape shape;
    auto operator<=>(const Key&) const = default;
  };
  void RunLocked(Informer& inf);
  [[nodiscard]] Key KeyFor(const GroupVersionKind& gvk, const ObjectShape& shape) const;

  std::shared_ptr<ApiClient> client_;
  CacheOptions opt_;
  mutable std::mutex mu_;
  std::map<Key, std::unique_ptr<Informer>> informers_;
  std::vector<std::jthread> threads_;
  std::stop_source stop_;
  bool started_ = false;
};

// Reads for reconcilers: from the cache for kinds it holds whole (an informer of ObjectShape::Whole),
// from the API server otherwise; reduced shapes never answer reads. Writes go to the API server
// through the other roles of the client, never through the cache.
class CachedClient final : public Reader {
 public:
  // `scheme` (optional) names resources in not-found errors.
  CachedClient(std::shared_ptr<Reader> api, Cache* cache, const kube::Scheme* scheme = nullptr)
      : api_(std::move(api)), cache_(cache), scheme_(scheme) {}
  Result<Json> Get(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name) override;
  Result<ObjectList> List(const GroupVersionKind& gvk, const std::string& namespace_name,
                          const ListOptions& options) override;

 private:
  // The informer serving reads of this kind, if it holds whole objects and has synced.
  Informer* Serving(const GroupVersionKind& gvk) const;
  std::shared_ptr<Reader> api_;
  Cache* cache_;
  const kube::Scheme* scheme_;
};

}  // namespace kl::runtime
