// Server-side printing: the meta.k8s.io/v1 Table that `kubectl get` asks for (Accept
// "application/json;as=Table;..."). For kinds defined by CustomResourceDefinitions: a Name column and
// the CRD's additionalPrinterColumns (an Age column when it declares none), cells filled from each
// object by the columns' JSON paths. For built-in kinds: the usual columns of a real server for the
// kinds people list most (Namespaces, ConfigMaps, Secrets, Deployments, ServiceAccounts, Services,
// Leases, Events), Name and Age for the others.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kubesim/resource_type.h"

namespace kl::kubesim {

using json = nlohmann::json;

// The columns a CRD declares for `version` (Name first), as Table columnDefinitions, with the JSON
// path and type of each kept for filling the cells.
struct TableColumn {
  json definition;
  std::string json_path;  // empty for the Name column and for computed cells
  std::string type;
  std::function<json(const json&)> compute = nullptr;  // a cell derived from the whole object
};
std::vector<TableColumn> CrdColumns(const json& crd, const std::string& version);

// The columns of a built-in kind, by its group and kind.
std::vector<TableColumn> BuiltinColumns(const std::string& group, const std::string& kind);

// A Table of `objects`. `include_object`: "None", "Metadata" (the default) or "Object".
json MakeTable(const std::vector<TableColumn>& columns, const std::vector<const json*>& objects,
               const json& list_metadata, const std::string& include_object, std::chrono::system_clock::time_point now);

// The value at a simple JSON path (".a.b", ".a[0].b"); nullopt when absent or not understood.
std::optional<json> JsonPathValue(const json& object, const std::string& path);

// Go's duration.HumanDuration, as the Age column shows it ("42s", "3m5s", "2d3h").
std::string HumanDuration(std::chrono::seconds d);

}  // namespace kl::kubesim
