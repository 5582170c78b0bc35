#include "runtime/admission.h"

#include <exception>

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
  auto ops = kube::CreateJsonPatch(original, current);
  AdmissionResponse r;
  r.allowed = true;
  if (ops.empty()) return r;
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& op : ops) {
    nlohmann::json o = {{"op", op.op}, {"path", op.path}};
    if (op.op != "remove") o["value"] = op.value != nullptr ? *op.value : nlohmann::json(nullptr);
    arr.push_back(std::move(o));
  }
  r.patch = kube::GoMarshal(arr);
  return r;
}

Result<nlohmann::json> DecodeObject(const AdmissionRequest& request) {
  if (request.object.is_null()) return Fail("there is no content to decode");
  return request.object;
}

Result<AdmissionRequest> ParseAdmissionReview(const std::string& body, std::string* api_version) {
  auto doc = kube::ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("couldn't get version/kind; json parse error: expected an object");
  std::string av = doc->value("apiVersion", "");
  std::string kind = doc->value("kind", "");
  if (kind != "AdmissionReview" || (av != "admission.k8s.io/v1" && av != "admission.k8s.io/v1beta1")) {
    return Fail("no kind \"" + kind + "\" is registered for version \"" + av + "\"");
  }
  *api_version = av;
  auto req = doc->find("request");
  if (req == doc->end() || !req->is_object()) return Fail("admission review has no request");
  AdmissionRequest out;
  try {
    out.uid = req->value("uid", "");
    if (auto k = req->find("kind"); k != req->end() && k->is_object()) {
      out.kind = {k->value("group", ""), k->value("version", ""), k->value("kind", "")};
    }
    if (auto r = req->find("resource"); r != req->end() && r->is_object()) out.resource = r->value("resource", "");
    out.sub_resource = req->value("subResource", "");
    out.name = req->value("name", "");
    out.namespace_name = req->value("namespace", "");
    out.operation = req->value("operation", "");
    out.object = req->value("object", nlohmann::json(nullptr));
    out.old_object = req->value("oldObject", nlohmann::json(nullptr));
    out.dry_run = req->value("dryRun", false);
    out.user_info = req->value("userInfo", nlohmann::json::object());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid admission request: ") + e.what());
  }
  return out;
}

namespace {

std::string Encode(const std::string& api_version, const std::string& uid, const AdmissionResponse& r) {
  nlohmann::json resp = {{"uid", uid}, {"allowed", r.allowed}};
  nlohmann::json status = {{"metadata", nlohmann::json::object()}, {"code", r.code == 0 ? 200 : r.code}};
  if (!r.reason.empty()) status["reason"] = r.reason;
  if (!r.message.empty()) status["message"] = r.message;
  resp["status"] = std::move(status);
  if (r.patch) {
    resp["patch"] = kube::Base64Encode(*r.patch);
    resp["patchType"] = "JSONPatch";
  }
  if (!r.warnings.empty()) resp["warnings"] = r.warnings;
  nlohmann::json review = {{"apiVersion", api_version}, {"kind", "AdmissionReview"}, {"response", std::move(resp)}};
  return kube::GoMarshal(review) + "\n";
}

}  // namespace

ServedReview ServeAdmission(const AdmissionHandler& handler, const std::string& body,
                            const std::string& content_type) {
  const std::string default_version = "admission.k8s.io/v1";
  auto errored = [&](int code, const std::string& msg) {
    return ServedReview{200, Encode(default_version, "", Errored(code, msg)), code};
  };
  if (body.empty()) return errored(400, "request body is empty");
  if (body.size() > kMaxAdmissionBodyBytes) {
    return errored(413, "request entity is too large; limit is " + std::to_string(kMaxAdmissionBodyBytes) + " bytes");
  }
  if (content_type != "application/json") {
    return errored(400, "contentType=" + content_type + ", expected application/json");
  }
  std::string api_version;
  auto req = ParseAdmissionReview(body, &api_version);
  if (!req) return errored(400, req.error().Message());
  AdmissionResponse resp;
  try {
    resp = handler(*req);
  } catch (const std::exception& e) {
    resp = Errored(500, std::string("panic: ") + e.what() + " [recovered]");
  } catch (...) {
    resp = Errored(500, "panic: unknown [recovered]");
  }
  int code = resp.code == 0 ? 200 : resp.code;
  return ServedReview{200, Encode(api_version, req->uid, resp), code};
}

}  // namespace kl::runtime
