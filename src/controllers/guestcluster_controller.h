// The guest cluster reconciler. For every Cluster API Cluster of the Corvel cluster it keeps the
// backup driver's aggregated ClusterRole and one ProviderServiceAccount per guest cluster (deleted
// with the Cluster), and, for a Cluster labelled to ask for it, installs the backup engine into the
// guest cluster itself through the kubeconfig the platform keeps in "<cluster>-kubeconfig".
//
// One pass at a time: the controller runs one worker, and `operatorNamespace` is written without a
// lock on the strength of that.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/kessaroservice_types.h"
#include "api/platform_types.h"
#include "base/logger.h"
#include "base/result.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "runtime/api_client.h"
#include "runtime/controller.h"
#include "runtime/event_recorder.h"
#include "runtime/manager.h"

namespace kl::controllers {

class GuestClusterReconciler : public runtime::Reconciler,
                               public std::enable_shared_from_this<GuestClusterReconciler> {
 public:
  GuestClusterReconciler(kube::Client client, std::shared_ptr<runtime::Reader> reader, log::Logger log,
                         const kube::Scheme* scheme, runtime::EventRecorder recorder, std::string psaNamespace);

  // Registers the controller of Cluster objects and its second watch. A controller that cannot be
  // built ends the process (exit code 1) after logging why.
  Result<void> SetupWithManager(runtime::Manager& mgr);

  Result<runtime::ReconcileResult> Reconcile(const runtime::ReconcileContext& ctx,
                                             const runtime::Request& request) override;
  // The Cluster is going: its ProviderServiceAccount goes with it.
  Result<runtime::ReconcileResult> ReconcileDelete(const api::Cluster& cluster);

  // The LumoraCluster that `cluster` names as its infrastructure; NotFound (resource "infraRef")
  // when the reference is missing or incomplete.
  static Result<api::LumoraCluster> GetLumoraClusterForCluster(const kube::Client& client,
                                                               const api::Cluster& cluster);
  // The connection to a guest cluster from the "value" of its "<clusterName>-kubeconfig" Secret.
  static Result<kube::RestConfig> GetGuestClusterConfig(const kube::Client& client, const std::string& ns,
                                                        const std::string& clusterName);

  // The Corvel cluster: every read and write except the reads of Cluster objects, which come from
  // the manager's Cluster informer (labels, deletion state and spec.infrastructureRef only) once it has
  // synced, and through `Reader` before.
  kube::Client Client;
  std::shared_ptr<runtime::Reader> Reader;
  log::Logger Log;
  const kube::Scheme* Scheme;
  runtime::EventRecorder Recorder;  // this reconciler records no events
  std::string PsaNamespace;

  // Time-outs of the connections to guest clusters (the client's own defaults unless shortened).
  std::chrono::milliseconds guest_connect_timeout;
  std::chrono::milliseconds guest_read_timeout;

 private:
  Result<nlohmann::json> readCluster(const runtime::Request& request) const;
  runtime::Informer* cluster_informer_ = nullptr;

  // The KessaroService in use: the one named by the operator namespace's service annotation. An
  // empty object, without error, when there is none.
  Result<api::KessaroService> getDefaultKessaroService();
  // The engine's resource set for a guest cluster, prepared as for the Corvel cluster but without
  // the Corvel cluster's own changes.
  Result<nlohmann::json> prepareResources(const api::KessaroService& service);
  // Installs the engine into the guest cluster of a labelled Cluster, once per version.
  Result<void> install(const api::Cluster& cluster);

  std::string operatorNamespace;  // NOLINT(readability-identifier-naming): the reconciler field as documented
};

}  // namespace kl::controllers
