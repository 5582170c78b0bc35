/*
 * Routes each API verb to a resource client chosen for the object's kind. For looks the kind up in
 * the scheme and ForObject derives the kind and namespace from the object itself; the verb then
 * runs on the resulting ResourceClient. Verbs that change the caller's object pass the answer
 * through Refresh, which replaces the object only on success. The REST client and scheme are
 * shared pointers, and nothing else is kept between calls.
 */
#include "kube/client.h"

#include "base/gofmt.h"
#include "kube/object.h"

namespace kl::kube {

Client::Client(std::shared_ptr<RestClient> rest, std::shared_ptr<const Scheme> scheme)
    : rest_(std::move(rest)), scheme_(std::move(scheme)) {}

Result<Client> Client::New(RestConfig config, std::shared_ptr<const Scheme> scheme) {
  auto rest = RestClient::New(std::move(config));
  if (!rest) return Fail(rest.error());
  return Client(std::move(*rest), std::move(scheme));
}

// Cluster-scoped kinds ignore `ns`, so callers may pass a namespace without knowing the kind's
// scope.
Result<ResourceClient> Client::For(const GroupVersionKind& gvk, const std::string& ns) const {
  const ResourceInfo* info = scheme_->ForGvk(gvk);
  if (info == nullptr) {
    return Fail("no matches for kind " + gofmt::Quote(gvk.kind) + " in version " + gofmt::Quote(gvk.ApiVersion()));
  }
  return ResourceClient(rest_, info->Gvr(), info->namespaced ? ns : "");
}

// Kind and apiVersion are checked before the lookup so an untyped object gets its own error
// instead of "no matches for kind".
Result<ResourceClient> Client::ForObject(const nlohmann::json& obj) const {
  ConstObject o(obj);
  if (o.Kind().empty() || o.ApiVersion().empty()) return Fail("Object 'Kind' is missing in the object");
  return For(o.Gvk(), o.Namespace());
}

// Takes the finished answer, so the request has already been sent from the old contents of `obj`.
// On failure `obj` stays exactly as the caller had it.
Result<void> Client::Refresh(nlohmann::json& obj, Result<nlohmann::json> answer) const {
  if (!answer) return Fail(answer.error());
  ConstObject before(obj);
  // Copied out because the assignment below replaces the document they are read from. They fill
  // whichever of the two fields the answer leaves empty, so `obj` can be used for another call.
  std::string api_version = before.ApiVersion();
  std::string kind = before.Kind();
  obj = std::move(*answer);
  Object after(obj);
  if (after.ApiVersion().empty()) after.SetApiVersion(api_version);
  if (after.Kind().empty()) after.SetKind(kind);
  return {};
}

Result<nlohmann::json> Client::Get(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) const {
  auto rc = For(gvk, ns);
  if (!rc) return Fail(rc.error());
  auto obj = rc->Get(name);
  if (obj && obj->is_object()) {
    Object o(*obj);
    // An answer without a kind is stamped with the requested one; a failed result or a non-object
    // passes through unchanged.
    if (o.Kind().empty()) o.SetGvk(gvk);
  }
  return obj;
}

// The kind comes from `obj`, but the namespace and name come from the arguments; those inside
// `obj` are not consulted.
Result<void> Client::Get(const std::string& ns, const std::string& name, nlohmann::json& obj) const {
  ConstObject o(obj);
  auto got = Get(o.Gvk(), ns, name);
  return Refresh(obj, std::move(got));
}

Result<nlohmann::json> Client::List(const GroupVersionKind& gvk, const std::string& ns,
                                    const ListOptions& options) const {
  auto rc = For(gvk, ns);
  if (!rc) return Fail(rc.error());
  auto list = rc->List(options);
  if (!list) return list;
  // Built-in list items come without apiVersion/kind; give them the listed kind.
  if (auto it = list->find("items"); it != list->end() && it->is_array()) {
    for (auto& item : *it) {
      Object io(item);
      // The item is edited in place through the reference, so the list returned below carries the
      // change. Items that name their own kind keep it.
      if (io.Kind().empty()) io.SetGvk(gvk);
    }
  }
  return list;
}

Result<void> Client::Create(nlohmann::json& obj, const WriteOptions& options) const {
  auto rc = ForObject(obj);
  if (!rc) return Fail(rc.error());
  return Refresh(obj, rc->Create(obj, options));
}

Result<void> Client::Update(nlohmann::json& obj, const WriteOptions& options) const {
  auto rc = ForObject(obj);
  if (!rc) return Fail(rc.error());
  return Refresh(obj, rc->Update(obj, options));
}

Result<void> Client::UpdateStatus(nlohmann::json& obj, const WriteOptions& options) const {
  auto rc = ForObject(obj);
  if (!rc) return Fail(rc.error());
  return Refresh(obj, rc->UpdateStatus(obj, options));
}

// The target's name, namespace and kind are read from `obj`, whose other fields are not sent:
// `patch` alone carries the change.
Result<void> Client::Patch(nlohmann::json& obj, PatchType type, const std::string& patch, const WriteOptions& options,
                           const std::string& subresource) const {
  auto rc = ForObject(obj);
  if (!rc) return Fail(rc.error());
  return Refresh(obj, rc->Patch(ConstObject(obj).Name(), type, patch, options, subresource));
}

// The server's answer is not copied into `obj`, which is const here; only success or failure comes
// back.
Result<void> Client::Delete(const nlohmann::json& obj, const DeleteOptions& options) const {
  auto rc = ForObject(obj);
  if (!rc) return Fail(rc.error());
  return rc->Delete(ConstObject(obj).Name(), options);
}

// Acts on the collection selected by `list_options`, with no single object's name involved. As in
// For, `ns` counts only for namespaced kinds.
Result<void> Client::DeleteAllOf(const GroupVersionKind& gvk, const std::string& ns, const DeleteOptions& options,
                                 const ListOptions& list_options) const {
  auto rc = For(gvk, ns);
  if (!rc) return Fail(rc.error());
  return rc->DeleteCollection(options, list_options);
}

Result<std::unique_ptr<Watcher>> Client::Watch(const GroupVersionKind& gvk, const std::string& ns,
                                               const WatchOptions& options) const {
  auto rc = For(gvk, ns);
  if (!rc) return Fail(rc.error());
  return rc->Watch(options);
}

}  // namespace kl::kube
