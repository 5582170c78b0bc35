/*
 * Reads the operator's settings and service objects from the cluster and turns missing or refused
 * ones into messages for the user. The operator namespace is found by listing Namespaces and
 * testing each one's phase and annotation. The configuration getters share ReadPluginConfig and
 * Entry and differ in whether an absent key is an error. The two annotation functions read a
 * namespace, change it in memory and write it back, while CopySecretInCluster only builds an
 * object and leaves saving to its caller.
 */
#include "lookup/service_lookup.h"

#include "api/names.h"
#include "kube/object.h"

namespace kl::lookup {
namespace {

const kube::GroupVersionKind kNamespaceGvk{"", "v1", "Namespace"};
const kube::GroupVersionKind kConfigMapGvk{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kSecretGvk{"", "v1", "Secret"};

std::string S(std::string_view v) { return std::string(v); }

// The "data" entries of the plugin ConfigMap; a Forbidden read gets the permission prefix.
Result<nlohmann::json> ReadPluginConfig(const kube::Client& client, const std::string& ns) {
  auto cm = client.Get(kConfigMapGvk, ns, S(api::PluginConfigMapName));
  if (!cm) {
    if (IsForbidden(cm.error())) return Fail(cm.error().Wrap("The operation is forbidden due to insufficient permission"));
    return Fail(cm.error());
  }
  auto it = cm->find("data");
  // A ConfigMap without usable data reads as an empty one, so each getter goes on to its own
  // handling of an absent key.
  if (it == cm->end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

// An entry that is absent or not a string gives nullopt. An entry with empty text is present, so
// the getters that insist on a key accept it.
std::optional<std::string> Entry(const nlohmann::json& data, std::string_view key) {
  auto it = data.find(S(key));
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const char* kNoServiceNamespace =
    "The KessaroService configuration namespace was not specified when creating/updating the Kessaro Lumora "
    "Operator Corvel Service";
const char* kNoAwsPlugin =
    "The AWS kessaro plugin image was not specified when creating/updating the Kessaro Lumora Operator Corvel "
    "Service";
const char* kNoLumoraPlugin =
    "The Lumora kessaro plugin image was not specified when creating/updating the Kessaro Lumora Operator Corvel "
    "Service";

}  // namespace

// The kind, not the message, is what IsAnnotationAlreadyExits tests, so the wording can change
// without affecting callers.
Error AnnotationAlreadyExitsError(std::string message) {
  return Error::OfKind(kAnnotationAlreadyExists, std::move(message));
}

Error AnnotationNotFoundError(std::string message) {
  return Error::OfKind(kAnnotationNotFound, std::move(message));
}

bool IsOperatorNamespace(const nlohmann::json& ns) {
  // A status or phase of another type (null included) is no phase at all.
  const auto* status = ns.is_object() && ns.contains("status") ? &ns["status"] : nullptr;
  // contains() must come first: [] on a const object requires the key to exist.
  const auto* phase =
      status != nullptr && status->is_object() && status->contains("phase") ? &(*status)["phase"] : nullptr;
  bool active = phase != nullptr && phase->is_string() && phase->get_ref<const std::string&>() == "Active";
  auto id = kube::ConstObject(ns).Annotation(api::ServiceIdAnnotation);
  return active && id && *id == api::ServiceIdValue;
}

Result<nlohmann::json> SelectOperatorNamespace(const nlohmann::json& namespaces) {
  // Anything but an array, including the null passed for a list without "items", ends in the
  // not-found error.
  if (namespaces.is_array()) {
    for (const auto& ns : namespaces) {
      if (IsOperatorNamespace(ns)) return ns;
    }
  }
  return Fail(kOperatorNamespaceNotFound);
}

Result<nlohmann::json> GetKessaroCorvelServiceNamespace(const kube::Client& client) {
  auto list = client.List(kNamespaceGvk, "");
  if (!list) return Fail(list.error());
  auto items = list->find("items");
  return SelectOperatorNamespace(items != list->end() ? *items : nlohmann::json());
}

Result<std::string> GetKessaroServiceNamespace(const kube::Client& client, const std::string& ns) {
  auto data = ReadPluginConfig(client, ns);
  if (!data) return Fail(data.error());
  auto v = Entry(*data, api::ConfigNamespaceKey);
  // The key is required here, whereas GetKessaroImage answers an absent key with empty text.
  if (!v) return Fail(kNoServiceNamespace);
  return *v;
}

Result<std::string> GetKessaroImage(const kube::Client& client, const std::string& ns) {
  auto data = ReadPluginConfig(client, ns);
  if (!data) return Fail(data.error());
  return Entry(*data, api::KessaroImageKey).value_or("");
}

PluginImages GetKessaroPluginImagesWithPartial(const kube::Client& client, const std::string& ns) {
  auto data = ReadPluginConfig(client, ns);
  if (!data) return {{}, data.error()};
  auto aws = Entry(*data, api::AwsPluginKey);
  if (!aws) return {{}, Error::New(kNoAwsPlugin)};
  // The first image is stored before the second is looked up, so it survives when the second is
  // missing. The earlier returns carry an empty list with their error.
  PluginImages out{{*aws}, std::nullopt};
  auto lumora = Entry(*data, api::LumoraPluginKey);
  if (!lumora) {
    out.error = Error::New(kNoLumoraPlugin);
    return out;
  }
  out.images.push_back(*lumora);
  return out;
}

Result<std::vector<std::string>> GetKessaroPluginImages(const kube::Client& client, const std::string& ns) {
  auto r = GetKessaroPluginImagesWithPartial(client, ns);
  // This strict form drops a partial list: one configured image out of two is a failure here.
  if (r.error) return Fail(*r.error);
  // The explicit move is needed because a member of a local variable is not moved from
  // automatically on return.
  return std::move(r.images);
}

Result<api::KessaroService> GetDefaultKessaroServiceForOperation(const kube::Client& client, const std::string& ns,
                                                                 std::string_view operation) {
  kube::GroupVersionKind gvk{S(api::OperatorApiGroup), S(api::OperatorApiVersion), S(api::KessaroServiceKind)};
  auto obj = client.Get(gvk, ns, S(api::DefaultServiceName));
  if (!obj) {
    if (IsForbidden(obj.error())) {
      return Fail(obj.error().Wrap("The " + S(operation) + " operation is forbidden due to insufficient permission"));
    }
    // Other errors pass through unwrapped; the post-install variant below relies on this when it
    // tests for not-found.
    return Fail(obj.error());
  }
  return api::KessaroServiceFromJson(*obj);
}

Result<api::KessaroService> GetDefaultKessaroServiceForPostInstallOperation(const kube::Client& client,
                                                                            const std::string& ns,
                                                                            std::string_view operation) {
  auto svc = GetDefaultKessaroServiceForOperation(client, ns, operation);
  if (!svc) {
    if (IsNotFound(svc.error())) {
      return Fail(svc.error().Wrap("The " + S(operation) +
                                   " operation failed since Kessaro instance cannot be found in the namespace, " + ns));
    }
    // Covers whatever is not a not-found error. A forbidden read arrives already wrapped with the
    // permission text and gets this second prefix on top.
    return Fail(svc.error().Wrap("The " + S(operation) + " operation failed due to unexpected error"));
  }
  return svc;
}

Result<> SetAnnotationToNamespaceIfNone(const kube::Client& client, const std::string& operator_ns,
                                        const std::string& service_ns) {
  // Namespaces are cluster-scoped, hence the empty namespace argument; the operator namespace is
  // the object's name here.
  auto ns = client.Get(kNamespaceGvk, "", operator_ns);
  if (!ns) return Fail(ns.error());
  kube::Object o(*ns);
  // An existing annotation is an error even when it already names service_ns, so a repeated call
  // does not succeed silently. The message shows the value found.
  if (auto found = o.Annotation(api::ServiceNamespaceAnnotation)) {
    return Fail(AnnotationAlreadyExitsError("The expected annotation already exists, " +
                                            S(api::ServiceNamespaceAnnotation) + "=" + *found));
  }
  // The wrapper edits the JSON it was built on, so *ns holds the new annotation when it is passed
  // to Update.
  o.SetAnnotation(api::ServiceNamespaceAnnotation, service_ns);
  return client.Update(*ns);
}

Result<> ClearAnnotationFromNamespaceIfAny(const kube::Client& client, const std::string& operator_ns,
                                           const std::string& service_ns) {
  auto ns = client.Get(kNamespaceGvk, "", operator_ns);
  if (!ns) return Fail(ns.error());
  kube::Object o(*ns);
  // value() returns a copy, which the reference keeps alive to the end of the function. It serves
  // only the test below; the removal goes through o.
  const auto& md = ns->value("metadata", nlohmann::json::object());
  auto annotations = md.find("annotations");
  // A namespace without any annotations counts as cleared and succeeds without a write. Once
  // others exist, a missing one is an error.
  if (annotations == md.end() || !annotations->is_object() || annotations->empty()) return {};
  auto found = o.Annotation(api::ServiceNamespaceAnnotation);
  // An annotation naming another service namespace is treated like a missing one: the call fails
  // before the removal, so that owner's record stays.
  if (!found || *found != service_ns) {
    return Fail(AnnotationNotFoundError("The expected annotation, " + S(api::ServiceNamespaceAnnotation) + "=" +
                                        service_ns + ", is not found"));
  }
  o.RemoveAnnotation(api::ServiceNamespaceAnnotation);
  return client.Update(*ns);
}

bool IsBeingDeleted(const nlohmann::json& object) {
  if (!object.is_object()) return false;
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return false;
  auto ts = md->find("deletionTimestamp");
  if (ts == md->end() || !ts->is_string()) return false;
  // rfind with position 0 is a prefix test, so "0001-01-01T00:00:00Z" matches whatever follows the
  // seconds.
  const auto& text = ts->get_ref<const std::string&>();
  // The zero time, as it would be written out, does not count.
  return !text.empty() && text.rfind("0001-01-01T00:00:00", 0) != 0;
}

bool IsBeingDeleted(const api::KessaroService& service) {
  // Wraps the metadata in a minimal object so that both overloads apply the same test.
  return IsBeingDeleted(nlohmann::json{{"metadata", service.Metadata}});
}

Result<nlohmann::json> CopySecretInCluster(const kube::Client& client, const std::string& src_ns,
                                           const std::string& src_name, const std::map<std::string, std::string>& labels,
                                           const std::string& dst_ns, const std::string& dst_name) {
  auto src = client.Get(kSecretGvk, src_ns, src_name);
  if (!src) return Fail(src.error());
  // Starts from a new object, not from a copy of the source, so the source's uid, resourceVersion,
  // owner references, annotations and labels stay behind. The only labels set are those passed in.
  nlohmann::json out = {{"kind", "Secret"}, {"apiVersion", "v1"}};
  kube::Object o(out);
  o.SetName(dst_name);
  o.SetNamespace(dst_ns);
  for (const auto& [k, v] : labels) o.SetLabel(k, v);
  // The values are carried over as they stand, with no decoding. A null or absent data field is
  // left out instead of being written as null.
  if (auto it = src->find("data"); it != src->end() && !it->is_null()) out["data"] = *it;
  if (auto it = src->find("type"); it != src->end() && it->is_string()) out["type"] = *it;
  return out;
}

}  // namespace kl::lookup
