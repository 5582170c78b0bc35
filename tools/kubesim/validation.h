// What a real API server checks before it stores an object: the shape of a decoded body (fields read
// as strings must be strings, every string UTF-8), object names, labels, annotations and finalizers,
// Secret and ConfigMap data, object size, custom resources against their CRD's structural schema
// (with pruning of unknown fields and fieldValidation=Strict|Warn|Ignore), and DeleteOptions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kubesim/api_error.h"
#include "kubesim/handlers.h"
#include "kubesim/resource_type.h"
#include "kubesim/store.h"

namespace kl::kubesim {

// Largest object the store keeps (etcd's request limit) and largest Secret/ConfigMap payload.
inline constexpr std::size_t kMaxObjectBytes = 1536 * 1024;
inline constexpr std::size_t kMaxDataBytes = 1024 * 1024;

// 400 when a decoded object has a non-string kind, apiVersion or metadata string field, metadata
// fields of the wrong JSON type, or a string that is not UTF-8; nullopt when it may be read safely.
std::optional<ApiError> CheckDecoded(const json& object, const ResourceType& type);

// 400 when any JSON value (a patch too) nests deeper than the server reads.
std::optional<ApiError> CheckNesting(const json& value);

// Validates (and prunes) an object about to be created or updated, after mutating admission. `old`
// is the stored object on update. Warnings for fieldValidation=Warn go to call.warnings; the check
// the call carries for writes (RBAC escalation) runs last.
Outcome<json> ValidateWrite(Store& store, Call& call, const ResourceType& type, json object, const json* old,
                            bool status_write = false);

// The propagationPolicy of a delete: empty or Foreground, Background, Orphan.
std::optional<ApiError> ValidatePropagationPolicy(const std::string& policy);

// Field names that break DNS-1123 label/subdomain syntax, with the real server's message (empty when valid).
std::vector<std::string> Dns1123LabelErrors(const std::string& value);
std::vector<std::string> Dns1123SubdomainErrors(const std::string& value);
// Label keys (qualified names) and values.
std::vector<std::string> QualifiedNameErrors(const std::string& value);
std::vector<std::string> LabelValueErrors(const std::string& value);

}  // namespace kl::kubesim
