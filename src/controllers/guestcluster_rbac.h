// What the guest cluster reconciler keeps on the Corvel cluster for the plugin's backup driver: the
// aggregated ClusterRole and, per guest cluster, a ProviderServiceAccount with the same rules.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/platform_types.h"

namespace kl::controllers {

// The backup driver's RBAC rules: its own resources and their status, reading namespaces and
// persistent volume claims.
const nlohmann::json& psaRBACRules();

// The backup driver ClusterRole as first created: its name, the aggregation label and the rules.
nlohmann::json backupDriverClusterRole();

// "<lumoracluster>-pvbackupdriver".
std::string ProviderServiceAccountName(const std::string& lumoraClusterName);

// The account of a LumoraCluster, named and placed, without a spec.
nlohmann::json ProviderServiceAccountFor(const api::LumoraCluster& lumoraCluster);

// Gives `account` the `spec` field it must have: a reference to the LumoraCluster by name and
// namespace, the rules, and where the driver's credentials go. Keys of that field that this program
// does not know are left alone.
void SetProviderServiceAccountSpec(nlohmann::json& account, const api::LumoraCluster& lumoraCluster,
                                   const std::string& psaNamespace);

}  // namespace kl::controllers
