// Access to one resource (group/version/plural) of one API server, optionally narrowed to a
// namespace: the verbs of the Kubernetes API on generic JSON objects. Namespace "" addresses a
// cluster-scoped resource, or all namespaces for list, watch and delete-collection.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "kube/options.h"
#include "kube/rest_client.h"
#include "kube/scheme.h"
#include "kube/watch.h"

namespace kl::kube {

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr, std::string ns = "");

  // The same resource narrowed to another namespace.
  [[nodiscard]] ResourceClient Namespace(std::string ns) const;

  Result<nlohmann::json> Get(const std::string& name, const std::string& subresource = "") const;
  // The list object ({"kind":"<Kind>List","metadata":{...},"items":[...]}).
  Result<nlohmann::json> List(const ListOptions& options = {}) const;
  Result<nlohmann::json> Create(const nlohmann::json& object, const WriteOptions& options = {}) const;
  Result<nlohmann::json> Update(const nlohmann::json& object, const WriteOptions& options = {}) const;
  Result<nlohmann::json> UpdateStatus(const nlohmann::json& object, const WriteOptions& options = {}) const;
  Result<nlohmann::json> Patch(const std::string& name, PatchType type, const std::string& data,
                               const WriteOptions& options = {}, const std::string& subresource = "") const;
  Result<void> Delete(const std::string& name, const DeleteOptions& options = {}) const;
  Result<void> DeleteCollection(const DeleteOptions& options, const ListOptions& list_options) const;
  Result<std::unique_ptr<Watcher>> Watch(const WatchOptions& options = {}) const;

  [[nodiscard]] const GroupVersionResource& gvr() const { return gvr_; }
  [[nodiscard]] const std::string& ns() const { return ns_; }
  [[nodiscard]] const std::shared_ptr<RestClient>& rest() const { return rest_; }

  // "/apis/apps/v1/namespaces/ns/deployments[/name[/sub]]"
  [[nodiscard]] std::string Path(const std::string& name = "", const std::string& subresource = "") const;

 private:
  Result<nlohmann::json> Call(HttpRequest req, const std::string& name) const;
  Result<nlohmann::json> Put(const nlohmann::json& object, const WriteOptions& options,
                             const std::string& subresource) const;

  std::shared_ptr<RestClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

// Access by group/version/resource to any kind, known to a scheme or not.
class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  static Result<DynamicClient> New(RestConfig config);

  [[nodiscard]] ResourceClient Resource(const GroupVersionResource& gvr) const { return {rest_, gvr}; }
  [[nodiscard]] const std::shared_ptr<RestClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

}  // namespace kl::kube
