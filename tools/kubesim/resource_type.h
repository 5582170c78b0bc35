// The kinds the simulated server serves: built-in ones and those defined by CustomResourceDefinitions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kl::kubesim {

struct ResourceType {
  std::string group;
  std::string version;                // the version being addressed
  std::vector<std::string> versions;  // all served versions
  std::string resource;               // plural
  std::string singular;
  std::string kind;
  std::string list_kind;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool namespaced = true;
  bool status_subresource = false;
  bool tracks_generation = false;
  bool custom = false;                // defined by a CRD: merge patch only, RV required on update
  bool delete_returns_object = false;
  std::vector<std::string> extra_field_labels;  // beyond metadata.name / metadata.namespace

  [[nodiscard]] std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // Storage key, independent of the version addressed.
  [[nodiscard]] std::string Key() const { return group + "/" + resource; }
};

// Built-in kinds, each at its one served version.
const std::vector<ResourceType>& BuiltinTypes();

// The type a CRD defines (all served versions; `version` = the storage version), or nullopt when the
// CRD is malformed.
std::optional<ResourceType> TypeFromCrd(const nlohmann::json& crd);

// "group/version" → {group, version}; "v1" → {"", "v1"}.
std::pair<std::string, std::string> SplitApiVersion(const std::string& api_version);

}  // namespace kl::kubesim
