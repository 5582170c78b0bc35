/*
 * Answers the API calls that are computed instead of stored: access, rules, token and self
 * reviews, and service account token requests. ServeAuthApi matches the path, checks the verb,
 * decodes the body and picks the function that replies. Reviews echo the body with a new status,
 * while a token request gets a freshly built object. Access reviews go through Evaluate, the same
 * decision the server makes for real requests, so both follow the same deny rules and RBAC state.
 * The AuthApi argument carries the shared store, authenticator, authorizer and controls; its
 * authorizer is null when RBAC is off.
 */
#include "kubesim/auth_api.h"

#include <ctime>

#include "base/gofmt.h"
#include "kubesim/object_meta.h"

namespace kl::kubesim {
namespace {

constexpr const char* kAuthz = "authorization.k8s.io";
constexpr const char* kAuthn = "authentication.k8s.io";

// A type made by hand, since these kinds are not looked up in the store. It supplies kind and
// apiVersion for decoding, answers and error texts.
ResourceType Kind(const std::string& group, const std::string& kind) {
  ResourceType t;
  t.group = group;
  t.version = "v1";
  t.versions = {"v1"};
  t.kind = kind;
  return t;
}

// Returns a copy of the member, or null when it is missing or is no object. Callers therefore
// treat a wrongly typed field as an absent one.
json Obj(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : json();
}

// The request body echoed back as the server's answer: kind/apiVersion set, status replaced.
json Answer(json body, const ResourceType& t, json status) {
  body["apiVersion"] = t.ApiVersion();
  body["kind"] = t.kind;
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = json::object();
  // A missing timestamp is written as null, the way the Kubernetes API shows objects that were not
  // stored.
  if (!body["metadata"].contains("creationTimestamp")) body["metadata"]["creationTimestamp"] = nullptr;
  // Overwrites a status the client may have sent.
  body["status"] = std::move(status);
  return body;
}

// uid and extra appear when they hold something; groups is written even when empty.
json UserInfo(const User& u) {
  json info = {{"username", u.name}};
  if (!u.uid.empty()) info["uid"] = u.uid;
  info["groups"] = u.groups;
  if (!u.extra.empty()) info["extra"] = u.extra;
  return info;
}

// spec.resourceAttributes / spec.nonResourceAttributes as request attributes; an error when the
// review names neither or both.
Outcome<RequestAttributes> ReviewAttributes(const json& spec, const ResourceType& t, const std::string& name) {
  json ra = Obj(spec, "resourceAttributes");
  json nra = Obj(spec, "nonResourceAttributes");
  // Equal null tests mean that both parts are missing or both are given. With resourceAttributes
  // alone the tests differ and the review goes on.
  if (ra.is_null() == nra.is_null()) {
    return Err(Invalid(t.kind, t.group, name, "spec.resourceAttributes", "FieldValueInvalid",
                       "Invalid value: \"null\": exactly one of nonResourceAttributes or resourceAttributes must be "
                       "specified"));
  }
  RequestAttributes a;
  if (!ra.is_null()) {
    a.resource_request = true;
    a.ns = StringField(ra, "namespace");
    a.verb = StringField(ra, "verb");
    a.api_group = StringField(ra, "group");
    a.api_version = StringField(ra, "version");
    a.resource = StringField(ra, "resource");
    a.subresource = StringField(ra, "subresource");
    a.name = StringField(ra, "name");
  } else {
    a.path = StringField(nra, "path");
    a.verb = StringField(nra, "verb");
  }
  return a;
}

// allowed false without denied means that nothing granted the request, while denied marks an
// explicit refusal such as a kubesim deny rule.
json ReviewStatus(const Decision& d) {
  json status = {{"allowed", d.allowed}};
  if (d.denied) status["denied"] = true;
  if (!d.reason.empty()) status["reason"] = d.reason;
  return status;
}

std::vector<std::string> StringList(const json& o, const char* key) {
  std::vector<std::string> out;
  // contains has to come before o[key]: on a const json, operator[] requires the key to exist.
  // Elements that are not strings are dropped below.
  if (!o.is_object() || !o.contains(key) || !o[key].is_array()) return out;
  for (const auto& v : o[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Takes verb and target from the spec, then the identity: the caller's own for
// SelfSubjectAccessReview, otherwise the one named in the spec. A refusal is still a successful
// review, answered with 201 and allowed false.
void ServeAccessReview(const AuthApi& api, const User& user, Call& call, const json& body, const ResourceType& t) {
  const json spec = Obj(body, "spec");
  auto a = ReviewAttributes(spec, t, StringField(Obj(body, "metadata"), "name"));
  if (!a) return ReplyError(call, a.error());
  if (t.kind == "SelfSubjectAccessReview") {
    a->user = user.name;
    a->groups = user.groups;
  } else {
    a->user = StringField(spec, "user");
    a->groups = StringList(spec, "groups");
    if (a->user.empty() && a->groups.empty()) {
      return ReplyError(call, Invalid(t.kind, t.group, "", "spec.user", "FieldValueInvalid",
                                      "Invalid value: \"\": at least one of user or group must be specified"));
    }
  }
  if (t.kind == "LocalSubjectAccessReview") {
    // The namespace in the path decides. In dev, a review naming no namespace is evaluated for
    // dev, one naming prod gets a 422, and so does one without resourceAttributes.
    if (!a->resource_request || (!a->ns.empty() && a->ns != call.attrs.ns)) {
      return ReplyError(call, Invalid(t.kind, t.group, "", "spec.resourceAttributes.namespace", "FieldValueInvalid",
                                      "Invalid value: " + kl::gofmt::Quote(a->ns) +
                                          ": must match metadata.namespace"));
    }
    a->ns = call.attrs.ns;
  }
  ReplyJson(call, 201, Answer(body, t, ReviewStatus(Evaluate(api, *a))));
}

void ServeRulesReview(const AuthApi& api, const User& user, Call& call, const json& body, const ResourceType& t) {
  std::string ns = StringField(Obj(body, "spec"), "namespace");
  std::vector<std::string> errors;
  std::vector<PolicyRule> rules;
  if (api.rbac != nullptr) {
    rules = api.rbac->RulesFor(user, ns, &errors);
  } else {
    // Without RBAC nothing restricts the user but deny rules, so the answer is one wildcard rule
    // for resources and one for URLs. The deny rules themselves are not reflected in this review.
    rules = {{{"*"}, {"*"}, {"*"}, {}, {}}, {{"*"}, {}, {}, {}, {"*"}}};
  }
  json resource_rules = json::array();
  json non_resource_rules = json::array();
  for (const auto& r : rules) {
    // Resources and URLs are tested independently, so one rule can add an entry to both lists.
    if (!r.resources.empty() || !r.api_groups.empty()) {
      json rr = {{"verbs", r.verbs}, {"apiGroups", r.api_groups}, {"resources", r.resources}};
      if (!r.resource_names.empty()) rr["resourceNames"] = r.resource_names;
      resource_rules.push_back(rr);
    }
    if (!r.non_resource_urls.empty()) {
      non_resource_rules.push_back({{"verbs", r.verbs}, {"nonResourceURLs", r.non_resource_urls}});
    }
  }
  json status = {{"resourceRules", resource_rules}, {"nonResourceRules", non_resource_rules}, {"incomplete", false}};
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
    // A single error is reported as it is; a and b become [a, b].
    status["evaluationError"] = errors.size() == 1 ? joined : "[" + joined + "]";
  }
  ReplyJson(call, 201, Answer(body, t, status));
}

// A bad token is a normal result and not a request error: the reply is 201 as well, with an error
// text and no authenticated field.
void ServeTokenReview(const AuthApi& api, Call& call, const json& body, const ResourceType& t) {
  auto user = api.authn.AuthenticateToken(StringField(Obj(body, "spec"), "token"));
  json status;
  if (user) {
    status = {{"authenticated", true}, {"user", UserInfo(*user)}, {"audiences", {kApiAudience}}};
  } else {
    status = {{"user", json::object()}, {"error", "invalid bearer token"}};
  }
  ReplyJson(call, 201, Answer(body, t, status));
}

// Issues a token for the service account named in the path. The body's metadata may repeat that
// name and namespace but must not differ. The checks run before IssueBound, so a refused request
// produces no token.
void ServeTokenRequest(const AuthApi& api, Call& call, const json& body, const ResourceType& t) {
  const auto& a = call.attrs;
  json md = Obj(body, "metadata");
  if (!StringField(md, "name").empty() && StringField(md, "name") != a.name) {
    return ReplyError(call, Invalid(t.kind, t.group, a.name, "metadata.name", "FieldValueInvalid",
                                    "Invalid value: " + kl::gofmt::Quote(StringField(md, "name")) +
                                        ": must match the service account name if specified"));
  }
  if (!StringField(md, "namespace").empty() && StringField(md, "namespace") != a.ns) {
    return ReplyError(call, Invalid(t.kind, t.group, a.name, "metadata.namespace", "FieldValueInvalid",
                                    "Invalid value: " + kl::gofmt::Quote(StringField(md, "namespace")) +
                                        ": must match the service account namespace if specified"));
  }
  auto sa = api.store.Get("v1", "ServiceAccount", a.ns, a.name);
  if (!sa) return ReplyError(call, sa.error());
  json spec = Obj(body, "spec");
  if (spec.is_null()) spec = json::object();
  std::vector<std::string> audiences = StringList(spec, "audiences");
  // A missing audience list, or one without strings, falls back to the API server's own audience.
  if (audiences.empty()) audiences = {kApiAudience};
  std::int64_t seconds = 3600;
  if (spec.contains("expirationSeconds") && !spec["expirationSeconds"].is_null()) {
    if (!spec["expirationSeconds"].is_number_integer()) {
      return ReplyError(call, BadRequest("TokenRequest in version \"v1\" cannot be handled as a TokenRequest: json: "
                                         "cannot unmarshal into Go struct field TokenRequestSpec.spec.expirationSeconds "
                                         "of type int64"));
    }
    seconds = spec["expirationSeconds"].get<std::int64_t>();
  }
  // Both ends are allowed: 600 and 4294967296 pass, 599 and 4294967297 do not. The 64-bit one is
  // needed because shifting a 32-bit int by 32 is undefined.
  if (seconds < 600 || seconds > (std::int64_t{1} << 32)) {
    return ReplyError(call, Invalid(t.kind, t.group, "", "spec.expirationSeconds", "FieldValueInvalid",
                                    "Invalid value: " + std::to_string(seconds) + ": may not specify a duration " +
                                        (seconds < 600 ? "less than 10 minutes" : "larger than 2^32 seconds")));
  }
  // Stays null for a token tied to nothing but its service account.
  json bound;
  json ref = Obj(spec, "boundObjectRef");
  if (!ref.is_null()) {
    std::string kind = StringField(ref, "kind");
    if (kind == "Pod" || kind == "Node") {
      // Pods and nodes get a not-found reply whatever the name, without a store lookup.
      return ReplyError(call, NotFound(kind == "Pod" ? "pods" : "nodes", "", StringField(ref, "name")));
    }
    if (kind != "Secret") return ReplyError(call, BadRequest("cannot bind token for object of kind " + kind));
    // Looked up in the service account's namespace, so a secret elsewhere cannot be bound.
    auto secret = api.store.Get("v1", "Secret", a.ns, StringField(ref, "name"));
    if (!secret) return ReplyError(call, secret.error());
    std::string uid = StringField(ref, "uid");
    // A secret that was deleted and recreated keeps its name but has another uid. Giving the uid
    // is optional; without it the name decides.
    if (!uid.empty() && uid != (*secret)["metadata"].value("uid", "")) {
      return ReplyError(call, Conflict("secrets", "", StringField(ref, "name"),
                                       "the UID in the bound object reference (" + uid +
                                           ") does not match the UID in record. The object might have been deleted "
                                           "and then recreated"));
    }
    bound = *secret;
    // Set so that the object handed to IssueBound names its kind, whatever the stored copy
    // contains.
    bound["kind"] = "Secret";
  }
  auto issued = api.authn.tokens().IssueBound(*sa, audiences, seconds, bound);
  // Reports the values in effect, so a request without audiences or expirationSeconds shows the
  // default audience and 3600. boundObjectRef is null when none was given.
  json out_spec = {{"audiences", audiences}, {"expirationSeconds", seconds}, {"boundObjectRef", ref}};
  json out = {{"kind", t.kind},
              {"apiVersion", t.ApiVersion()},
              {"metadata", {{"name", a.name}, {"namespace", a.ns}, {"creationTimestamp", NowRfc3339()}}},
              {"spec", out_spec},
              {"status",
               {{"token", issued.token}, {"expirationTimestamp", kl::gofmt::Rfc3339(static_cast<std::time_t>(issued.expires))}}}};
  ReplyJson(call, 201, out);
}

}  // namespace

// Deny rules come first, so they also hold for system:masters and when RBAC is off, where the
// answer would otherwise be yes.
Decision Evaluate(const AuthApi& api, const RequestAttributes& a) {
  if (api.controls.Denied(a)) return {false, true, "denied by a kubesim deny rule"};
  if (api.rbac == nullptr) return {true, false, ""};
  return api.rbac->Authorize(a);
}

// Returns false with nothing sent when the path is not one of these APIs, so the caller goes on to
// other handlers. True means a reply has been made, possibly an error.
bool ServeAuthApi(const AuthApi& api, const User& user, Call& call) {
  const auto& a = call.attrs;
  if (!a.resource_request || a.api_version != "v1") return false;
  ResourceType t;
  bool self_review = false;
  if (a.api_group == kAuthz && a.name.empty()) {
    // Scope is part of the match: localsubjectaccessreviews needs a namespace in the path, and the
    // other reviews must have none.
    if (a.resource == "selfsubjectaccessreviews" && a.ns.empty()) {
      t = Kind(kAuthz, "SelfSubjectAccessReview");
    } else if (a.resource == "subjectaccessreviews" && a.ns.empty()) {
      t = Kind(kAuthz, "SubjectAccessReview");
    } else if (a.resource == "localsubjectaccessreviews" && !a.ns.empty()) {
      t = Kind(kAuthz, "LocalSubjectAccessReview");
    } else if (a.resource == "selfsubjectrulesreviews" && a.ns.empty()) {
      t = Kind(kAuthz, "SelfSubjectRulesReview");
    } else {
      return false;
    }
  } else if (a.api_group == kAuthn && a.name.empty() && a.ns.empty()) {
    if (a.resource == "selfsubjectreviews") {
      t = Kind(kAuthn, "SelfSubjectReview");
      self_review = true;
    } else if (a.resource == "tokenreviews") {
      t = Kind(kAuthn, "TokenReview");
    } else {
      return false;
    }
  } else if (a.api_group.empty() && a.resource == "serviceaccounts" && a.subresource == "token" && !a.ns.empty()) {
    // The path lies under the core group, yet the kind belongs to authentication.k8s.io.
    t = Kind(kAuthn, "TokenRequest");
  } else {
    return false;
  }
  // Checked after the path has matched, so reading tokenreviews gives 405 and not the 404 of an
  // unknown resource.
  if (a.verb != "create") {
    ReplyError(call, MethodNotSupported(a.verb, a.resource, a.api_group));
    return true;
  }
  auto body = DecodeObject(call, t, true);
  // An empty body is accepted for SelfSubjectReview, which asks nothing beyond who the caller is.
  // With a nonempty body a decoding error is reported there too.
  if (!body && !(self_review && call.req.body.empty())) {
    ReplyError(call, body.error());
    return true;
  }
  json object = body ? *body : json::object();
  // Answer sets keys on this value, which needs an object.
  if (!object.is_object()) object = json::object();
  if (self_review) {
    // user is the identity after impersonation, so an impersonating client sees whom it acts as.
    ReplyJson(call, 201, Answer(object, t, {{"userInfo", UserInfo(user)}}));
  } else if (t.kind == "SelfSubjectRulesReview") {
    ServeRulesReview(api, user, call, object, t);
  } else if (t.kind == "TokenReview") {
    ServeTokenReview(api, call, object, t);
  } else if (t.kind == "TokenRequest") {
    ServeTokenRequest(api, call, object, t);
  } else {
    ServeAccessReview(api, user, call, object, t);
  }
  return true;
}

}  // namespace kl::kubesim
