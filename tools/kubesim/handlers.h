// Request handling behind authentication: discovery, OpenAPI, the resource verbs and watch.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kubesim/admission.h"
#include "kubesim/api_error.h"
#include "kubesim/controls.h"
#include "kubesim/store.h"
#include "net/http_server.h"

namespace kl::kubesim {

struct Call {
  const kl::net::Request& req;
  kl::net::ResponseWriter& writer;
  RequestAttributes attrs;
  int code = 0;
  std::size_t max_body = 3 * 1024 * 1024;
  // Runs just before a whole response is sent, so the request log is complete by the time a client
  // has its answer.
  std::function<void()> before_reply;
  // Checks a write must pass after admission besides validation (RBAC escalation); empty = none.
  std::function<std::optional<ApiError>(const ResourceType&, const json& object, const json* old_object)> check_write;
  std::vector<std::string> warnings;  // sent as `Warning: 299 - "<text>"` headers
};

void Reply(Call& call, int code, const std::string& body, const std::string& content_type = "application/json");
void ReplyJson(Call& call, int code, const json& body);
void ReplyError(Call& call, const ApiError& e);
// The call's warnings as Warning headers.
void AddWarningHeaders(const Call& call, std::vector<kl::net::Header>& headers);

// Splits a path into group/version/namespace/resource/name/subresource. False for non-resource paths.
bool ParseResourcePath(const std::string& method, const kl::net::Request& req, RequestAttributes& a);

// /api, /apis, /api/v1, /apis/<g>/<v>; false when the path is not a discovery path.
bool ServeDiscovery(Store& store, Call& call);
// /openapi/v3 and /openapi/v3/<gv>; false when the path is not an OpenAPI path.
bool ServeOpenApi(Store& store, Call& call);
void ServeResource(Store& store, AdmissionCaller& admission, const ResourceType& type, Call& call);
// The body's media type: Content-Type without its parameters.
std::string BodyMediaType(const kl::net::Request& req);
// `patch` applied to `current` as the patch media type says; 415 for a type not accepted.
Outcome<json> ApplyPatchAs(const std::string& media, const ResourceType& type, const json& current, const json& patch);
// The scale subresource of Deployments and StatefulSets: an autoscaling/v1 Scale over spec.replicas.
bool ServesScale(const ResourceType& type);
void ServeScale(Store& store, const ResourceType& type, Call& call);
// The request body as a JSON value (JSON, YAML or protobuf), its kind checked against `type` when asked.
Outcome<json> DecodeObject(const Call& call, const ResourceType& type, bool check_kind);

}  // namespace kl::kubesim
