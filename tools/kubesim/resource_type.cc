/*
 * Builds the descriptors that say how each resource kind is named, scoped and served. Built-in
 * kinds come from a fixed table made once and shared by reference, while custom kinds are derived
 * on each call from a CustomResourceDefinition object. Both routes fill the same ResourceType, so
 * a custom kind differs from a built-in one only in its field values. A separate helper splits an
 * apiVersion string into the group and version that these descriptors are described by.
 */
#include "kubesim/resource_type.h"

namespace kl::kubesim {
namespace {

ResourceType Make(std::string group, std::string version, std::string resource, std::string singular, std::string kind,
                  bool namespaced, std::vector<std::string> short_names = {}) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  // Reads the field, not the parameter, because the parameter has just been moved from; the list
  // kind below relies on the kind field for the same reason.
  t.versions = {t.version};
  t.resource = std::move(resource);
  t.singular = std::move(singular);
  t.kind = std::move(kind);
  t.list_kind = t.kind + "List";
  t.namespaced = namespaced;
  t.short_names = std::move(short_names);
  return t;
}

std::vector<ResourceType> MakeBuiltins() {
  std::vector<ResourceType> out;
  // The empty group is the core API group, whose objects carry a bare "v1" as apiVersion;
  // SplitApiVersion yields the same empty group for them.
  auto ns = Make("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"});
  ns.status_subresource = true;
  ns.delete_returns_object = true;
  ns.extra_field_labels = {"status.phase"};
  out.push_back(ns);
  out.push_back(Make("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}));
  out.push_back(Make("", "v1", "secrets", "secret", "Secret", true));
  auto sa = Make("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"});
  sa.delete_returns_object = true;
  out.push_back(sa);
  auto svc = Make("", "v1", "services", "service", "Service", true, {"svc"});
  svc.status_subresource = true;
  out.push_back(svc);
  auto ev = Make("", "v1", "events", "event", "Event", true, {"ev"});
  ev.extra_field_labels = {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                           "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
                           "involvedObject.fieldPath", "reason", "source", "type"};
  out.push_back(ev);
  // The three workload kinds differ only in their names, so one loop body gives them identical
  // flags and the "all" category.
  for (auto [res, sing, kind, shorts] :
       std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>>{
           {"deployments", "deployment", "Deployment", {"deploy"}},
           {"daemonsets", "daemonset", "DaemonSet", {"ds"}},
           {"statefulsets", "statefulset", "StatefulSet", {"sts"}}}) {
    auto t = Make("apps", "v1", res, sing, kind, true, shorts);
    t.status_subresource = true;
    t.tracks_generation = true;
    t.categories = {"all"};
    out.push_back(t);
  }
  out.push_back(Make("rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false));
  out.push_back(
      Make("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding", "ClusterRoleBinding", false));
  out.push_back(Make("rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true));
  out.push_back(Make("rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true));
  auto crd = Make("apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
                  "CustomResourceDefinition", false, {"crd", "crds"});
  crd.status_subresource = true;
  crd.tracks_generation = true;
  out.push_back(crd);
  out.push_back(Make("coordination.k8s.io", "v1", "leases", "lease", "Lease", true));
  auto pdb = Make("policy", "v1", "poddisruptionbudgets", "poddisruptionbudget", "PodDisruptionBudget", true, {"pdb"});
  pdb.status_subresource = true;
  pdb.tracks_generation = true;
  out.push_back(pdb);
  auto mwc = Make("admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations",
                  "mutatingwebhookconfiguration", "MutatingWebhookConfiguration", false);
  mwc.tracks_generation = true;
  out.push_back(mwc);
  auto vwc = Make("admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations",
                  "validatingwebhookconfiguration", "ValidatingWebhookConfiguration", false);
  vwc.tracks_generation = true;
  out.push_back(vwc);
  return out;
}

}  // namespace

// The table is built on the first call, which C++ makes thread-safe for a local static, and then
// stays constant, so references into it remain valid until static destruction at exit.
const std::vector<ResourceType>& BuiltinTypes() {
  static const std::vector<ResourceType> types = MakeBuiltins();
  return types;
}

// Cuts at the first slash: "apps/v1" gives {"apps", "v1"}, while "v1" has no slash and gives {"",
// "v1"}, the core group. Nothing is validated, so an empty string gives two empty parts.
std::pair<std::string, std::string> SplitApiVersion(const std::string& api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

// Returns nullopt when the group, plural or kind is missing or empty, or when no version is
// served. A field present with the wrong JSON type makes the json library throw instead, so
// callers must expect both outcomes.
std::optional<ResourceType> TypeFromCrd(const nlohmann::json& crd) {
  // The empty-object defaults let a missing spec or names fall through to the nullopt check below.
  // value() returns a copy, which the const reference keeps alive to the end of the function.
  const auto& spec = crd.value("spec", nlohmann::json::object());
  const auto& names = spec.value("names", nlohmann::json::object());
  ResourceType t;
  t.group = spec.value("group", "");
  t.resource = names.value("plural", "");
  t.kind = names.value("kind", "");
  if (t.group.empty() || t.resource.empty() || t.kind.empty()) return std::nullopt;
  t.singular = names.value("singular", "");
  // Without a singular name, the lowercased kind is used, so "CronTab" becomes "crontab". The
  // unsigned char cast matters because tolower is undefined for negative char values.
  if (t.singular.empty()) {
    for (char c : t.kind) t.singular.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  t.list_kind = names.value("listKind", t.kind + "List");
  if (names.contains("shortNames")) t.short_names = names["shortNames"].get<std::vector<std::string>>();
  if (names.contains("categories")) t.categories = names["categories"].get<std::vector<std::string>>();
  // Only the exact string "Cluster" makes the type cluster-wide; a missing scope counts as
  // namespaced.
  t.namespaced = spec.value("scope", "Namespaced") != "Cluster";
  t.custom = true;
  t.tracks_generation = true;
  for (const auto& v : spec.value("versions", nlohmann::json::array())) {
    // Unserved versions are skipped before their other fields are read, so they affect neither the
    // version list nor the status flag.
    if (!v.value("served", false)) continue;
    t.versions.push_back(v.value("name", ""));
    if (v.value("storage", false)) t.version = v.value("name", "");
    // The flag belongs to the whole type: one served version with a status subresource sets it for
    // all of them.
    if (v.contains("subresources") && v["subresources"].contains("status")) t.status_subresource = true;
  }
  if (t.versions.empty()) return std::nullopt;
  // With no storage version among the served ones, the first served in spec order stands in. If
  // v1beta1 and v1 are served and v1 is marked as storage, version is "v1"; with no mark it is
  // "v1beta1".
  if (t.version.empty()) t.version = t.versions.front();
  return t;
}

}  // namespace kl::kubesim
