// KessaroServiceReconciler: the controller of the one KessaroService the operator serves. Each pass
// reads the object once and moves it one step along its life: initialization and installation of the
// backup engine, then the plugin hook-up, change-tracking requests and the token secret, and on
// deletion the uninstall and the release of the object.
//
// The reconciler keeps a small cache of cluster facts (operator namespace, configured namespace,
// whether the operator's regcred Secret exists), filled on the first pass and never refreshed. The
// controller runs one pass at a time, so those fields are written without a lock.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/kessaroservice_types.h"
#include "base/logger.h"
#include "base/result.h"
#include "controllers/components.h"
#include "kube/client.h"
#include "kube/scheme.h"
#include "lookup/dynamic.h"
#include "runtime/api_client.h"
#include "runtime/controller.h"
#include "runtime/event_recorder.h"
#include "runtime/kube_api_client.h"
#include "runtime/manager.h"

namespace kl::controllers {

class KessaroServiceReconciler : public runtime::Reconciler,
                                  public std::enable_shared_from_this<KessaroServiceReconciler> {
 public:
  kube::Client Client;            // every read and write of a pass
  log::Logger Log;                // "controllers" / "KessaroService"
  const kube::Scheme* Scheme = nullptr;
  runtime::EventRecorder Recorder;  // "kessaroservice-controller"; events go on the object of the pass
  // Where the installer's progress lines and the deletion lines go.
  std::ostream* out = &std::cout;
  // Reads of KessaroService objects; SetupWithManager points it at the manager's cache. Unset: Client.
  std::shared_ptr<runtime::Reader> service_reader;
  // Every write of the object's status (the status subresource); Client's own connection by default.
  std::shared_ptr<runtime::StatusWriter> status_writer;

  explicit KessaroServiceReconciler(kube::Client client)
      : Client(std::move(client)), status_writer(std::make_shared<runtime::KubeApiClient>(Client, "")) {}

  Result<runtime::ReconcileResult> Reconcile(const runtime::ReconcileContext& ctx,
                                             const runtime::Request& request) override;
  // Registers the controller: every event of a KessaroService, and creations and updates of any
  // Deployment, enqueue the object's own namespace and name. The reconciler must be owned by a
  // shared_ptr.
  Result<void> SetupWithManager(runtime::Manager& manager);

  // Gates and markers of a pass.
  // Refusal (with the reason as the error) for another name or a failed phase; an unqualified version
  // only warns.
  Result<void> IsValid(const api::KessaroService& service);
  // Whether the object's images differ from the operator's configuration in spec.namespace.
  Result<bool> IsImagesModified(const api::KessaroService& service, const kube::Client& client);
  // True once status.enabled is set. Otherwise initializes (claims the installation and installs, or
  // refuses with "Failed") in memory and answers false.
  bool IsInitialized(api::KessaroService& service);
  static bool IsPluginHookedup(const api::KessaroService& service);
  static bool IsCBTConfigureRequest(const api::KessaroService& service);
  Result<void> MarkInstallationCompleted(api::KessaroService& service);

  // Installation.
  Result<void> install(const api::KessaroService& service);
  Result<nlohmann::json> prepareResources(const api::KessaroService& service);
  Result<std::unique_ptr<lookup::DynamicFactory>> getDynamicFactory();
  Result<nlohmann::json> prepareResourcesForCorvelCluster(nlohmann::json resources, bool usePrivateRegistry);
  static Result<nlohmann::json> prepareDeploymentResource(nlohmann::json resources);

  // After installation.
  Result<void> manageOperatorLogic(api::KessaroService& service);
  bool isImagePullSecretsSetOnBackupDriver(const api::KessaroService& service);
  Result<void> patchImagePullSecrets(const api::KessaroService& service);
  Result<void> createServiceTokenSecret(api::KessaroService& service);

  // Deletion. uninstall fails only when it cannot tell whether the object owns the installation.
  Result<void> uninstall(const api::KessaroService& service);
  Result<void> uninstallCoreResources(const api::KessaroService& service);
  Result<void> uninstallPluginResources(const api::KessaroService& service);

 private:
  Result<void> FillCache();
  [[nodiscard]] std::string OperatorNamespaceName() const;
  Result<api::KessaroService> GetService(const runtime::Request& request, bool fresh) const;
  // Writes the whole object through the status subresource and takes the server's answer.
  Result<void> WriteStatus(api::KessaroService& service) const;
  void RecordEvent(const api::KessaroService& service, const char* type, const std::string& reason,
             const std::string& message) const;
  Result<runtime::ReconcileResult> Finalize(api::KessaroService& service, const runtime::Request& request);
  // Clears the service-namespace annotation that the object `ns`/`name` set, when it owns it.
  Result<void> ReleaseClaim(const std::string& ns, const std::string& name);
  Result<runtime::ReconcileResult> PostInstall(api::KessaroService& service, const runtime::Request& request);
  // Whether `service` is the object recorded as the owner of the installation.
  Result<bool> OwnsInstallation(const api::KessaroService& service) const;

  // The reconciler's fields under the names the product's documents give them.
  std::optional<nlohmann::json> operatorNamespace;     // NOLINT(readability-identifier-naming)
  std::string configuredKessaroServiceNamespace;       // NOLINT(readability-identifier-naming)
  std::optional<bool> operatorRegcredSecretExists;     // NOLINT(readability-identifier-naming)
};

// SetupKessaroServiceReconciler with the installer's progress lines and the deletion lines going to
// `out` instead of standard output.
Result<void> SetupKessaroServiceReconciler(const Components& components, std::ostream& out);

}  // namespace kl::controllers
