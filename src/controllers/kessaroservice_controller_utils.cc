// The gates of a pass (validation, image check, initialization) and the small status predicates and
// marker of the post-install steps.
#include <algorithm>

#include "api/names.h"
#include "controllers/kessaroservice_controller.h"
#include "controllers/kessaroservice_ready.h"
#include "lookup/image_rules.h"
#include "lookup/service_lookup.h"

namespace kl::controllers {
namespace {

// Members between square brackets, separated by single blanks.
std::string BracketList(const std::vector<std::string>& items) {
  // Items keep their order and no separator precedes the first: {"a", "b"} gives "[a b]", and an
  // empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : " ") + items[i];
  return out + "]";
}

}  // namespace

// The name is checked first, so an object with another name is refused before its version or phase
// is looked at. Each refusal is both recorded as an event and returned as an error.
Result<void> KessaroServiceReconciler::IsValid(const api::KessaroService& service) {
  if (service.Name() != api::DefaultServiceName) {
    RecordEvent(service, runtime::kEventTypeWarning, "request ignored",
          "KessaroService request with unexpected name, " + service.Name() +
              ", is ignored. Expected: " + std::string(api::DefaultServiceName));
    return Fail("Ignored a KessaroService instance with unexpected name");
  }
  // An unqualified version does not end the check: the warning is recorded and the phase test
  // below still decides the answer.
  const auto& qualified = lookup::QualifiedVersions();
  if (std::find(qualified.begin(), qualified.end(), service.Spec.Version) == qualified.end()) {
    RecordEvent(service, runtime::kEventTypeWarning, "warning ignored",
          "KessaroService warning with unqualified version, " + service.Spec.Version +
              ", is ignored. Expected: " + BracketList(qualified));
  }
  // IsInitialized sets the failed phase and createServiceTokenSecret the partially failed one.
  // Once either is in the status, the object is refused here until the phase changes.
  const auto& phase = service.Status.InstallPhase;
  if (phase == api::InstallPhaseFailed || phase == api::InstallPhasePartiallyFailed) {
    RecordEvent(service, runtime::kEventTypeWarning, "request ignored",
          "KessaroService request with failed installphase, " + phase + ", is ignored");
    return Fail("Ignore a KessaroService instance with failed installphase");
  }
  return {};
}

// A failed lookup of either image set is returned as an error, so a caller can tell "could not
// compare" from "modified".
Result<bool> KessaroServiceReconciler::IsImagesModified(const api::KessaroService& service,
                                                        const kube::Client& client) {
  auto plugins = lookup::GetKessaroPluginImages(client, service.Spec.Namespace);
  if (!plugins) return Fail(plugins.error());
  auto image = lookup::GetKessaroImage(client, service.Spec.Namespace);
  if (!image) return Fail(image.error());
  // An absent plugin list counts as an empty one, so leaving the field out and writing an empty
  // list compare alike.
  bool unchanged = lookup::ComparePlugins(service.Spec.Plugins.value_or(std::vector<std::string>{}), *plugins) &&
                   service.Spec.Image == *image;
  return !unchanged;
}

// The answer tells whether the service was enabled on entry, so even a successful install answers
// false. The caller reads the outcome from the status in memory: enabled with the failed phase is
// a refusal, enabled without it is an installed engine, and not enabled means the attempt may be
// repeated. Nothing is written to the server here, so the caller must store the status.
bool KessaroServiceReconciler::IsInitialized(api::KessaroService& service) {
  auto& status = service.Status;
  if (status.Enabled) return true;

  // Only a secret known to be absent blocks the installation. An unset value means the fact was
  // not established, and the installation goes ahead.
  if (operatorRegcredSecretExists.has_value() && !*operatorRegcredSecretExists && service.Spec.UsePrivateRegistry) {
    Log.V(1).Info(
        "Will fail since it tries to pull images from private registry while the expected secret is not available",
        {{"operatorRegcredSecretExists", false}, {"UsePrivateRegistry", true}});
    // Enabled is set on a refusal too: it makes the next call return at the top instead of trying
    // again, while the phase carries the failure.
    status.Enabled = true;
    status.InstallPhase = std::string(api::InstallPhaseFailed);
    status.InstallMessage =
        "Failed to install Kessaro and its Lumora plugin in the case where tries to pull images from private "
        "registry while the expected secret is not available";
    return false;
  }

  // The claim comes before the install, so an object that cannot get the annotation never reaches
  // the installer.
  auto claimed = lookup::SetAnnotationToNamespaceIfNone(Client, OperatorNamespaceName(), service.Namespace());
  if (!claimed) {
    Log.V(1).Info("Failed to set annotation", {{"err", claimed.error().Message()},
                                               {"annotationNs", OperatorNamespaceName()},
                                               {"serviceNs", service.Spec.Namespace}});
    // Only an existing claim is final. After any other error the status stays untouched, so
    // Enabled is still false and a later call tries the claim again.
    if (lookup::IsAnnotationAlreadyExits(claimed.error())) {
      Log.V(1).Info("Setting the status.installphase to Failed", {{"ns", service.Namespace()},
                                                                  {"name", service.Name()},
                                                                  {"err", claimed.error().Message()}});
      status.Enabled = true;
      status.InstallPhase = std::string(api::InstallPhaseFailed);
      status.InstallMessage =
          "Failed to install Kessaro since there is existing Kessaro instance in the cluster. Error: " +
          claimed.error().Message();
    }
    return false;
  }

  Log.Info("Initializing the KessaroService CR", {{"namespace", service.Namespace()}, {"name", service.Name()}});
  // A failed install leaves an event but no change in the status, so the next call starts over
  // from the secret check and the claim.
  if (auto installed = install(service); !installed) {
    RecordEvent(service, runtime::kEventTypeWarning, "installing kessaro",
          "Failed to install kessaro service: " + installed.error().Message());
    return false;
  }
  // Set only after the installer succeeded. The phase is left alone, so with an empty phase
  // IsPluginHookedup answers false and manageOperatorLogic does the hook-up.
  status.Enabled = true;
  status.Version = service.Spec.Version;
  return false;
}

// Completed must count as well, since it replaces InProgress at the end. Without it a finished
// installation would be hooked up again and set back to InProgress.
bool KessaroServiceReconciler::IsPluginHookedup(const api::KessaroService& service) {
  const auto& phase = service.Status.InstallPhase;
  return phase == api::InstallPhaseInProgress || phase == api::InstallPhaseCompleted;
}

// The spec holds the wanted setting and the status the last one applied. manageOperatorLogic
// copies the one to the other after applying it, which closes the request.
bool KessaroServiceReconciler::IsCBTConfigureRequest(const api::KessaroService& service) {
  return service.Spec.GuestCBTEnabled != service.Status.GuestCBTEnabled;
}

Result<void> KessaroServiceReconciler::MarkInstallationCompleted(api::KessaroService& service) {
  // The copy in hand is the stored object (read from the API server, or its answer to this pass's
  // own write). When it already says "Completed", with its Ready condition up to date, the write
  // would change nothing on the server, so it is not sent.
  if (service.Status.InstallPhase == api::InstallPhaseCompleted) {
    // The condition is tried on a copy, so the check leaves the caller's object as it was. The
    // empty time does no harm because only the answer is used and the copy is dropped.
    api::KessaroService probe = service;
    if (!SetReadyCondition(probe, "")) return {};
  }
  service.Status.InstallPhase = std::string(api::InstallPhaseCompleted);
  if (auto written = WriteStatus(service); !written) {
    Log.Error(written.error(), "Failed to update instance status");
    return Fail(written.error());
  }
  return {};
}

}  // namespace kl::controllers
