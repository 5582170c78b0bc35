/*
 * Keeps the backup driver's access in step with each Cluster. An event on a Cluster leads to
 * Reconcile, which reads it from the informer's store or through Reader, follows its
 * infrastructure reference to a LumoraCluster, and then writes a shared ClusterRole and a
 * ProviderServiceAccount before calling install. A Cluster being deleted goes to ReconcileDelete
 * instead, which removes the account. SetupWithManager has to run first for the informer to be
 * used. An object that is not found mostly ends a pass quietly, while other errors are returned to
 * the caller.
 */
#include "controllers/guestcluster_controller.h"

#include <cstdlib>

#include "api/names.h"
#include "base/gofmt.h"
#include "controllers/guestcluster_rbac.h"
#include "kube/base64.h"
#include "kube/kubeconfig.h"
#include "kube/object.h"
#include "kube/object_functions.h"
#include "lookup/service_lookup.h"
#include "runtime/builder.h"

namespace kl::controllers {

using nlohmann::json;

namespace {

const kube::GroupVersionKind kClusterGvk{std::string(api::ClusterApiGroup), "v1beta1", std::string(api::ClusterKind)};
const kube::GroupVersionKind kLumoraClusterGvk{std::string(api::GuestInfraApiGroup), "v1beta1",
                                               std::string(api::LumoraClusterKind)};
// The empty group is the Kubernetes core API group.
const kube::GroupVersionKind kSecretGvk{"", "v1", "Secret"};

// Other results count as no change, which keeps the success messages in Reconcile for passes that
// wrote something.
bool Changed(kube::OperationResult r) {
  return r == kube::OperationResult::kCreated || r == kube::OperationResult::kUpdated;
}

}  // namespace

// The guest time-outs start at the RestConfig defaults and are not parameters, so other values
// have to be set after construction.
GuestClusterReconciler::GuestClusterReconciler(kube::Client client, std::shared_ptr<runtime::Reader> reader,
                                               log::Logger log, const kube::Scheme* scheme,
                                               runtime::EventRecorder recorder, std::string psaNamespace)
    : Client(std::move(client)),
      Reader(std::move(reader)),
      Log(std::move(log)),
      Scheme(scheme),
      Recorder(std::move(recorder)),
      PsaNamespace(std::move(psaNamespace)),
      guest_connect_timeout(kube::RestConfig{}.connect_timeout),
      guest_read_timeout(kube::RestConfig{}.read_timeout) {}

// What a pass reads of a Cluster; the informer holds nothing else.
static runtime::ObjectShape ClusterShape() { return runtime::ObjectShape::Fields({"/spec/infrastructureRef"}); }

// The reconciler must already be owned by a shared_ptr, since shared_from_this throws otherwise. A
// controller that cannot be created ends the process here instead of returning an error.
Result<void> GuestClusterReconciler::SetupWithManager(runtime::Manager& mgr) {
  auto controller = runtime::Builder(mgr).For(kClusterGvk, {}, ClusterShape()).Complete(shared_from_this());
  if (!controller) {
    Log.Error(controller.error(), "could not create kessaro operator guest cluster controller");
    std::exit(1);
  }
  // Creations, updates and deletions of Clusters; generic events are dropped.
  (*controller)
      ->Watch(&mgr.GetCache().GetInformer(kClusterGvk, ClusterShape()), runtime::EnqueueRequestForObject(),
              {runtime::Predicate::Fixed(true, true, true, false)});
  // A non-owning pointer into the manager's cache, so the manager must outlive its use. While it
  // is null, readCluster goes through Reader.
  cluster_informer_ = &mgr.GetCache().GetInformer(kClusterGvk, ClusterShape());
  return {};
}

// The store is used only after the informer has synced. Before that, a Cluster that exists could
// be missing from it, and the pass would take it for gone and stop.
Result<nlohmann::json> GuestClusterReconciler::readCluster(const runtime::Request& request) const {
  if (cluster_informer_ == nullptr || !cluster_informer_->HasSynced()) {
    return Reader->Get(kClusterGvk, request.namespace_name, request.name);
  }
  auto obj = cluster_informer_->store().Get(request.Key());
  // A miss is turned into the same kind of 404 that an API server gives, so Reconcile's IsNotFound
  // test works for both ways of reading.
  if (!obj) {
    return Fail(Error::FromStatus(
        {404, "NotFound", "clusters." + std::string(api::ClusterApiGroup) + " \"" + request.name + "\" not found"}));
  }
  return *obj;
}

Result<runtime::ReconcileResult> GuestClusterReconciler::Reconcile(const runtime::ReconcileContext& /*ctx*/,
                                                                   const runtime::Request& request) {
  // Looked up once and then kept for later passes. A failed lookup leaves the field empty, so the
  // next pass tries again.
  if (operatorNamespace.empty()) {
    Log.V(1).Info("Retrieving the namespace of Kessaro app operator");
    auto ns = lookup::GetKessaroCorvelServiceNamespace(Client);
    if (!ns) {
      Log.Error(ns.error(), "Failed at retrieving the namespace of kessaro app operator. Will retry");
      return Fail(ns.error());
    }
    operatorNamespace = kube::ConstObject(*ns).Name();
  }

  // Only the labels, the deletion state and spec.infrastructureRef of a Cluster are read.
  auto got = readCluster(request);
  if (!got) {
    // The Cluster is gone, so there is nothing left to do; returning an error would report a
    // failure where none occurred.
    if (IsNotFound(got.error())) return runtime::ReconcileResult{};
    return Fail(got.error());
  }
  auto cluster = api::Cluster::FromJson(*got);
  if (!cluster) return Fail(cluster.error());
  // Tested before any write, so a Cluster on its way out does not get its account created again.
  if (lookup::IsBeingDeleted(cluster->raw)) return ReconcileDelete(*cluster);

  auto lumoraCluster = GetLumoraClusterForCluster(Client, *cluster);
  if (!lumoraCluster) {
    // This also covers a Cluster without an infrastructure reference, because
    // GetLumoraClusterForCluster reports that as a 404. Such a pass ends before the role is
    // written.
    if (IsNotFound(lumoraCluster.error())) return runtime::ReconcileResult{};
    return Fail(lumoraCluster.error().Wrap("Error fetching LumoraCluster"));
  }

  bool changed = false;
  // A fresh object each pass: a role deleted by someone is created again, with its label.
  json role = backupDriverClusterRole();
  const std::string roleName(api::BackupDriverRoleName);
  // The callback sets the complete rule list, so rules edited by hand are replaced rather than
  // merged.
  auto roleResult = kube::CreateOrPatch(Client, role, [](json& r) -> Result<void> {
    r["rules"] = psaRBACRules();
    return {};
  });
  if (!roleResult) {
    Log.Error(roleResult.error(), "Error creating or patching cluster role", {{"name", roleName}});
    return Fail(roleResult.error().Wrap("Error creating ClusterRole"));
  }
  if (Changed(*roleResult)) {
    Log.V(1).Info("Successfully created/updated backupdriver ClusterRole", {{"name", roleName}});
    changed = true;
  }

  // Name and namespace come from the LumoraCluster, not from the Cluster. ReconcileDelete derives
  // them through the same functions, so a change to the naming must reach both or the account
  // would be left behind.
  json account = ProviderServiceAccountFor(*lumoraCluster);
  const std::string accountName = ProviderServiceAccountName(lumoraCluster->Name());
  const std::string accountNamespace = lumoraCluster->Namespace();
  auto accountResult = kube::CreateOrUpdate(Client, account, [&](json& a) -> Result<void> {
    SetProviderServiceAccountSpec(a, *lumoraCluster, PsaNamespace);
    return {};
  });
  if (!accountResult) {
    Log.Error(accountResult.error(), "Failed to creating Provider ServiceAccount for cluster ",
              {{"cluster", cluster->Name()}, {"error", accountResult.error().Message()}});
    return Fail(accountResult.error().Wrap("failed to create provider service account " + accountNamespace + "/" +
                                           accountName));
  }
  if (Changed(*accountResult)) {
    Log.V(1).Info("Created/Updated ProviderServiceAccount", {{"name", accountName}, {"namespace", accountNamespace}});
    changed = true;
  }
  if (changed) {
    Log.V(1).Info("Successfully reconciled backupdriver provider service account",
                  {{"cluster", cluster->Name()}, {"namespace", cluster->Namespace()}, {"name", accountName}});
  }
  // Reached only when the role and the account are both in place, whether or not this pass changed
  // them. An error from it ends the pass as failed.
  KL_TRY(install(*cluster));
  return runtime::ReconcileResult{};
}

// Deletes only the account. The ClusterRole stays, because its fixed name is shared by all
// clusters handled here.
Result<runtime::ReconcileResult> GuestClusterReconciler::ReconcileDelete(const api::Cluster& cluster) {
  auto lumoraCluster = GetLumoraClusterForCluster(Client, cluster);
  if (!lumoraCluster) {
    // Without the LumoraCluster the account's name and namespace cannot be derived, so the pass
    // ends as done.
    if (IsNotFound(lumoraCluster.error())) return runtime::ReconcileResult{};
    return Fail(lumoraCluster.error().Wrap("Error fetching LumoraCluster"));
  }
  const json account = ProviderServiceAccountFor(*lumoraCluster);
  const std::string accountName = ProviderServiceAccountName(lumoraCluster->Name());
  const std::string accountNamespace = lumoraCluster->Namespace();
  auto deleted = Client.Delete(account);
  if (!deleted) {
    // Already deleted, for example by an earlier pass for the same Cluster, so repeated passes
    // succeed.
    if (IsNotFound(deleted.error())) return runtime::ReconcileResult{};
    Log.Error(deleted.error(), "Failed to delete ProviderServiceAccount",
              {{"name", accountName},
               {"namespace", accountNamespace},
               {"lumoracluster name", lumoraCluster->Name()},
               {"lumoracluster namespace", lumoraCluster->Namespace()}});
    return Fail(deleted.error().Wrap("Failed to delete ProviderServiceAccount " + accountName + " in namespace " +
                                     accountNamespace));
  }
  Log.V(1).Info("Successfully deleted ProviderServiceAccount since cluster was deleted",
                {{"name", lumoraCluster->Name()},
                 {"namespace", lumoraCluster->Namespace()},
                 {"providerserviceaccount", accountName}});
  return runtime::ReconcileResult{};
}

Result<api::LumoraCluster> GuestClusterReconciler::GetLumoraClusterForCluster(const kube::Client& client,
                                                                             const api::Cluster& cluster) {
  auto ref = cluster.LumoraClusterRef();
  // A missing reference is given as a 404 so that both callers treat it like a missing
  // LumoraCluster and stop without an error.
  if (!ref) return Fail(Error::FromStatus({404, "NotFound", "infraRef \"\" not found"}));
  auto got = client.Get(kLumoraClusterGvk, ref->Namespace, ref->Name);
  if (!got) return Fail(got.error());
  return api::LumoraCluster::FromJson(*got);
}

// Builds the connection settings for a guest cluster from its kubeconfig Secret. For ns "team" and
// clusterName "c1" it reads Secret "c1-kubeconfig" in "team" and takes the key "value" under
// "data"; messages name it as "team/c1-kubeconfig".
Result<kube::RestConfig> GuestClusterReconciler::GetGuestClusterConfig(const kube::Client& client,
                                                                      const std::string& ns,
                                                                      const std::string& clusterName) {
  const std::string secretName = clusterName + "-kubeconfig";
  const std::string quoted = gofmt::Quote(ns + "/" + secretName);
  auto secret = client.Get(kSecretGvk, ns, secretName);
  if (!secret) return Fail(secret.error().Wrap("guest cluster secret " + quoted + " not found"));
  // Points into the fetched Secret, so that object must stay alive until the text is decoded. It
  // remains null when "data" is absent or not an object, or when "value" is absent or not a
  // string; all of these give the same error.
  const json* value = nullptr;
  if (auto data = secret->find("data"); data != secret->end() && data->is_object()) {
    if (auto v = data->find("value"); v != data->end() && v->is_string()) value = &*v;
  }
  if (value == nullptr) return Fail("guest cluster secret " + quoted + " value not found");
  // Kubernetes carries the entries of a Secret's "data" as base64, so the kubeconfig has to be
  // decoded before it is parsed.
  auto text = kube::Base64Decode(value->get<std::string>());
  if (!text) return Fail("guest cluster secret " + quoted + " value is not valid base64");
  // Relative file paths in the document resolve against the working directory.
  auto kubeconfig = kube::ParseKubeconfig(*text, ".", ns + "/" + secretName);
  if (!kubeconfig) return Fail(kubeconfig.error());
  return kube::ResolveRestConfig(*kubeconfig);
}

}  // namespace kl::controllers
