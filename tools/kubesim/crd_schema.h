// Custom resources against the structural schema of their CRD version: type, enum, required, length,
// range and pattern checks with the real server's messages, and pruning of fields the schema does not
// declare (unless x-kubernetes-preserve-unknown-fields), nulls of non-nullable fields included.
#pragma once

#include <string>
#include <vector>

#include "kubesim/api_error.h"

namespace kl::kubesim {

struct SchemaResult {
  std::vector<FieldError> errors;
  std::vector<std::string> pruned;  // paths of removed unknown fields, e.g. "spec.foo"
};

// The openAPIV3Schema of a CRD's version, or null when it has none.
json CrdVersionSchema(const json& crd, const std::string& version);

// Checks and prunes a whole custom resource; apiVersion, kind and metadata are left to the caller.
// With `only` set, just that top-level field (e.g. "status") is checked.
SchemaResult ApplyCrdSchema(const json& schema, json& object, const std::string& only = "");

}  // namespace kl::kubesim
