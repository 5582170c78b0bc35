/*
 * Carries the runtime's API calls to the kube client and counts how each one ended. Reads return
 * what the client hands back, with List unpacking the reply into an ObjectList. Creates, updates
 * and patches build a local JSON object that carries apiVersion and kind, pass it to the client
 * and return that same object on success. Count sits between the client and the caller, so a
 * failed request is counted before its error is passed on.
 */
#include "runtime/kube_api_client.h"

#include <nlohmann/json.hpp>

#include "kube/go_json.h"
#include "runtime/metrics.h"

namespace kl::runtime {

namespace {

// For calls where the caller names an object but has no body for it. An empty ns leaves the key
// out altogether, as cluster-scoped objects have no namespace.
Json Skeleton(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  Json obj = {{"apiVersion", gvk.ApiVersion()}, {"kind", gvk.kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) obj["metadata"]["namespace"] = ns;
  return obj;
}

// Works on a copy, so the caller's object stays as it was. Kubernetes often omits apiVersion and
// kind on the items of a list; stamping them here lets such an item go straight back into an
// update.
Json WithKind(const GroupVersionKind& gvk, const Json& object) {
  Json obj = object;
  obj["apiVersion"] = gvk.ApiVersion();
  obj["kind"] = gvk.kind;
  return obj;
}

}  // namespace

KubeApiClient::KubeApiClient(kube::Client client, std::string host, metrics::Registry* registry)
    : client_(std::move(client)), host_(std::move(host)) {
  if (registry != nullptr) {
    requests_ = &registry->Counters("rest_client_requests_total",
                                    "Number of HTTP requests, partitioned by status code, method, and host.",
                                    {"code", "method", "host"});
  }
}

// The request has already run when this is entered, because its result is the argument. A success
// carries no code, so ok_code stands in for it. A 404 reply is counted as "404", and an error
// without a status, or with code 0, as "<error>".
template <class T>
T KubeApiClient::Count(const char* method, T result, const char* ok_code) {
  if (requests_ == nullptr) return result;
  std::string code = ok_code;
  if (!result) {
    const ApiStatus* st = result.error().Status();
    code = st != nullptr && st->code != 0 ? std::to_string(st->code) : "<error>";
  }
  requests_->With({code, method, host_}).Inc();
  return result;
}

Result<Json> KubeApiClient::Get(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  return Count("GET", client_.Get(gvk, ns, name));
}

Result<ObjectList> KubeApiClient::List(const GroupVersionKind& gvk, const std::string& ns, const ListOptions& o) {
  auto list = Count("GET", client_.List(gvk, ns, o));
  if (!list) return Fail(list.error());
  ObjectList out;
  // Missing or null items give an empty list, not an error; a Go server can write null for an
  // empty slice.
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    out.items.reserve(items->size());
    for (auto& item : *items) out.items.push_back(std::move(item));
  }
  const Json meta = list->value("metadata", Json::object());
  out.resource_version = meta.value("resourceVersion", "");
  out.continue_token = meta.value("continue", "");
  return out;
}

Result<Json> KubeApiClient::Create(const GroupVersionKind& gvk, const Json& object) {
  Json obj = WithKind(gvk, object);
  // The API server answers a create with 201, so the default label of 200 would be wrong here.
  auto r = Count("POST", client_.Create(obj), "201");
  if (!r) return Fail(r.error());
  return obj;
}

Result<Json> KubeApiClient::Update(const GroupVersionKind& gvk, const Json& object) {
  Json obj = WithKind(gvk, object);
  auto r = Count("PUT", client_.Update(obj));
  if (!r) return Fail(r.error());
  return obj;
}

Result<Json> KubeApiClient::Patch(const GroupVersionKind& gvk, const std::string& ns, const std::string& name,
                                  PatchType type, const Json& patch) {
  Json obj = Skeleton(gvk, ns, name);
  auto r = Count("PATCH", client_.Patch(obj, type, kube::GoMarshal(patch)));
  if (!r) return Fail(r.error());
  return obj;
}

Result<Json> KubeApiClient::UpdateStatus(const GroupVersionKind& gvk, const Json& object) {
  Json obj = WithKind(gvk, object);
  auto r = Count("PUT", client_.UpdateStatus(obj));
  if (!r) return Fail(r.error());
  return obj;
}

Result<Json> KubeApiClient::PatchStatus(const GroupVersionKind& gvk, const std::string& ns, const std::string& name,
                                        PatchType type, const Json& patch) {
  Json obj = Skeleton(gvk, ns, name);
  // Differs from Patch only in naming the status subresource.
  auto r = Count("PATCH", client_.Patch(obj, type, kube::GoMarshal(patch), {}, "status"));
  if (!r) return Fail(r.error());
  return obj;
}

Result<void> KubeApiClient::Delete(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  return Count("DELETE", client_.Delete(Skeleton(gvk, ns, name)));
}

Result<void> KubeApiClient::Watch(const GroupVersionKind& gvk, const std::string& ns, const WatchOptions& o,
                                  const std::function<bool(WatchEvent&)>& on_event, std::stop_token stop) {
  // Counted once, when the stream opens; events and the way the stream ends are not.
  auto watcher = Count("GET", client_.Watch(gvk, ns, o));
  if (!watcher) return Fail(watcher.error());
  kube::Watcher* w = watcher->get();
  // Declared after watcher, so it is destroyed first, and its destructor waits for a callback
  // running on another thread. Stop therefore cannot reach a watcher that is already freed.
  std::stop_callback on_stop(stop, [w] { w->Stop(); });
  // With a token stopped earlier the callback has run inside the constructor above, before Run;
  // returning here means Run need not notice that.
  if (stop.stop_requested()) return {};
  return w->Run([&](WatchEvent& ev) { return on_event(ev); });
}

}  // namespace kl::runtime
