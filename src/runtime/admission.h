// Admission reviews: decoding an AdmissionReview (admission.k8s.io/v1 or v1beta1) into a request,
// the usual responses (allowed, denied, errored, JSON patch), and the whole HTTP exchange of one
// review as a function of body and content type.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/patch.h"
#include "kube/scheme.h"

namespace kl::runtime {

struct AdmissionRequest {
  std::string uid;
  kube::GroupVersionKind kind;
  std::string resource;  // plural
  std::string sub_resource;
  std::string name;
  std::string namespace_name;
  std::string operation;  // CREATE, UPDATE, DELETE, CONNECT
  nlohmann::json object;      // null when absent
  nlohmann::json old_object;  // null when absent
  bool dry_run = false;
  nlohmann::json user_info;
};

struct AdmissionResponse {
  bool allowed = false;
  int code = 0;  // 0: filled with 200 when sent
  std::string reason;
  std::string message;
  std::optional<std::string> patch;  // JSON text of an RFC 6902 operation array
  std::vector<std::string> warnings;
};

AdmissionResponse Allowed(const std::string& message = "");
AdmissionResponse Denied(const std::string& message = "");
AdmissionResponse Errored(int code, const std::string& message);
// Allowed, with the JSON patch that turns `original` into `current` (no patch when they are equal).
AdmissionResponse PatchResponseFromRaw(const nlohmann::json& original, const nlohmann::json& current);
// Allowed, with these operations as its patch (no patch when there are none).
AdmissionResponse PatchResponseFromOperations(const std::vector<kube::JsonPatchOperation>& ops);

using AdmissionHandler = std::function<AdmissionResponse(const AdmissionRequest&)>;

// The request's object, ready to be decoded into typed form (it stays owned by the request);
// "there is no content to decode" when absent.
Result<const nlohmann::json*> DecodeObject(const AdmissionRequest& request);

// Parses a review body into the request and the review's apiVersion.
Result<AdmissionRequest> ParseAdmissionReview(const std::string& body, std::string* api_version);

struct ServedReview {
  int http_status = 200;
  std::string body;       // JSON and a newline
  int response_code = 0;  // status.code of the answer (for metrics)
};
// Answers one review: checks the body and content type, decodes, calls the handler (an exception
// from it becomes a 500 answer), and encodes the AdmissionReview answer. Never throws.
// `body_too_large`: the transport stopped reading at kMaxAdmissionBodyBytes.
ServedReview ServeAdmission(const AdmissionHandler& handler, const std::string& body, const std::string& content_type,
                            bool body_too_large = false);

inline constexpr std::size_t kMaxAdmissionBodyBytes = std::size_t{7} * 1024 * 1024;

}  // namespace kl::runtime
