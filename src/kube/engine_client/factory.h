// The engine's client factory: keeps connection settings (kubeconfig, context, namespace, rate
// limit, program name) and hands out clients built from them at the time of each call.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "kube/client.h"
#include "kube/engine_client/config.h"
#include "kube/resource_client.h"

namespace CLI {  // NOLINT(readability-identifier-naming): the command-line library's own namespace
class App;
}  // namespace CLI

namespace kl::kube::engine {

// Reads the server's version and resource lists.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  // The /version document.
  Result<nlohmann::json> ServerVersion() const;
  // The APIResourceList of one group/version ("v1" or "group/version").
  Result<nlohmann::json> ServerResourcesForGroupVersion(const std::string& group_version) const;

 private:
  std::shared_ptr<RestClient> rest_;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // Adds kubeconfig, namespace (-n) and kubecontext to `app`, skipping names it already has.
  virtual void BindFlags(CLI::App& app) = 0;
  [[nodiscard]] virtual Result<RestConfig> ClientConfig() const = 0;
  [[nodiscard]] virtual Result<engine::DiscoveryClient> DiscoveryClient() const = 0;
  [[nodiscard]] virtual Result<kube::DynamicClient> DynamicClient() const = 0;
  // A client for the built-in kinds.
  [[nodiscard]] virtual Result<kube::Client> KubeClient() const = 0;
  // A client over the engine's registry: its v1 and v2alpha1 kinds, the built-in kinds,
  // CustomResourceDefinitions (apiextensions v1beta1 and v1) and the CSI volume-snapshot v1 kinds.
  [[nodiscard]] virtual Result<kube::Client> KubebuilderClient() const = 0;
  // The same client; watches are always available on it.
  [[nodiscard]] virtual Result<kube::Client> KubebuilderWatchClient() const = 0;
  [[nodiscard]] virtual std::string Namespace() const = 0;
  virtual void SetBasename(const std::string& name) = 0;
  virtual void SetClientBurst(int burst) = 0;
  virtual void SetClientQPS(float qps) = 0;
};

std::unique_ptr<Factory> NewFactory(const std::string& base_name, const KessaroConfig& config);

}  // namespace kl::kube::engine
