// Removal of what an installation put into the Corvel cluster, when the KessaroService that owns it
// is deleted. Best effort: each failure is logged and passed over.
#include "api/names.h"
#include "controllers/install_preparation.h"
#include "controllers/kessaroservice_controller.h"
#include "installer/install.h"
#include "kube/object.h"
#include "lookup/dynamic.h"
#include "lookup/guest_cbt.h"

namespace kl::controllers {
namespace {

using nlohmann::json;

const kube::GroupVersionKind kNamespaceGvk{"", "v1", "Namespace"};

std::string S(std::string_view v) { return std::string(v); }

// Logs "<done>" when it goes out of scope.
class DoneLine {
 public:
  DoneLine(const log::Logger& log, const char* start, const char* done) : log_(log), done_(done) {
    log_.V(1).Info(start);
  }
  ~DoneLine() { log_.V(1).Info(done_); }
  DoneLine(const DoneLine&) = delete;
  DoneLine& operator=(const DoneLine&) = delete;

 private:
  const log::Logger& log_;
  const char* done_;
};

json Object(const char* api_version, const char* kind, const std::string& ns, std::string_view name) {
  return {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", S(name)}, {"namespace", ns}}}};
}

}  // namespace

Result<bool> KessaroServiceReconciler::OwnsInstallation(const api::KessaroService& service) const {
  auto ns = Client.Get(kNamespaceGvk, "", OperatorNamespaceName());
  if (!ns) return Fail(ns.error());
  auto owner = kube::ConstObject(*ns).Annotation(api::ServiceNamespaceAnnotation);
  // Only the object named "default" is ever initialized, so only it can be the one recorded.
  if (owner && *owner == service.Namespace() && service.Name() == api::DefaultServiceName) return true;
  Log.Info("Skipping the uninstall: the KessaroService does not own the installation",
           {{"namespace", service.Namespace()},
            {"name", service.Name()},
            {"annotationNs", OperatorNamespaceName()},
            {"owner", owner.value_or("")}});
  return false;
}

Result<void> KessaroServiceReconciler::uninstall(const api::KessaroService& service) {
  // What is deleted is derived from the object's `spec` field alone, and a refused object names the
  // real installation's objects too: only the object recorded as the owner may remove them.
  auto owns = OwnsInstallation(service);
  if (!owns) {
    Log.Error(owns.error(), "Failed to read which KessaroService owns the installation. Will retry");
    return Fail(owns.error());
  }
  if (!*owns) return {};

  if (auto core = uninstallCoreResources(service); !core) {
    Log.Error(core.error(), "Failed to uninstall kessaro core resources completely but ignored it");
  }
  (void)uninstallPluginResources(service);
  if (auto cbt = lookup::SetGuestClustersCBTFlag(Client, false, Log); !cbt) {
    Log.Error(cbt.error(), "Failed to clear CBT flag for one or more guest cluester VMs, but ignored it");
  }
  return {};
}

Result<void> KessaroServiceReconciler::uninstallCoreResources(const api::KessaroService& service) {
  DoneLine done(Log, "Uninstalling Kessaro core resources", "Uninstalled Kessaro core resources");
  auto resources = prepareResources(service);
  if (!resources && IsNotFound(resources.error()) && !service.Spec.NoSecret) {
    // The uninstall command deletes the object-store secret right after the object, so it is usually
    // gone by now. Deleting needs only the names of the set, which do not depend on the credentials.
    Log.Info("The object-store secret is gone, deriving the resources to delete without it",
             {{"err", resources.error().Message()}});
    auto generated = generateKessaroResourcesWithSecretData(Log, service, std::string());
    if (!generated) return Fail(generated.error());
    resources = prepareResourcesForCorvelCluster(std::move(*generated), service.Spec.UsePrivateRegistry);
  }
  if (!resources) return Fail(resources.error());
  auto factory = getDynamicFactory();
  if (!factory) return Fail(factory.error());
  installer::ResourceGroup groups = installer::GroupResources(*resources);
  for (const auto* list : {&groups.OtherResources, &groups.CRDResources}) {
    for (const json* item : *list) {
      auto deleted = lookup::DeleteResource(*item, **factory, *out);
      *out << std::flush;
      if (!deleted && !IsNotFound(deleted.error())) return Fail(deleted.error());
    }
  }
  return {};
}

Result<void> KessaroServiceReconciler::uninstallPluginResources(const api::KessaroService& service) {
  DoneLine done(Log, "Uninstalling Lumora plugin resources", "Uninstalled Lumora plugin resources");
  const std::string& ns = service.Spec.Namespace;
  kube::DeleteOptions foreground;
  foreground.propagation_policy = "Foreground";

  if (auto d = Client.Delete(Object("apps/v1", "Deployment", ns, api::BackupDriverName), foreground); !d) {
    if (IsNotFound(d.error())) {
      Log.V(1).Info("plugin backup-driver deployment not found");
    } else {
      Log.Error(d.error(), "Failed to delete plugin backup-driver deployment. Ignoring the deletion failure");
    }
  }

  kube::ListOptions selector;
  selector.label_selector = S(api::ComponentLabelSelector);
  auto crds = Client.DeleteAllOf({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, "", foreground, selector);
  if (!crds) {
    if (IsNotFound(crds.error())) {
      Log.V(1).Info("CRD not found", {{"err", crds.error().Message()}});
    } else {
      Log.Error(crds.error(), "Failed to delete plugin CRDs. Ignoring the deletion failure");
    }
  }

  for (std::string_view name : {api::PluginFeatureStatesConfigMapName, api::PluginBlockedResourcesConfigMapName}) {
    auto d = Client.Delete(Object("v1", "ConfigMap", ns, name), foreground);
    if (!d) {
      if (IsNotFound(d.error())) {
        Log.Error(d.error(), "ConfigMap deployed by Lumora Kessaro Plugin was not found, ignoring",
                  {{"ConfigMap", S(name)}});
      } else {
        Log.Error(d.error(), "Failed to delete ConfigMap deployed by Lumora Kessaro Plugin. Ignoring the deletion failure",
                  {{"ConfigMap", S(name)}});
      }
    }
  }
  return {};
}

}  // namespace kl::controllers
