// Access to any kind of the engine's resource set by group, version and plural resource: a factory
// of resource clients over one dynamic client (usable wherever the installer wants its own factory),
// the fixed kind-to-resource table, deletion of one object of a resource set, and changing a
// KessaroService by a merge patch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/kessaroservice_types.h"
#include "base/result.h"
#include "installer/dynamic.h"
#include "kube/client.h"
#include "kube/resource_client.h"

namespace kl::lookup {

// The operator's resource client: the installer's operations plus DeleteCollection; Patch always
// sends a merge patch.
class Dynamic {
 public:
  virtual ~Dynamic() = default;
  virtual Result<nlohmann::json> Create(const nlohmann::json& object) = 0;
  virtual Result<void> Delete(std::string_view name, const installer::DeleteOptions& options) = 0;
  virtual Result<void> DeleteCollection(const installer::DeleteOptions& options,
                                        const installer::ListOptions& list_options) = 0;
  virtual Result<nlohmann::json> Get(std::string_view name, const installer::GetOptions& options) = 0;
  virtual Result<nlohmann::json> List(const installer::ListOptions& options) = 0;
  virtual Result<nlohmann::json> Patch(std::string_view name, std::string_view data) = 0;
  virtual Result<nlohmann::json> UpdateStatus(const nlohmann::json& object,
                                              const installer::UpdateOptions& options) = 0;
  virtual Result<std::unique_ptr<installer::WatchStream>> Watch(const installer::WatchOptions& options) = 0;
};

// The installer's factory, plus clients in the operator's own shape.
class DynamicFactory : public installer::DynamicFactory {
 public:
  virtual Result<std::unique_ptr<Dynamic>> PluginClientForGroupVersionResource(std::string_view group,
                                                                               std::string_view version,
                                                                               const installer::ApiResource& resource,
                                                                               std::string_view ns) = 0;
};

// One dynamic client, bound to one cluster.
// NOLINTNEXTLINE(readability-identifier-naming): named as in the product's documents
class dynamicFactory : public DynamicFactory {
 public:
  explicit dynamicFactory(kube::DynamicClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<installer::Dynamic>> ClientForGroupVersionResource(std::string_view group,
                                                                            std::string_view version,
                                                                            const installer::ApiResource& resource,
                                                                            std::string_view ns) override;
  // An informer factory over the same client for all namespaces with a one-minute resync. Nothing in
  // the program starts informers through it; it only carries that configuration.
  std::shared_ptr<installer::DynamicInformerFactory> DynamicSharedInformerFactory() override;
  Result<std::unique_ptr<Dynamic>> PluginClientForGroupVersionResource(std::string_view group,
                                                                       std::string_view version,
                                                                       const installer::ApiResource& resource,
                                                                       std::string_view ns) override;

 private:
  kube::DynamicClient client_;
};

// What DynamicSharedInformerFactory hands out.
// NOLINTNEXTLINE(readability-identifier-naming): named as in the product's documents
class dynamicInformerFactory : public installer::DynamicInformerFactory {
 public:
  explicit dynamicInformerFactory(kube::DynamicClient client) : client_(std::move(client)) {}
  [[nodiscard]] const kube::DynamicClient& client() const { return client_; }
  [[nodiscard]] std::string ns() const { return ""; }  // all namespaces
  [[nodiscard]] std::chrono::minutes resync() const { return std::chrono::minutes(1); }

 private:
  kube::DynamicClient client_;
};

// One resource of the dynamic client narrowed to a namespace; serves both client shapes.
// NOLINTNEXTLINE(readability-identifier-naming): named as in the product's documents
class dynamicResourceClient : public Dynamic, public installer::Dynamic {
 public:
  explicit dynamicResourceClient(kube::ResourceClient resource) : resource_(std::move(resource)) {}

  Result<nlohmann::json> Create(const nlohmann::json& object) override;
  Result<void> Delete(std::string_view name, const installer::DeleteOptions& options) override;
  Result<void> DeleteCollection(const installer::DeleteOptions& options,
                                const installer::ListOptions& list_options) override;
  Result<nlohmann::json> Get(std::string_view name, const installer::GetOptions& options) override;
  Result<nlohmann::json> List(const installer::ListOptions& options) override;
  Result<nlohmann::json> Patch(std::string_view name, std::string_view data) override;
  Result<nlohmann::json> Patch(std::string_view name, installer::PatchType type, std::string_view patch) override;
  Result<nlohmann::json> UpdateStatus(const nlohmann::json& object, const installer::UpdateOptions& options) override;
  Result<std::unique_ptr<installer::WatchStream>> Watch(const installer::WatchOptions& options) override;

  [[nodiscard]] const kube::ResourceClient& resource() const { return resource_; }

 private:
  kube::ResourceClient resource_;
};

// Kind to plural resource for every kind of the engine's resource set.
const std::map<std::string, std::string>& KindToResource();

// Deletes one object of a resource set through the factory, writing progress lines to `out`. An
// object that is already gone counts as deleted.
Result<> DeleteResource(const nlohmann::json& object, DynamicFactory& factory, std::ostream& out);

// Applies `change` to `service` and sends the difference as a merge patch; returns the object as the
// server answered.
Result<api::KessaroService> PatchKessaroService(const kube::Client& client, api::KessaroService& service,
                                                const std::function<void(api::KessaroService&)>& change);

}  // namespace kl::lookup
