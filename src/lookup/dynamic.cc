/*
 * Adapts the kube client to the interfaces of the installer and the operator, and builds two
 * operations on top. The factory turns group, version, resource and namespace into a
 * dynamicResourceClient, whose methods pass calls on to one ResourceClient and wrap its watches.
 * DeleteResource works from an object's own fields and goes through such a factory, whereas
 * PatchKessaroService uses the typed client directly. Failures come back as results, with context
 * added by those two operations.
 */
#include "lookup/dynamic.h"

#include "kube/go_json.h"
#include "kube/object.h"
#include "kube/patch.h"
#include "kube/watch.h"

namespace kl::lookup {
namespace {

// Gives a kube::Watcher the installer's stream interface. It owns the watcher, so destroying the
// stream destroys the watcher too.
class ClientWatchStream : public installer::WatchStream {
 public:
  explicit ClientWatchStream(std::unique_ptr<kube::Watcher> watcher) : watcher_(std::move(watcher)) {}
  Result<std::optional<installer::WatchEvent>> Next() override { return watcher_->Next(); }
  void Stop() override { watcher_->Stop(); }

 private:
  std::unique_ptr<kube::Watcher> watcher_;
};

// Shared by both factory methods so that they address a resource identically.
kube::ResourceClient ResourceFor(const kube::DynamicClient& client, std::string_view group, std::string_view version,
                                 const installer::ApiResource& resource, std::string_view ns) {
  // Only the resource's name is taken from the description.
  return client.Resource({std::string(group), std::string(version), resource.name}).Namespace(std::string(ns));
}

}  // namespace

Result<std::unique_ptr<installer::Dynamic>> dynamicFactory::ClientForGroupVersionResource(
    std::string_view group, std::string_view version, const installer::ApiResource& resource, std::string_view ns) {
  // The same class backs both client shapes; only the interface it is returned through differs.
  // Each call creates a new object, owned by the caller.
  return std::unique_ptr<installer::Dynamic>(
      std::make_unique<dynamicResourceClient>(ResourceFor(client_, group, version, resource, ns)));
}

std::shared_ptr<installer::DynamicInformerFactory> dynamicFactory::DynamicSharedInformerFactory() {
  // The informer factory receives its own copy of the client, so it does not refer back to this
  // object.
  return std::make_shared<dynamicInformerFactory>(client_);
}

Result<std::unique_ptr<Dynamic>> dynamicFactory::PluginClientForGroupVersionResource(
    std::string_view group, std::string_view version, const installer::ApiResource& resource, std::string_view ns) {
  return std::unique_ptr<Dynamic>(
      std::make_unique<dynamicResourceClient>(ResourceFor(client_, group, version, resource, ns)));
}

Result<nlohmann::json> dynamicResourceClient::Create(const nlohmann::json& object) { return resource_.Create(object); }

Result<void> dynamicResourceClient::Delete(std::string_view name, const installer::DeleteOptions& options) {
  return resource_.Delete(std::string(name), options);
}

Result<void> dynamicResourceClient::DeleteCollection(const installer::DeleteOptions& options,
                                                     const installer::ListOptions& list_options) {
  return resource_.DeleteCollection(options, list_options);
}

// The options are accepted for the interface's sake and have no effect.
Result<nlohmann::json> dynamicResourceClient::Get(std::string_view name, const installer::GetOptions& /*options*/) {
  return resource_.Get(std::string(name));
}

Result<nlohmann::json> dynamicResourceClient::List(const installer::ListOptions& options) {
  return resource_.List(options);
}

// The operator's overload has no type argument and sends a merge patch; the installer's overload
// below lets the caller choose.
Result<nlohmann::json> dynamicResourceClient::Patch(std::string_view name, std::string_view data) {
  return resource_.Patch(std::string(name), kube::PatchType::kMerge, std::string(data));
}

Result<nlohmann::json> dynamicResourceClient::Patch(std::string_view name, installer::PatchType type,
                                                    std::string_view patch) {
  // An apply patch needs a field manager, which this call does not carry; an API server would refuse it.
  if (type == kube::PatchType::kApply) return Fail("server-side apply patches are not supported");
  return resource_.Patch(std::string(name), type, std::string(patch));
}

Result<nlohmann::json> dynamicResourceClient::UpdateStatus(const nlohmann::json& object,
                                                           const installer::UpdateOptions& options) {
  return resource_.UpdateStatus(object, options);
}

Result<std::unique_ptr<installer::WatchStream>> dynamicResourceClient::Watch(const installer::WatchOptions& options) {
  auto w = resource_.Watch(options);
  // A watch that cannot be opened fails here; errors after that come from the stream's Next().
  if (!w) return Fail(w.error());
  return std::unique_ptr<installer::WatchStream>(std::make_unique<ClientWatchStream>(std::move(*w)));
}

const std::map<std::string, std::string>& KindToResource() {
  // Built once, on first use, and never changed, so the returned reference stays valid. The keys
  // are bare kinds without a group, so two groups cannot both have an entry for the same kind.
  static const std::map<std::string, std::string> table = {
      {"CustomResourceDefinition", "customresourcedefinitions"},
      {"Namespace", "namespaces"},
      {"ClusterRoleBinding", "clusterrolebindings"},
      {"ServiceAccount", "serviceaccounts"},
      {"Deployment", "deployments"},
      {"DaemonSet", "daemonsets"},
      {"Secret", "secrets"},
      {"BackupStorageLocation", "backupstoragelocations"},
      {"VolumeSnapshotLocation", "volumesnapshotlocations"},
  };
  return table;
}

// For a Deployment "web" in namespace "prod" with apiVersion "apps/v1", this deletes "deployments"
// in group "apps", version "v1", and labels its output "Deployment/web".
Result<> DeleteResource(const nlohmann::json& object, DynamicFactory& factory, std::ostream& out) {
  kube::ConstObject o(object);
  std::string kind = o.Kind();
  std::string name = o.Name();
  std::string ns = o.Namespace();
  std::string label = kind + "/" + name;
  out << label << ": attempting to delete resource\n";

  auto gv = kube::GroupVersion::Parse(o.ApiVersion());
  installer::ApiResource resource;
  const auto& table = KindToResource();
  if (auto it = table.find(kind); it != table.end()) resource.name = it->second;
  // Scope is inferred from the object: no namespace means cluster-wide.
  resource.namespaced = !ns.empty();

  auto client = factory.PluginClientForGroupVersionResource(gv.group, gv.version, resource, ns);
  if (!client) return Fail(client.error().Wrap("Error creating client for resource " + label));
  auto deleted = (*client)->Delete(name, installer::DeleteOptions{});
  if (!deleted) {
    // Only "not found" is tolerated, which makes a repeated deletion succeed. The "deleted" line
    // below is then written as well.
    if (!IsNotFound(deleted.error())) return Fail(deleted.error().Wrap("Error deleting resource " + label));
    out << label << ": not found, proceeding\n";
  }
  out << label << ": deleted\n";
  return {};
}

// Compares the JSON of the service before and after the change, so only the differences are sent.
// The caller's object is modified by the callback straight away and still holds that change if a
// later step fails.
Result<api::KessaroService> PatchKessaroService(const kube::Client& client, api::KessaroService& service,
                                                const std::function<void(api::KessaroService&)>& change) {
  // Serialising the model cannot fail; the two marshalling failures of other encoders have no
  // counterpart here.
  nlohmann::json original = api::ToJson(service);
  // The snapshot above must be taken first, or both sides would be equal and the patch empty.
  change(service);
  nlohmann::json updated = api::ToJson(service);
  // In a merge patch a removed member is sent as null: {"a":1,"b":2} changed to {"a":1} gives
  // {"b":null}.
  auto patch = kube::CreateMergePatch(original, updated);
  if (!patch) return Fail(patch.error().Wrap("Failed to creat json merge patch for KessaroService"));
  kube::Object addressed(updated);
  // Typed objects may lack apiVersion and kind, which the client needs to find the URL. They are
  // filled in after the patch was computed, so these defaults do not become part of it.
  if (addressed.ApiVersion().empty()) addressed.SetApiVersion(api::KessaroServiceApiVersion());
  if (addressed.Kind().empty()) addressed.SetKind(api::KessaroServiceKind);
  auto sent = client.Patch(updated, kube::PatchType::kMerge, kube::GoMarshal(*patch));
  if (!sent) return Fail(sent.error().Wrap("Failed to patch KessaroService"));
  // Patch leaves the server's answer in updated, so this decodes what was stored, including
  // changes made by others.
  auto fresh = api::KessaroServiceFromJson(updated);
  if (!fresh) return Fail(fresh.error().Wrap("Failed to patch KessaroService"));
  // Assigned only once decoding has succeeded, so the caller's object is never replaced by a
  // partial answer.
  service = *fresh;
  return *fresh;
}

}  // namespace kl::lookup
