// The cluster client: the API verbs for every kind of a scheme, addressed by the object's own
// apiVersion/kind (or an explicit kind). Writes refresh the caller's object from the server's answer,
// which keeps every field the server returned, known to us or not.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "kube/options.h"
#include "kube/resource_client.h"
#include "kube/scheme.h"

namespace kl::kube {

class Client {
 public:
  Client(std::shared_ptr<RestClient> rest, std::shared_ptr<const Scheme> scheme);
  static Result<Client> New(RestConfig config, std::shared_ptr<const Scheme> scheme);

  // The resource client of a kind, narrowed to `ns`; fails for a kind the scheme does not know.
  [[nodiscard]] Result<ResourceClient> For(const GroupVersionKind& gvk, const std::string& ns = "") const;

  Result<nlohmann::json> Get(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) const;
  // Reads into `obj`, whose apiVersion/kind say what to read.
  Result<void> Get(const std::string& ns, const std::string& name, nlohmann::json& obj) const;
  // ns "" lists all namespaces.
  Result<nlohmann::json> List(const GroupVersionKind& gvk, const std::string& ns,
                              const ListOptions& options = {}) const;
  Result<void> Create(nlohmann::json& obj, const WriteOptions& options = {}) const;
  Result<void> Update(nlohmann::json& obj, const WriteOptions& options = {}) const;
  Result<void> UpdateStatus(nlohmann::json& obj, const WriteOptions& options = {}) const;
  // Sends `patch` for the object named by `obj` and refreshes `obj` from the answer.
  Result<void> Patch(nlohmann::json& obj, PatchType type, const std::string& patch, const WriteOptions& options = {},
                     const std::string& subresource = "") const;
  Result<void> Delete(const nlohmann::json& obj, const DeleteOptions& options = {}) const;
  Result<void> DeleteAllOf(const GroupVersionKind& gvk, const std::string& ns, const DeleteOptions& options,
                           const ListOptions& list_options) const;
  Result<std::unique_ptr<Watcher>> Watch(const GroupVersionKind& gvk, const std::string& ns,
                                         const WatchOptions& options = {}) const;

  [[nodiscard]] const std::shared_ptr<RestClient>& rest() const { return rest_; }
  [[nodiscard]] const Scheme& scheme() const { return *scheme_; }

 private:
  Result<ResourceClient> ForObject(const nlohmann::json& obj) const;
  Result<void> Refresh(nlohmann::json& obj, Result<nlohmann::json> answer) const;

  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<const Scheme> scheme_;
};

}  // namespace kl::kube
