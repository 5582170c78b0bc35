// What the service reconciler does once the engine is installed: the plugin hook-up (the backup
// driver's image pull secret with a private registry), change-tracking requests for the guest
// clusters' machines, and the engine's service-account token secret.
#include "api/names.h"
#include "controllers/install_preparation.h"
#include "controllers/kessaroservice_controller.h"
#include "lookup/guest_cbt.h"

namespace kl::controllers {
namespace {

using nlohmann::json;

const kube::GroupVersionKind kDeploymentGvk{"apps", "v1", "Deployment"};

std::string S(std::string_view v) { return std::string(v); }

// Walks down to the pod spec's pull secrets. Each level is tested before it is indexed, because
// looking up a missing key in a const JSON object is undefined behaviour. A missing level, or a
// value that is not a list, means the secret is not set.
bool HasRegcredPullSecret(const json& deployment) {
  const json* pod = &deployment;
  for (const char* key : {"spec", "template", "spec", "imagePullSecrets"}) {
    if (!pod->is_object() || !pod->contains(key)) return false;
    pod = &(*pod)[key];
  }
  if (!pod->is_array()) return false;
  for (const auto& ref : *pod) {
    // Other secrets in the list do not count. An entry without a name compares as null and is
    // passed over.
    if (ref.is_object() && ref.value("name", json()) == api::ServiceRegcredSecretName) return true;
  }
  return false;
}

}  // namespace

// Runs two independent steps, the plugin hook-up and the change-tracking request, each with its
// own status write. The stored status decides which are still due, so a repeated call skips what
// was recorded. A failure in the first step returns before the second is tried.
Result<void> KessaroServiceReconciler::manageOperatorLogic(api::KessaroService& service) {
  if (!IsPluginHookedup(service)) {
    // Without a private registry the Deployment is not even read. With one, the check avoids a
    // second patch when an earlier call patched the Deployment but failed to store the phase.
    if (service.Spec.UsePrivateRegistry && !isImagePullSecretsSetOnBackupDriver(service)) {
      Log.Info("Patch ImagePullSecrets for pulling images from private registry",
               {{"namespace", service.Namespace()}, {"name", service.Name()}});
      if (auto patched = patchImagePullSecrets(service); !patched) {
        Log.Error(patched.error(), "Failed to patch ImagePullSecrets on BackupDriver deployment");
        return Fail(patched.error());
      }
    }
    // The phase moves on only after the patch succeeded. Set earlier, it would make
    // IsPluginHookedup answer true and a failed patch would not be repeated.
    service.Status.InstallPhase = S(api::InstallPhaseInProgress);
    Log.Info("marking installation as partially complete");
    if (auto written = WriteStatus(service); !written) {
      Log.Info("Failed to update instance status", {{"err", written.error().Message()}});
      return Fail(written.error());
    }
    RecordEvent(service, runtime::kEventTypeNormal, "hooked up plugin with operator",
          "The resources of Kessaro plugin for Lumora were hooked up with the operator");
  }

  if (IsCBTConfigureRequest(service)) {
    // The value is copied because WriteStatus replaces the service with the server's answer. The
    // event below then names the setting that was applied, even if the spec has changed meanwhile.
    const bool enable = service.Spec.GuestCBTEnabled;
    if (auto set = lookup::SetGuestClustersCBTFlag(Client, enable, Log); !set) {
      std::string text = "Failed to configure CBT on all VMs in guest clusters: " + set.error().Message();
      RecordEvent(service, runtime::kEventTypeWarning, "configuring CBT", text);
      return Fail(text);
    }
    // Recorded only after the flag was set. For example, with spec true and status false, a
    // failure above leaves the two different, so the next call sets the flag again; after success
    // both are true and the step is skipped.
    service.Status.GuestCBTEnabled = enable;
    if (auto written = WriteStatus(service); !written) {
      Log.Info("Failed to update instance status", {{"err", written.error().Message()}});
      return Fail(written.error());
    }
    if (enable) {
      RecordEvent(service, runtime::kEventTypeNormal, "enabled CBT", "Enabling CBT on VMs in guest clusters was applied");
    } else {
      RecordEvent(service, runtime::kEventTypeNormal, "disabled CBT", "Disabling CBT on VMs in guest clusters was applied");
    }
  }
  return {};
}

// A failed read answers false, the same as a missing secret. The caller then goes on to
// patchImagePullSecrets, which reads the Deployment again and returns the error if the read still
// fails.
bool KessaroServiceReconciler::isImagePullSecretsSetOnBackupDriver(const api::KessaroService& service) {
  auto deployment = Client.Get(kDeploymentGvk, service.Spec.Namespace, S(api::BackupDriverName));
  if (!deployment) {
    Log.Error(deployment.error(), "Failed to get backup-driver deployment");
    return false;
  }
  return HasRegcredPullSecret(*deployment);
}

// Reads the Deployment afresh and sends it back with its resourceVersion, so the API server
// rejects the update if someone changed the object in between.
Result<void> KessaroServiceReconciler::patchImagePullSecrets(const api::KessaroService& service) {
  auto deployment = Client.Get(kDeploymentGvk, service.Spec.Namespace, S(api::BackupDriverName));
  if (!deployment) {
    Log.Error(deployment.error(), "Failed to get backup-driver deployment");
    return Fail(deployment.error());
  }
  // The result points into the Deployment just read, so the assignment below changes the object
  // that is sent. It replaces the whole list with a single entry, the one HasRegcredPullSecret
  // looks for.
  auto pod = podTemplateSpecOf(*deployment);
  if (!pod) return Fail(pod.error());
  (**pod)["imagePullSecrets"] = json::array({{{"name", S(api::ServiceRegcredSecretName)}}});
  // The whole object as read goes back, every field it carries included.
  if (auto updated = Client.Update(*deployment); !updated) {
    Log.Error(updated.error(), "Failed to update the backup-driver deployment with ImagePullSecrets set",
              {{"name", S(api::BackupDriverName)}});
    return Fail(updated.error());
  }
  return {};
}

// The secret is created without a token: its type and annotation make Kubernetes fill one in for
// the named service account. This is the last step of an installation and the one that leads to
// the completed phase.
Result<void> KessaroServiceReconciler::createServiceTokenSecret(api::KessaroService& service) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", S(api::ServiceTokenSecretName)},
                   {"namespace", service.Spec.Namespace},
                   {"annotations", {{"kubernetes.io/service-account.name", S(api::ServerName)}}}}},
                 {"type", "kubernetes.io/service-account-token"}};
  auto created = Client.Create(secret);
  // A secret that already exists counts as success, so the call can be repeated on every pass.
  if (!created && !IsAlreadyExists(created.error())) {
    std::string text = "Failed to inititialize Kessaro Service token secret called '" +
                       S(api::ServiceTokenSecretName) + "' in " + service.Spec.Namespace +
                       " namespace. Installation not fully complete. Please create a secret named " +
                       S(api::ServiceTokenSecretName) + " before powering on the Data Manager.";
    // Once stored, this phase makes IsValid refuse the object, so the message has to tell the user
    // what to do by hand.
    service.Status.InstallPhase = S(api::InstallPhasePartiallyFailed);
    service.Status.InstallMessage = text;
    RecordEvent(service, runtime::kEventTypeWarning, "PartialInstallNoToken", text);
    if (auto written = WriteStatus(service); !written) {
      // A failed status write is only logged, so that the caller still gets the creation error,
      // which is the cause.
      Log.Error(written.error(), "Failed to update instance status");
    }
    return Fail(created.error());
  }
  return MarkInstallationCompleted(service);
}

}  // namespace kl::controllers
