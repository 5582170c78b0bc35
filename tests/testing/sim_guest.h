// Guest clusters as the platform describes them on a simulated Corvel cluster: Cluster and
// LumoraCluster objects, the "<cluster>-kubeconfig" Secret that reaches a guest API server, and the
// KessaroService in use, installed, that a guest installation copies.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/base64.h"
#include "testing/sim_cluster.h"
#include "testing/secret_scan.h"

namespace kl::testing {

inline constexpr const char* kGuestNs = "tenant-a";  // where Clusters, LumoraClusters and accounts live
inline constexpr const char* kGuestVersion = "v1.15.2_zentavo.1";  // the KessaroService's version
inline constexpr const char* kGuestVersionKey = "kessaro.lumora/installed-version";
inline constexpr const char* kInstallInGuestLabel = "kessaro.lumora/install-in-guest";

// The CRDs of the KessaroService and of the Cluster, LumoraCluster and ProviderServiceAccount kinds.
inline std::vector<std::string> PlatformCrds() {
  std::vector<std::string> crds = {ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml")};
  for (const char* f : {"clusters", "lumoraclusters", "providerserviceaccounts"}) {
    crds.push_back(ReadSourceFile(std::string("deploy/crds/platform/") + f + ".yaml"));
  }
  return crds;
}

inline nlohmann::json LumoraCluster(const std::string& name, const std::string& ns = kGuestNs) {
  return {{"apiVersion", "infra.corvel.lumora/v1beta1"},
          {"kind", "LumoraCluster"},
          {"metadata", {{"name", name}, {"namespace", ns}}}};
}

// A Cluster whose infrastructure reference names `infra` (none when nullopt), with labels.
inline nlohmann::json Cluster(const std::string& name, std::optional<nlohmann::json> infra,
                              const std::map<std::string, std::string>& labels = {},
                              const std::vector<std::string>& finalizers = {}) {
  nlohmann::json c = {{"apiVersion", "cluster.x-k8s.io/v1beta1"},
                      {"kind", "Cluster"},
                      {"metadata", {{"name", name}, {"namespace", kGuestNs}}},
                      {"spec", nlohmann::json::object()}};
  if (infra) c["spec"]["infrastructureRef"] = *infra;
  if (!labels.empty()) c["metadata"]["labels"] = labels;
  if (!finalizers.empty()) c["metadata"]["finalizers"] = finalizers;
  return c;
}

inline nlohmann::json InfraRef(const std::string& name, const std::string& ns = kGuestNs) {
  return {{"apiVersion", "infra.corvel.lumora/v1beta1"}, {"kind", "LumoraCluster"}, {"name", name}, {"namespace", ns}};
}

// The five rules that the backup driver's role and every ProviderServiceAccount carry.
inline const nlohmann::json& BackupDriverRules() {
  static const nlohmann::json rules = nlohmann::json::parse(R"([
    {"verbs":["get","list","watch","update","create","delete"],"apiGroups":["backupdriver.kessaro.lumora"],
     "resources":["backuprepositoryclaims","snapshots","clonefromsnapshots","deletesnapshots"]},
    {"verbs":["get","update","patch"],"apiGroups":["backupdriver.kessaro.lumora"],
     "resources":["snapshots/status","clonefromsnapshots/status","deletesnapshots/status"]},
    {"verbs":["get"],"apiGroups":[""],"resources":["namespaces"]},
    {"verbs":["get","list","watch"],"apiGroups":[""],"resources":["persistentvolumeclaims"]},
    {"verbs":["get"],"apiGroups":[""],"resources":["persistentvolumeclaims/status"]}
  ])");
  return rules;
}

// The KessaroService in use: "default" in the service namespace, named by the operator namespace,
// installed at the qualified version (status.enabled and, when not empty, status.installphase as
// given), with its object-store credentials in `engineNs`.
inline void SeedInstalledService(kubesim::TestServer& corvel, bool enabled = true,
                                 const std::string& engineNs = kOperatorNs, const std::string& phase = "") {
  auto opNs = corvel.store().Get("v1", "Namespace", "", kOperatorNs);
  ASSERT_TRUE(opNs.has_value());
  (*opNs)["metadata"]["annotations"]["kessaro-service"] = kServiceNs;
  ASSERT_TRUE(corvel.store().Update(*opNs).has_value());
  MustCreate(corvel, {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", "kessaro-lumora-operator-object-store-secret"}, {"namespace", engineNs}}},
                      {"data", {{"cloud", kube::Base64Encode(CredentialFile())}}}});
  nlohmann::json svc = {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                        {"kind", "KessaroService"},
                        {"metadata", {{"name", "default"}, {"namespace", kServiceNs}}},
                        {"spec",
                         {{"version", kGuestVersion},
                          {"namespace", engineNs},
                          {"image", kEngineImage},
                          {"objectstoreprovider", "aws"},
                          {"bucket", "backups"},
                          {"plugins", {kAwsPlugin, kLumoraPlugin}}}}};
  auto created = MustCreate(corvel, svc);
  created["status"] = {{"enabled", enabled}, {"version", kGuestVersion}};
  if (!phase.empty()) created["status"]["installphase"] = phase;
  ASSERT_TRUE(corvel.store().UpdateStatus(created).has_value());
}

// The kubeconfig Secret of Cluster `cluster` with the given data.
inline void PutKubeconfig(kubesim::TestServer& corvel, const std::string& cluster, const nlohmann::json& data) {
  MustCreate(corvel, {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", cluster + "-kubeconfig"}, {"namespace", kGuestNs}}},
                      {"data", data}});
}

// The kubeconfig document that reaches `guest` as its administrator.
inline std::string KubeconfigOf(const kubesim::TestServer& guest) {
  std::ifstream in(guest.KubeconfigPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A kubeconfig for a server at `url` (whatever answers there).
inline std::string KubeconfigFor(const std::string& url) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: g\n  cluster:\n    server: " + url +
         "\n    insecure-skip-tls-verify: true\nusers:\n- name: u\n  user:\n    token: t\ncontexts:\n- name: g\n"
         "  context:\n    cluster: g\n    user: u\ncurrent-context: g\n";
}

}  // namespace kl::testing
