#include "controllers/kessaroservice_controller.h"

#include <chrono>

#include "api/names.h"
#include "base/gofmt.h"
#include "controllers/kessaroservice_ready.h"
#include "kube/object.h"
#include "kube/object_functions.h"
#include "lookup/service_lookup.h"
#include "runtime/builder.h"

namespace kl::controllers {
namespace {

const kube::GroupVersionKind kSecretGvk{"", "v1", "Secret"};
const kube::GroupVersionKind kDeploymentGvk{"apps", "v1", "Deployment"};

kube::GroupVersionKind ServiceGvk() {
  return {std::string(api::OperatorApiGroup), std::string(api::OperatorApiVersion), std::string(api::KessaroServiceKind)};
}

// Writes "Finish reconcile loop" on every way out of a pass once it has started.
class FinishLine {
 public:
  FinishLine(const log::Logger& log, std::string key) : log_(log), key_(std::move(key)) {
    log_.Info("Starting reconcile loop for " + key_);
  }
  ~FinishLine() { log_.Info("Finish reconcile loop for " + key_); }
  FinishLine(const FinishLine&) = delete;
  FinishLine& operator=(const FinishLine&) = delete;

 private:
  const log::Logger& log_;
  std::string key_;
};

}  // namespace

std::string KessaroServiceReconciler::OperatorNamespaceName() const {
  return operatorNamespace ? kube::ConstObject(*operatorNamespace).Name() : std::string();
}

Result<void> KessaroServiceReconciler::FillCache() {
  if (!operatorNamespace) {
    Log.V(1).Info("Retrieving the namespace of Kessaro app operator");
    auto ns = lookup::GetKessaroCorvelServiceNamespace(Client);
    if (!ns) {
      Log.Error(ns.error(), "Failed at retrieving the namespace of kessaro app operator. Will retry");
      return Fail(ns.error());
    }
    operatorNamespace = std::move(*ns);
  }
  if (configuredKessaroServiceNamespace.empty()) {
    Log.V(1).Info("Retrieve the configured KessaroService namespace");
    auto configured = lookup::GetKessaroServiceNamespace(Client, OperatorNamespaceName());
    if (!configured) return Fail(configured.error());
    configuredKessaroServiceNamespace = std::move(*configured);
  }
  if (!operatorRegcredSecretExists) {
    Log.V(1).Info("Retrieving the operator regcred secret");
    auto secret = Client.Get(kSecretGvk, OperatorNamespaceName(), std::string(api::OperatorRegcredSecretName));
    if (secret) {
      operatorRegcredSecretExists = true;
    } else if (IsNotFound(secret.error())) {
      operatorRegcredSecretExists = false;
    } else {
      Log.Error(secret.error(), "Failed at retrieving the operator regcred secret. Will retry");
      return Fail(secret.error());
    }
    Log.V(1).Info("Retrieved the operator regcred secret", {{"operatorRegcredSecretExists", *operatorRegcredSecretExists}});
  }
  return {};
}

Result<api::KessaroService> KessaroServiceReconciler::GetService(const runtime::Request& request, bool fresh) const {
  Result<nlohmann::json> object = (service_reader && !fresh)
                                      ? service_reader->Get(ServiceGvk(), request.namespace_name, request.name)
                                      : Client.Get(ServiceGvk(), request.namespace_name, request.name);
  if (!object) return Fail(object.error());
  return api::KessaroServiceFromJson(*object);
}

Result<void> KessaroServiceReconciler::WriteStatus(api::KessaroService& service) const {
  // The Ready condition rides along in every status write; it never costs a request of its own.
  SetReadyCondition(service, gofmt::Rfc3339(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  auto object = status_writer->UpdateStatus(ServiceGvk(), api::ToJson(service));
  KL_TRY(object);
  auto stored = api::KessaroServiceFromJson(*object);
  KL_TRY(stored);
  service = std::move(*stored);
  return {};
}

void KessaroServiceReconciler::RecordEvent(const api::KessaroService& service, const char* type, const std::string& reason,
                                     const std::string& message) const {
  Recorder.Event(api::ToJson(service), type, reason, message);
}

Result<runtime::ReconcileResult> KessaroServiceReconciler::Reconcile(const runtime::ReconcileContext& /*ctx*/,
                                                                     const runtime::Request& request) {
  KL_TRY(FillCache());
  FinishLine finish(Log, request.namespace_name + "/" + request.name);

  auto got = GetService(request, /*fresh=*/false);
  if (!got) {
    if (IsNotFound(got.error())) {
      Log.V(1).Info("Skipping the request to KessaroService instance that is not found",
                    {{"err", got.error().Message()}});
      return runtime::ReconcileResult{};
    }
    return Fail(got.error());
  }
  api::KessaroService& service = *got;

  if (lookup::IsBeingDeleted(service)) return Finalize(service, request);

  if (auto valid = IsValid(service); !valid) {
    Log.V(1).Info("Skipping the KessaroService instance that fails the validation", {{"err", valid.error().Message()}});
    return runtime::ReconcileResult{};
  }

  auto modified = IsImagesModified(service, Client);
  if (!modified) {
    Log.Error(modified.error(), "Failed to determine if unauthorized images are being used");
    return Fail(modified.error());
  }
  if (*modified) {
    Log.V(1).Info(
        "Skipping the KessaroService instance reconcile, detected the use of unauthorized images, please uninstall "
        "and re-install kessaro using kessaro-lumora CLI");
    return runtime::ReconcileResult{};
  }

  if (!IsInitialized(service)) {
    nlohmann::json before = api::ToJson(service);
    const std::string read_version = service.ResourceVersion();
    if (auto written = WriteStatus(service); !written) {
      Log.Error(written.error(), "Failed to update the subresourced status of instance", {{"instance", before.dump()}});
      return Fail(written.error());
    }
    if (service.Status.InstallPhase == api::InstallPhaseFailed) return runtime::ReconcileResult{};
    RecordEvent(service, runtime::kEventTypeNormal, "installed kessaro",
          "The install of Kessaro " + service.Spec.Version + " was applied");
    // The status write is what starts the next pass. An attempt cut short before anything was
    // recorded (the claim on the operator namespace failed, say on a conflict, or the installation
    // did) leaves the status as it was; the server then stores nothing, no event follows and the
    // object would wait for an unrelated change. The pass asks for the next one itself instead.
    if (!service.Status.Enabled && service.ResourceVersion() == read_version) {
      return runtime::ReconcileResult{.requeue = true};
    }
    return runtime::ReconcileResult{};
  }
  return PostInstall(service, request);
}

Result<runtime::ReconcileResult> KessaroServiceReconciler::PostInstall(api::KessaroService& service,
                                                                       const runtime::Request& request) {
  const std::string read_version = service.ResourceVersion();
  if (auto managed = manageOperatorLogic(service); !managed) {
    if (IsNotFound(managed.error())) {
      Log.V(1).Info("Requeuing the request with one of expected errors", {{"err", managed.error().Message()}});
      return runtime::ReconcileResult{.requeue = true, .requeue_after = api::PostInstallRequeueDelay};
    }
    return Fail(managed.error());
  }
  // The object is read again before the token step. When the step wrote the status, the copy in
  // hand is the server's answer to that write and is kept. Otherwise it came from the cache, which
  // may not hold this operator's last status write yet (a pass started by the event of the first of
  // two writes), so the read goes to the API server.
  if (service.ResourceVersion() == read_version) {
    auto fresh = GetService(request, /*fresh=*/true);
    if (!fresh) {
      if (IsNotFound(fresh.error())) {
        Log.V(1).Info("Skipping the request to KessaroService instance that is not found",
                      {{"err", fresh.error().Message()}});
        return runtime::ReconcileResult{};
      }
      return Fail(fresh.error());
    }
    service = std::move(*fresh);
  }
  if (auto token = createServiceTokenSecret(service); !token) {
    Log.Error(token.error(), "error creating kessaro service token, please create it manually");
  }
  return runtime::ReconcileResult{};
}

Result<runtime::ReconcileResult> KessaroServiceReconciler::Finalize(api::KessaroService& service,
                                                                    const runtime::Request& /*request*/) {
  const std::string ns = service.Namespace();
  const std::string name = service.Name();
  Log.Info("Finalizing the KessaroService CR", {{"namespace", ns}, {"name", name}});
  // Fails only when ownership of the installation cannot be read; the object is then kept and the
  // pass retried rather than deleting, or leaving, the installation on a guess.
  KL_TRY(uninstall(service));
  RecordEvent(service, runtime::kEventTypeNormal, "uninstalled kessaro",
        "The uninstall of Kessaro " + service.Spec.Version + " was applied");

  // The claim goes before the finalizer: once the finalizer is removed the object is gone and no
  // pass would come back to clear a claim whose update failed, which would then refuse every later
  // installation as a second instance. A failure here keeps the object, and the pass is retried.
  if (auto released = ReleaseClaim(ns, name); !released) return Fail(released.error());

  nlohmann::json object = api::ToJson(service);
  if (kube::ConstObject(object).HasFinalizer(api::ServiceFinalizer)) {
    // The patch carries the whole finalizer list, so it is computed on the stored object: the cached
    // copy may lack a finalizer the server added since (a foreground deletion adds one), and the
    // server refuses a list that brings one back.
    auto stored = Client.Get(ServiceGvk(), ns, name);
    if (stored) object = std::move(*stored);
    nlohmann::json saved = object;
    kube::RemoveFinalizer(object, api::ServiceFinalizer);
    auto patched = stored ? kube::PatchFrom(Client, object, saved) : Result<void>(Fail(stored.error()));
    if (!patched && !IsNotFound(patched.error())) {
      Log.Error(patched.error(), "failed to remove finalizer from KessaroService CR", {{"namespace", ns}, {"name", name}});
      return Fail(patched.error());
    }
    Log.V(1).Info("Removed finalizer on KessaroService instance", {{"namespace", ns}, {"name", name}});
  }
  return runtime::ReconcileResult{};
}

Result<void> KessaroServiceReconciler::ReleaseClaim(const std::string& ns, const std::string& name) {
  // The annotation records a namespace, not an object: an object of another name in the owner's
  // namespace never owned the installation and must not release the owner's claim.
  if (name != api::DefaultServiceName) {
    Log.V(1).Info("Leaving the annotation in place, the KessaroService never owned the installation",
                  {{"namespace", ns}, {"name", name}});
    return {};
  }
  auto cleared = lookup::ClearAnnotationFromNamespaceIfAny(Client, OperatorNamespaceName(), ns);
  if (!cleared) {
    if (lookup::IsAnnotationNotFound(cleared.error())) {
      Log.V(1).Info("Expected annotation is not found, nothing more to do, uninstall complete!",
                    {{"err", cleared.error().Message()}});
      return {};
    }
    if (IsUnauthorized(cleared.error())) {
      Log.V(1).Info(
          "Ignoring the unauthorized error when clearing annotation from from the namespace of KessaroService CR",
          {{"err", cleared.error().Message()}});
      return {};
    }
    return Fail(cleared.error());
  }
  return {};
}

Result<void> KessaroServiceReconciler::SetupWithManager(runtime::Manager& manager) {
  service_reader = manager.GetClient();
  status_writer = manager.GetAPIReader();  // counted in the manager's request metrics like its other writes
  // Deployments need only their namespace and name here, so that watch keeps keys, not objects.
  auto built = runtime::Builder(manager)
                   .For(ServiceGvk())
                   .Watches(kDeploymentGvk, runtime::EnqueueRequestForObject(),
                            {runtime::Predicate::Fixed(/*create=*/true, /*update=*/true, /*del=*/false,
                                                       /*generic=*/false)},
                            runtime::ObjectShape::Keys())
                   .Complete(shared_from_this());
  if (!built) return Fail(built.error());
  return {};
}

}  // namespace kl::controllers
