// The installer's reads of CustomResourceDefinitions, served by a cluster connection.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/dynamic.h"
#include "kube/resource_client.h"

namespace kl::lookup {

class ClientCrdGetter : public installer::CrdGetter {
 public:
  explicit ClientCrdGetter(kube::DynamicClient client) : client_(std::move(client)) {}
  // Reads apiextensions.k8s.io/<version> customresourcedefinitions/<name>.
  Result<nlohmann::json> Get(std::string_view version, std::string_view name) override;

 private:
  kube::DynamicClient client_;
};

}  // namespace kl::lookup
