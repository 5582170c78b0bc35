/*
 * Fetches a CustomResourceDefinition as JSON through the dynamic client, in the API version asked
 * for.
 */
#include "lookup/crd_reader.h"

namespace kl::lookup {

Result<nlohmann::json> ClientCrdGetter::Get(std::string_view version, std::string_view name) {
  return client_.Resource({"apiextensions.k8s.io", std::string(version), "customresourcedefinitions"})
      .Get(std::string(name));
}

}  // namespace kl::lookup
