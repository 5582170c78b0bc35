/*
 * Turns the raw bytes of one admission review into an encoded answer. ServeAdmission checks the
 * body and content type, has ParseAdmissionReview fill an AdmissionRequest, runs the handler on it
 * and passes the result to Encode, which writes the JSON by hand. Handlers can build their results
 * with Allowed, Denied, Errored or the two patch helpers. A failure at any of these stages becomes
 * an encoded refusal, so the HTTP status is 200 throughout and the outcome travels in the body and
 * in response_code.
 */
#include "runtime/admission.h"

#include <exception>

#include "base/json_parse.h"

#include "kube/base64.h"
#include "kube/go_json.h"
#include "kube/patch.h"

namespace kl::runtime {

AdmissionResponse Allowed(const std::string& message) {
  AdmissionResponse r;
  r.allowed = true;
  r.code = 200;
  r.message = message;
  return r;
}

AdmissionResponse Denied(const std::string& message) {
  AdmissionResponse r;
  r.allowed = false;
  r.code = 403;
  r.reason = "Forbidden";
  r.message = message;
  return r;
}

AdmissionResponse Errored(int code, const std::string& message) {
  AdmissionResponse r;
  r.allowed = false;
  r.code = code;
  r.message = message;
  return r;
}

AdmissionResponse PatchResponseFromRaw(const nlohmann::json& original, const nlohmann::json& current) {
  return PatchResponseFromOperations(kube::CreateJsonPatch(original, current));
}

// The code stays 0 here, which Encode and ServeAdmission both turn into 200. With no operations
// the patch stays unset rather than holding an empty array, so Encode leaves out patch and
// patchType together.
AdmissionResponse PatchResponseFromOperations(const std::vector<kube::JsonPatchOperation>& ops) {
  AdmissionResponse r;
  r.allowed = true;
  if (ops.empty()) return r;
  r.patch = kube::MarshalJsonPatch(ops);
  return r;
}

Result<const nlohmann::json*> DecodeObject(const AdmissionRequest& request) {
  // An absent object and an explicit JSON null both arrive here as null. The pointer returned
  // otherwise aims into the request, so it must not outlive it.
  if (request.object.is_null()) return Fail("there is no content to decode");
  return &request.object;
}

// Writes *api_version only once kind and version are accepted; an earlier failure leaves it
// untouched.
Result<AdmissionRequest> ParseAdmissionReview(const std::string& body, std::string* api_version) {
  auto doc = kube::ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("couldn't get version/kind; json parse error: expected an object");
  auto av = StringMember(*doc, "apiVersion", "");
  // When apiVersion fails, its error is carried over into kind, so the single check below covers
  // both and *av may be read after it.
  auto kind = av ? StringMember(*doc, "kind", "") : av;
  if (!kind) return Fail(kind.error().Wrap("couldn't get version/kind; json parse error"));
  if (*kind != "AdmissionReview" || (*av != "admission.k8s.io/v1" && *av != "admission.k8s.io/v1beta1")) {
    return Fail("no kind \"" + *kind + "\" is registered for version \"" + *av + "\"");
  }
  *api_version = *av;
  auto req = doc->find("request");
  if (req == doc->end() || !req->is_object()) return Fail("admission review has no request");
  AdmissionRequest out;
  // Every string field is checked: a number where a string belongs is a bad request, never a throw.
  struct Field {
    const nlohmann::json* object;
    const char* key;
    const char* where;
    std::string* into;
  };
  // Stands in for a kind or resource that is absent or not an object, so the field loop has an
  // object to look into and needs no null check.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* kind_obj = &kEmpty;
  if (auto k = req->find("kind"); k != req->end() && k->is_object()) kind_obj = &*k;
  const nlohmann::json* resource_obj = &kEmpty;
  if (auto r = req->find("resource"); r != req->end() && r->is_object()) resource_obj = &*r;
  // The targets point into out, so out must stay where it is until the loop below has run.
  const Field fields[] = {
      {&*req, "uid", "AdmissionRequest", &out.uid},
      {kind_obj, "group", "AdmissionRequest.kind", &out.kind.group},
      {kind_obj, "version", "AdmissionRequest.kind", &out.kind.version},
      {kind_obj, "kind", "AdmissionRequest.kind", &out.kind.kind},
      {resource_obj, "resource", "AdmissionRequest.resource", &out.resource},
      {&*req, "subResource", "AdmissionRequest", &out.sub_resource},
      {&*req, "name", "AdmissionRequest", &out.name},
      {&*req, "namespace", "AdmissionRequest", &out.namespace_name},
      {&*req, "operation", "AdmissionRequest", &out.operation},
  };
  for (const auto& f : fields) {
    auto v = StringMember(*f.object, f.key, f.where);
    if (!v) return Fail(v.error());
    *f.into = std::move(*v);
  }
  // Moved out of the local document instead of copied, so these members must not be read from req
  // afterwards.
  if (auto o = req->find("object"); o != req->end()) out.object = std::move(*o);
  if (auto o = req->find("oldObject"); o != req->end()) out.old_object = std::move(*o);
  // A null dryRun counts as absent and leaves the default false. The type is checked first because
  // get<bool>() throws on another type.
  if (auto d = req->find("dryRun"); d != req->end() && !d->is_null()) {
    if (!d->is_boolean()) return Fail("json: cannot unmarshal into Go struct field AdmissionRequest.dryRun of type bool");
    out.dry_run = d->get<bool>();
  }
  // Unlike object and oldObject, an absent or null userInfo becomes an empty object.
  out.user_info = nlohmann::json::object();
  if (auto u = req->find("userInfo"); u != req->end() && !u->is_null()) out.user_info = std::move(*u);
  return out;
}

namespace {

// The answer as Go marshals the review decoded into a map: keys in bytewise order at every level.
// Written piece by piece, as it is on every admission.
std::string Encode(const std::string& api_version, const std::string& uid, const AdmissionResponse& r) {
  std::string out;
  // Base64 turns 3 bytes into 4, and the extra 4 covers the rounding: a 100-byte patch reserves
  // 133 + 4 = 137 for the 136 characters it needs. Escaping can still make the string grow beyond
  // this.
  out.reserve(192 + uid.size() + r.message.size() + (r.patch ? r.patch->size() * 4 / 3 + 4 : 0));
  out += "{\"apiVersion\":";
  kube::AppendGoString(out, api_version);
  out += ",\"kind\":\"AdmissionReview\",\"response\":{\"allowed\":";
  out += r.allowed ? "true" : "false";
  if (r.patch) {
    out += ",\"patch\":";
    kube::AppendGoString(out, kube::Base64Encode(*r.patch));
    out += ",\"patchType\":\"JSONPatch\"";
  }
  out += ",\"status\":{\"code\":";
  out += std::to_string(r.code == 0 ? 200 : r.code);
  if (!r.message.empty()) {
    out += ",\"message\":";
    kube::AppendGoString(out, r.message);
  }
  // Written even though it is empty, between message and reason to keep the bytewise key order.
  out += ",\"metadata\":{}";
  if (!r.reason.empty()) {
    out += ",\"reason\":";
    kube::AppendGoString(out, r.reason);
  }
  // The brace closes status, so uid and warnings belong to response.
  out += "},\"uid\":";
  kube::AppendGoString(out, uid);
  if (!r.warnings.empty()) {
    out += ",\"warnings\":[";
    for (size_t i = 0; i < r.warnings.size(); ++i) {
      if (i > 0) out.push_back(',');
      kube::AppendGoString(out, r.warnings[i]);
    }
    out.push_back(']');
  }
  out += "}}\n";
  return out;
}

}  // namespace

ServedReview ServeAdmission(const AdmissionHandler& handler, const std::string& body,
                            const std::string& content_type, bool body_too_large) {
  const std::string default_version = "admission.k8s.io/v1";
  // Used before a request has been parsed, so there is no uid to echo. The version is the default
  // even if the body named v1beta1.
  auto errored = [&](int code, const std::string& msg) {
    return ServedReview{200, Encode(default_version, "", Errored(code, msg)), code};
  };
  // The flag is needed besides the size: a transport that stops reading at the limit can hand over
  // exactly 7340032 bytes, which the comparison alone accepts.
  if (body_too_large || body.size() > kMaxAdmissionBodyBytes) {
    return errored(413, "request entity is too large; limit is " + std::to_string(kMaxAdmissionBodyBytes) + " bytes");
  }
  if (body.empty()) return errored(400, "request body is empty");
  if (content_type != "application/json") {
    return errored(400, "contentType=" + content_type + ", expected application/json");
  }
  std::string api_version;
  auto req = ParseAdmissionReview(body, &api_version);
  if (!req) return errored(400, req.error().Message());
  AdmissionResponse resp;
  // Exceptions end here and become ordinary responses, so the answer still carries the review's
  // own uid and apiVersion.
  try {
    resp = handler(*req);
  } catch (const std::exception& e) {
    resp = Errored(500, std::string("panic: ") + e.what() + " [recovered]");
  } catch (...) {
    resp = Errored(500, "panic: unknown [recovered]");
  }
  // The same mapping of 0 to 200 as in Encode, so the reported code equals the one in the body.
  int code = resp.code == 0 ? 200 : resp.code;
  return ServedReview{200, Encode(api_version, req->uid, resp), code};
}

}  // namespace kl::runtime
