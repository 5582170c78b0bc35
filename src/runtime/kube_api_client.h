// ApiClient (every role) over the cluster client of the kube layer, counting requests in
// rest_client_requests_total{code,method,host} when given a registry.
#pragma once

#include <memory>
#include <string>

#include "kube/client.h"
#include "runtime/api_client.h"

namespace kl::runtime {

namespace metrics {
// Declarations are enough here, since this header only holds pointers to these types; the source
// file includes the full ones.
class Registry;
class Counter;
template <class M>
class Family;
}  // namespace metrics

// Forwards to the kube client it owns. Without a registry it behaves the same but counts nothing.
class KubeApiClient final : public ApiClient {
 public:
  // `host` labels the request counter (the API server's host:port).
  KubeApiClient(kube::Client client, std::string host, metrics::Registry* registry = nullptr);
  Result<Json> Get(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name) override;
  Result<ObjectList> List(const GroupVersionKind& gvk, const std::string& namespace_name,
                          const ListOptions& options) override;
  Result<Json> Create(const GroupVersionKind& gvk, const Json& object) override;
  Result<Json> Update(const GroupVersionKind& gvk, const Json& object) override;
  Result<Json> Patch(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name,
                     PatchType type, const Json& patch) override;
  Result<void> Delete(const GroupVersionKind& gvk, const std::string& namespace_name,
                      const std::string& name) override;
  Result<Json> UpdateStatus(const GroupVersionKind& gvk, const Json& object) override;
  Result<Json> PatchStatus(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name,
                           PatchType type, const Json& patch) override;
  // Blocks while events are delivered. A stop requested before the stream runs gives success, not
  // an error.
  Result<void> Watch(const GroupVersionKind& gvk, const std::string& namespace_name, const WatchOptions& options,
                     const std::function<bool(WatchEvent&)>& on_event, std::stop_token stop) override;

  // The reference is good only as long as this object lives.
  [[nodiscard]] const kube::Client& client() const { return client_; }

 private:
  // Defined in the source file, so it can be used only there. T must test false on failure and
  // then offer error().
  template <class T>
  T Count(const char* method, T result, const char* ok_code = "200");

  kube::Client client_;
  std::string host_;
  // Points into the registry given to the constructor, which must outlive this client. Null turns
  // counting off.
  metrics::Family<metrics::Counter>* requests_ = nullptr;
};

}  // namespace kl::runtime
