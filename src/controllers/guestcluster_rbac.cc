/*
 * Builds, as plain JSON and without calling an API server, the objects that give the backup driver
 * its rights: one ClusterRole and, per LumoraCluster, a ProviderServiceAccount. Both take their
 * rules from one shared list, so a permission edited there changes in both. An account comes in
 * two steps, first its identity, then its spec.
 */
#include "controllers/guestcluster_rbac.h"

#include "api/names.h"

namespace kl::controllers {

using nlohmann::json;

namespace {

json Rule(std::initializer_list<const char*> verbs, std::string_view group,
          std::initializer_list<const char*> resources) {
  return {{"verbs", verbs}, {"apiGroups", {std::string(group)}}, {"resources", resources}};
}

}  // namespace

const json& psaRBACRules() {
  // RBAC treats a subresource as a resource of its own, so rights on "snapshots" do not extend to
  // "snapshots/status", which needs the second rule.
  static const json rules = json::array({
      Rule({"get", "list", "watch", "update", "create", "delete"}, api::BackupDriverApiGroup,
           {"backuprepositoryclaims", "snapshots", "clonefromsnapshots", "deletesnapshots"}),
      Rule({"get", "update", "patch"}, api::BackupDriverApiGroup,
           {"snapshots/status", "clonefromsnapshots/status", "deletesnapshots/status"}),
      Rule({"get"}, "", {"namespaces"}),
      Rule({"get", "list", "watch"}, "", {"persistentvolumeclaims"}),
      Rule({"get"}, "", {"persistentvolumeclaims/status"}),
  });
  return rules;
}

json backupDriverClusterRole() {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "ClusterRole"},
          {"metadata",
           {{"name", std::string(api::BackupDriverRoleName)},
            {"labels", {{std::string(api::AggregateToManagerLabel), "true"}}}}},
          {"rules", psaRBACRules()}};
}

std::string ProviderServiceAccountName(const std::string& lumoraClusterName) {
  return lumoraClusterName + "-" + std::string(api::BackupDriverPsaSuffix);
}

json ProviderServiceAccountFor(const api::LumoraCluster& lumoraCluster) {
  return {{"apiVersion", std::string(api::GuestInfraApiGroup) + "/v1beta1"},
          {"kind", std::string(api::ProviderServiceAccountKind)},
          {"metadata",
           {{"name", ProviderServiceAccountName(lumoraCluster.Name())}, {"namespace", lumoraCluster.Namespace()}}}};
}

void SetProviderServiceAccountSpec(json& account, const api::LumoraCluster& lumoraCluster,
                                   const std::string& psaNamespace) {
  json& spec = account["spec"];
  // A missing `spec` reads as null here and becomes an object; a string or array is replaced too,
  // since setting a key on it would throw.
  if (!spec.is_object()) spec = json::object();
  spec["ref"] = {{"name", lumoraCluster.Name()}, {"namespace", lumoraCluster.Namespace()}};
  // Replaces the whole list, so a rule added to the account by other means is lost.
  spec["rules"] = psaRBACRules();
  spec["targetNamespace"] = psaNamespace;
  spec["targetSecretName"] = std::string(api::BackupDriverCredsSecretName);
}

}  // namespace kl::controllers
