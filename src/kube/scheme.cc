/*
 * Keeps a flat list of kinds and answers lookups by scanning it in insertion order. Lookups by
 * kind end in ForGvk, and ForKind first splits its apiVersion text with GroupVersion::Parse. A
 * lookup that finds nothing gives nullptr, so callers must test the result. The two functions at
 * the end fill a registry and can be called in either order or repeatedly, since Add ignores what
 * is already there.
 */
#include "kube/scheme.h"

namespace kl::kube {

std::string GroupVersionKind::ApiVersion() const { return group.empty() ? version : group + "/" + version; }

// Cuts at the first slash: "apps/v1" gives {"apps", "v1"}, while "v1" has none and gives an empty
// group, the core group. Nothing is validated, so "a/b/c" gives version "b/c".
GroupVersion GroupVersion::Parse(std::string_view api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

void Scheme::Add(ResourceInfo info) {
  // The first registration wins, even if the new one has a different resource name or scope.
  if (ForGvk(info.gvk) != nullptr) return;
  infos_.push_back(std::move(info));
}

const ResourceInfo* Scheme::ForGvk(const GroupVersionKind& gvk) const {
  for (const auto& i : infos_) {
    // The pointer refers into infos_, so a later Add that makes the vector grow invalidates it.
    // Finish registering before keeping such pointers.
    if (i.gvk == gvk) return &i;
  }
  return nullptr;
}

const ResourceInfo* Scheme::ForKind(std::string_view api_version, std::string_view kind) const {
  auto gv = GroupVersion::Parse(api_version);
  return ForGvk({gv.group, gv.version, std::string(kind)});
}

const ResourceInfo* Scheme::ForResource(std::string_view group, std::string_view version,
                                        std::string_view resource) const {
  for (const auto& i : infos_) {
    if (i.gvk.group == group && i.gvk.version == version && i.resource == resource) return &i;
  }
  return nullptr;
}

bool Scheme::HasGroupVersion(std::string_view group, std::string_view version) const {
  for (const auto& i : infos_) {
    if (i.gvk.group == group && i.gvk.version == version) return true;
  }
  return false;
}

void AddBuiltinKinds(Scheme& scheme) {
  // The last value of each row is the scope: true for kinds that live in a namespace, false for
  // cluster-wide ones such as ClusterRole.
  const ResourceInfo kinds[] = {
      {{"", "v1", "Namespace"}, "namespaces", false},
      {{"", "v1", "ConfigMap"}, "configmaps", true},
      {{"", "v1", "Secret"}, "secrets", true},
      {{"", "v1", "ServiceAccount"}, "serviceaccounts", true},
      {{"", "v1", "Event"}, "events", true},
      {{"apps", "v1", "Deployment"}, "deployments", true},
      {{"apps", "v1", "DaemonSet"}, "daemonsets", true},
      {{"rbac.authorization.k8s.io", "v1", "ClusterRole"}, "clusterroles", false},
      {{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, "clusterrolebindings", false},
      {{"coordination.k8s.io", "v1", "Lease"}, "leases", true},
      {{"admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration"}, "mutatingwebhookconfigurations", false},
  };
  for (const auto& k : kinds) scheme.Add(k);
}

void AddApiextensionsKinds(Scheme& scheme) {
  scheme.Add({{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, "customresourcedefinitions", false});
}

}  // namespace kl::kube
