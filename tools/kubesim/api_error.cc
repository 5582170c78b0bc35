/*
 * Builds the error values the simulated server answers with and turns them into Kubernetes Status
 * bodies. The builder functions fill an ApiError with HTTP code, reason, message text and details;
 * StatusBody later renders that value as JSON. Errors about a resource share QualifiedResource for
 * the message and Details for the machine-readable part. The functions keep no state.
 */
#include "kubesim/api_error.h"

namespace kl::kubesim {

// A null details, an empty reason or an empty continue token leaves its key out, so clients see a
// missing field instead of an empty one.
json StatusBody(const ApiError& e) {
  json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
            {"message", e.message}};
  if (!e.list_continue.empty()) s["metadata"]["continue"] = e.list_continue;
  if (!e.reason.empty()) s["reason"] = e.reason;
  if (!e.details.is_null()) s["details"] = e.details;
  s["code"] = e.code;
  return s;
}

json SuccessStatus(const json& details) {
  return {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Success"},
          {"details", details}};
}

std::string QualifiedResource(const std::string& resource, const std::string& group) {
  return group.empty() ? resource : resource + "." + group;
}

namespace {
// The kind key carries the resource name as given, such as pods, while Invalid below puts the
// object's Kind there.
json Details(const std::string& resource, const std::string& group, const std::string& name) {
  json d = json::object();
  if (!name.empty()) d["name"] = name;
  if (!group.empty()) d["group"] = group;
  d["kind"] = resource;
  return d;
}
}  // namespace

// Resource deployments, group apps and name web give the message deployments.apps "web" not found;
// with an empty group the message starts with the bare resource.
ApiError NotFound(const std::string& resource, const std::string& group, const std::string& name) {
  return {404, "NotFound", QualifiedResource(resource, group) + " \"" + name + "\" not found",
          Details(resource, group, name)};
}

ApiError AlreadyExists(const std::string& resource, const std::string& group, const std::string& name) {
  return {409, "AlreadyExists", QualifiedResource(resource, group) + " \"" + name + "\" already exists",
          Details(resource, group, name)};
}

// Shares code 409 with AlreadyExists, so a client has to tell the two apart by reason.
ApiError Conflict(const std::string& resource, const std::string& group, const std::string& name,
                  const std::string& why) {
  return {409, "Conflict",
          "Operation cannot be fulfilled on " + QualifiedResource(resource, group) + " \"" + name + "\": " + why,
          Details(resource, group, name)};
}

ApiError Invalid(const std::string& kind, const std::string& group, const std::string& name, const std::string& field,
                 const std::string& cause_reason, const std::string& cause_message) {
  return Invalid(kind, group, name, {FieldError{field, cause_reason, cause_message}});
}

ApiError Invalid(const std::string& kind, const std::string& group, const std::string& name,
                 const std::vector<FieldError>& errors) {
  std::string qualified = group.empty() ? kind : kind + "." + group;
  json d = {{"name", name}, {"kind", kind}};
  if (!group.empty()) d["group"] = group;
  d["causes"] = json::array();
  std::string text;
  for (const auto& e : errors) {
    d["causes"].push_back({{"reason", e.reason}, {"message", e.message}, {"field", e.field}});
    text += (text.empty() ? "" : ", ") + e.field + ": " + e.message;
  }
  // One error stays bare, as f1: m1, and two become [f1: m1, f2: m2]. An empty list yields an
  // empty text and an empty causes array.
  if (errors.size() > 1) text = "[" + text + "]";
  return {422, "Invalid", qualified + " \"" + name + "\" is invalid: " + text, d};
}

// nullptr makes details a JSON null, which StatusBody leaves out.
ApiError BadRequest(const std::string& message) { return {400, "BadRequest", message, nullptr}; }

ApiError Forbidden(const std::string& resource, const std::string& group, const std::string& name,
                   const std::string& why) {
  std::string subject = QualifiedResource(resource, group);
  // Without an object name, as for a list, the message has no quoted part: pods is forbidden,
  // followed by the reason.
  if (!name.empty()) subject += " \"" + name + "\"";
  return {403, "Forbidden", subject + " is forbidden: " + why, Details(resource, group, name)};
}

// The bare message goes into details.causes, the prefixed one into the Status message.
ApiError InternalError(const std::string& message) {
  return {500, "InternalError", "Internal error occurred: " + message,
          {{"causes", json::array({{{"message", message}}})}}};
}

ApiError MethodNotSupported(const std::string& verb, const std::string& resource, const std::string& group) {
  // The empty name keeps Details from adding a name key, since the verb is refused for the
  // resource as a whole.
  return {405, "MethodNotAllowed",
          verb + " is not supported on resources of kind \"" + QualifiedResource(resource, group) + "\"",
          Details(resource, group, "")};
}

ApiError Expired(const std::string& message) { return {410, "Expired", message, nullptr}; }

ApiError UnsupportedMediaType() {
  return {415, "UnsupportedMediaType",
          "the body of the request was in an unknown format - accepted media types include: "
          "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml",
          nullptr};
}

ApiError Unauthorized() { return {401, "Unauthorized", "Unauthorized", nullptr}; }

ApiError TooLarge(std::size_t limit) {
  return {413, "RequestEntityTooLarge", "Request entity too large: limit is " + std::to_string(limit), nullptr};
}

}  // namespace kl::kubesim
