/*
 * Runs the mutating admission webhooks registered in the simulated API server's store, as a real
 * API server would before it saves an object. Admit picks the hooks that match a request by rules
 * and selectors, posts an AdmissionReview to each in turn, and applies the JSON Patch that comes
 * back. The hooks form a chain: each one sees the object as the earlier ones left it. A denial, or
 * a failed call to a hook whose policy is not "Ignore", ends the chain with an error; otherwise
 * the final object is returned.
 */
#include "kubesim/admission.h"

#include <curl/curl.h>

#include <algorithm>

#include "kubesim/object_meta.h"
#include "kubesim/patch.h"
#include "kubesim/selector.h"

namespace kl::kubesim {
namespace {

// "*" in the list matches everything. A list that is absent or not an array matches nothing, so a
// rule without operations never applies.
bool Contains(const json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && (v.get<std::string>() == "*" || v.get<std::string>() == value)) return true;
  }
  return false;
}

bool ResourceMatches(const json& resources, const std::string& resource, const std::string& sub) {
  if (!resources.is_array()) return false;
  std::string full = sub.empty() ? resource : resource + "/" + sub;
  for (const auto& v : resources) {
    if (!v.is_string()) continue;
    std::string r = v.get<std::string>();
    if (r == full || r == "*/*") return true;
    if (r == "*" && sub.empty()) return true;
    if (!sub.empty() && (r == resource + "/*" || r == "*/" + sub)) return true;
  }
  return false;
}

// All parts of the rule must hold. A missing scope means "*", which takes both namespaced and
// cluster-wide types.
bool RuleMatches(const json& rule, const AdmissionRequest& r) {
  if (!Contains(rule.value("operations", json::array()), r.operation)) return false;
  if (!Contains(rule.value("apiGroups", json::array()), r.type->group)) return false;
  if (!Contains(rule.value("apiVersions", json::array()), r.type->version)) return false;
  if (!ResourceMatches(rule.value("resources", json::array()), r.type->resource, r.subresource)) return false;
  std::string scope = rule.value("scope", "*");
  if (scope == "Namespaced" && !r.type->namespaced) return false;
  if (scope == "Cluster" && r.type->namespaced) return false;
  return true;
}

// Gives an empty object when there is nothing to read, so selectors can be evaluated against it as
// "no labels".
json Labels(const json* o) {
  if (o == nullptr || !o->is_object() || !o->contains("metadata")) return json::object();
  return (*o)["metadata"].value("labels", json::object());
}

// Takes the standard and the URL-safe alphabet and skips padding and line breaks. Any other
// character gives an empty result with `ok` false, whereas empty input is valid. For "TQ==", T is
// 19 and Q is 16, so buf is 1232 with 12 bits; shifting out 4 leaves 77, the letter M, and the 4
// spare bits are dropped.
std::string Base64Decode(const std::string& in, bool* ok) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  *ok = true;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = val(c);
    if (v < 0) {
      *ok = false;
      return {};
    }
    // buf is never cleared: older bits run off the top of the unsigned value, and the mask below
    // picks out only the byte that is due.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

// libcurl may deliver the body in several pieces, so each is appended. Returning any other count
// would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct CallResult {
  bool ok = false;
  std::string error;
  std::string body;
};

CallResult Post(const std::string& url, const std::string& body, const std::string& ca_pem, int timeout_seconds,
                const std::string& cert_pem, const std::string& key_pem) {
  CallResult out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl initialisation failed";
    return out;
  }
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, */*");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this text, so `body` must stay alive until the transfer is done. The
  // explicit size below saves it from searching for the end.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kube-apiserver-admission");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds) * 1000L);
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  // The copy flag makes libcurl take its own copy of the PEM text, so the const_cast never leads
  // to a write into the caller's string.
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  if (!ca_pem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert{const_cast<char*>(cert_pem.data()), cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_COPY};
  if (!cert_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Handled after the clean-up above, so the handle and the header list are released on success
  // and failure alike.
  if (rc != CURLE_OK) {
    out.error = rc == CURLE_OPERATION_TIMEDOUT ? "context deadline exceeded" : curl_easy_strerror(rc);
    return out;
  }
  // An HTTP error counts as a failed call even though a body may have arrived; only a 2xx status
  // sets ok.
  if (code < 200 || code > 299) {
    out.error = "the server responded with status " + std::to_string(code);
    return out;
  }
  out.ok = true;
  return out;
}

json Gvr(const ResourceType& t) { return {{"group", t.group}, {"version", t.version}, {"resource", t.resource}}; }
json Gvk(const ResourceType& t) { return {{"group", t.group}, {"version", t.version}, {"kind", t.kind}}; }

}  // namespace

AdmissionCaller::AdmissionCaller(Store& store, std::string client_cert_pem, std::string client_key_pem)
    : store_(store), client_cert_pem_(std::move(client_cert_pem)), client_key_pem_(std::move(client_key_pem)) {}

Outcome<json> AdmissionCaller::Admit(const AdmissionRequest& r) {
  // For a request without an object, such as a deletion, this stays null and is returned as null.
  json object = r.object != nullptr ? *r.object : json();
  // Webhook configurations are not sent to webhooks themselves; otherwise a broken hook could
  // block the change that repairs or removes it.
  if (r.type->group == "admissionregistration.k8s.io") return object;
  auto configs = store_.AllOf("admissionregistration.k8s.io", "mutatingwebhookconfigurations");
  if (configs.empty()) return object;
  // Ordering by name makes the chain repeatable. Within one configuration the hooks run as listed.
  std::sort(configs.begin(), configs.end(), [](const json& a, const json& b) {
    return a["metadata"].value("name", "") < b["metadata"].value("name", "");
  });
  for (const auto& config : configs) {
    for (const auto& hook : config.value("webhooks", json::array())) {
      std::string hook_name = hook.value("name", "");
      bool matched = false;
      for (const auto& rule : hook.value("rules", json::array())) matched = matched || RuleMatches(rule, r);
      if (!matched) continue;
      if (hook.contains("namespaceSelector")) {
        auto sel = FromLabelSelectorJson(hook["namespaceSelector"]);
        // Stays null for cluster-wide types other than namespaces, and null means that the
        // namespace selector is not applied.
        json labels;
        if (r.type->resource == "namespaces" && r.type->group.empty()) {
          // A namespace is judged by its own labels, taken from the old object when the request
          // has no new one.
          labels = Labels(r.object != nullptr ? r.object : r.old_object);
        } else if (r.type->namespaced) {
          labels = store_.NamespaceLabels(r.ns);
          // An unknown namespace counts as one without labels. Left null, it would skip the
          // selector instead.
          if (labels.is_null()) labels = json::object();
        }
        if (!labels.is_null() && !sel.Matches(labels)) continue;
      }
      if (hook.contains("objectSelector")) {
        auto sel = FromLabelSelectorJson(hook["objectSelector"]);
        // Either side may match, so an update that removes the selected label still reaches the
        // hook. The new side includes the patches made so far.
        if (!sel.Matches(Labels(r.object != nullptr ? &object : nullptr)) && !sel.Matches(Labels(r.old_object))) continue;
      }
      int timeout = hook.value("timeoutSeconds", 10);
      std::string url = hook.value("clientConfig", json::object()).value("url", "");
      // Tells the hook its time limit. A URL ending in "/mutate" gets "?timeout=10s" with the
      // default, and one that already has a query gets "&timeout=10s".
      url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("timeout=") + std::to_string(timeout) + "s";
      bool ok_ca = true;
      std::string ca = Base64Decode(hook.value("clientConfig", json::object()).value("caBundle", ""), &ok_ca);
      std::string uid = NewUid();
      json request = {{"uid", uid},
                      {"kind", Gvk(*r.type)},
                      {"resource", Gvr(*r.type)},
                      {"requestKind", Gvk(*r.type)},
                      {"requestResource", Gvr(*r.type)},
                      {"name", r.name},
                      {"namespace", r.ns},
                      {"operation", r.operation},
                      {"userInfo", {{"username", r.attrs ? r.attrs->user : ""}, {"groups", r.attrs ? r.attrs->groups : std::vector<std::string>{}}}},
                      {"object", r.object != nullptr ? object : json()},
                      {"oldObject", r.old_object != nullptr ? *r.old_object : json()},
                      {"dryRun", r.dry_run}};
      if (!r.subresource.empty()) {
        request["subResource"] = r.subresource;
        request["requestSubResource"] = r.subresource;
      }
      if (r.ns.empty()) request.erase("namespace");
      const char* options_kind = r.operation == "CREATE" ? "CreateOptions" : r.operation == "UPDATE" ? "UpdateOptions" : "DeleteOptions";
      request["options"] = {{"kind", options_kind}, {"apiVersion", "meta.k8s.io/v1"}};
      json review = {{"kind", "AdmissionReview"}, {"apiVersion", "admission.k8s.io/v1"}, {"request", request}};
      // Only "Ignore" lets the chain go on after a failure; a missing or unknown policy counts as
      // "Fail".
      bool fail_closed = hook.value("failurePolicy", "Fail") != "Ignore";
      auto failure = [&](const std::string& why) -> Outcome<json> {
        return Err(InternalError("failed calling webhook \"" + hook_name + "\": failed to call webhook: Post \"" + url +
                                 "\": " + why));
      };
      CallResult res = Post(url, review.dump(), ca, timeout, client_cert_pem_, client_key_pem_);
      if (!res.ok) {
        if (fail_closed) return failure(res.error);
        continue;
      }
      json answer;
      try {
        answer = json::parse(res.body);
      } catch (const std::exception& e) {
        if (fail_closed) return failure(std::string("received invalid webhook response: ") + e.what());
        continue;
      }
      // The answer must echo the uid made for this call, which ties it to this very request.
      if (answer.value("kind", "") != "AdmissionReview" || answer.value("apiVersion", "") != "admission.k8s.io/v1" ||
          !answer.contains("response") || answer["response"].value("uid", "") != uid) {
        if (fail_closed) return failure("received invalid webhook response: expected response.uid=\"" + uid + "\"");
        continue;
      }
      const json& resp = answer["response"];
      // A missing "allowed" is a denial, and a denial is final whatever the failure policy says.
      if (!resp.value("allowed", false)) {
        json st = resp.value("status", json::object());
        int code = st.value("code", 403);
        // A denial must not carry a success status: a hook that sends 200 here yields 400.
        if (code < 400) code = 400;
        std::string msg = st.value("message", "");
        std::string text = "admission webhook \"" + hook_name + "\" denied the request" +
                           (msg.empty() ? " without explanation" : ": " + msg);
        return Err(ApiError{code, st.value("reason", ""), text, st.contains("details") ? st["details"] : json()});
      }
      if (resp.contains("patch") && r.operation != "DELETE" && r.object != nullptr) {
        bool ok = true;
        std::string decoded = Base64Decode(resp.value("patch", ""), &ok);
        json ops;
        try {
          ops = json::parse(decoded);
        } catch (...) {
          ok = false;
        }
        // Bad base64, bad JSON and a missing or different patch type all end here. Under "Ignore"
        // the object then goes on unchanged.
        if (!ok || resp.value("patchType", "") != "JSONPatch") {
          if (fail_closed) return failure("received invalid webhook response: bad patch");
          continue;
        }
        auto patched = ApplyJsonPatch(object, ops);
        if (!patched) {
          if (fail_closed) return Err(InternalError("admission webhook \"" + hook_name + "\" returned an invalid patch"));
          continue;
        }
        object = *patched;
      }
    }
  }
  return object;
}

}  // namespace kl::kubesim
