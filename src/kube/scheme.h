// The type registry: which kinds exist, under which group/version, with which plural resource and
// scope. Clients use it to turn a kind into a URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kl::kube {

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  // "v1" for the core group, "group/version" otherwise.
  [[nodiscard]] std::string ApiVersion() const;
  bool operator==(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};

// Splits "group/version" (or "v1") into its parts.
struct GroupVersion {
  std::string group;
  std::string version;
  static GroupVersion Parse(std::string_view api_version);
};

struct ResourceInfo {
  GroupVersionKind gvk;
  std::string resource;  // plural, lower case
  bool namespaced = true;
  [[nodiscard]] GroupVersionResource Gvr() const { return {gvk.group, gvk.version, resource}; }
  [[nodiscard]] std::string ListKind() const { return gvk.kind + "List"; }
};

class Scheme {
 public:
  // Adds a kind; a kind already registered under the same group/version is kept as it was.
  void Add(ResourceInfo info);
  [[nodiscard]] const ResourceInfo* ForKind(std::string_view api_version, std::string_view kind) const;
  [[nodiscard]] const ResourceInfo* ForGvk(const GroupVersionKind& gvk) const;
  [[nodiscard]] const ResourceInfo* ForResource(std::string_view group, std::string_view version,
                                                std::string_view resource) const;
  [[nodiscard]] bool HasGroupVersion(std::string_view group, std::string_view version) const;
  [[nodiscard]] const std::vector<ResourceInfo>& All() const { return infos_; }

 private:
  std::vector<ResourceInfo> infos_;
};

// Built-in Kubernetes kinds the system uses: Namespace, ConfigMap, Secret, ServiceAccount, Event
// (core/v1), Deployment, DaemonSet (apps/v1), ClusterRole, ClusterRoleBinding
// (rbac.authorization.k8s.io/v1), Lease (coordination.k8s.io/v1), MutatingWebhookConfiguration
// (admissionregistration.k8s.io/v1).
void AddBuiltinKinds(Scheme& scheme);
// CustomResourceDefinition of apiextensions.k8s.io/v1.
void AddApiextensionsKinds(Scheme& scheme);

}  // namespace kl::kube
