// The install pipeline of the service reconciler: the engine's resource set adapted to the Corvel
// cluster and applied through a dynamic client built from the engine's client configuration.
#include "api/names.h"
#include "controllers/install_preparation.h"
#include "controllers/kessaroservice_controller.h"
#include "installer/install.h"
#include "kube/engine_client/config.h"
#include "kube/engine_client/factory.h"
#include "lookup/crd_reader.h"

namespace kl::controllers {

using nlohmann::json;

// The resources and the dynamic client are both ready before the installer is called, so a failure
// in either returns before it has run.
Result<void> KessaroServiceReconciler::install(const api::KessaroService& service) {
  auto resources = prepareResources(service);
  if (!resources) return Fail(resources.error());
  auto factory = getDynamicFactory();
  if (!factory) return Fail(factory.error());
  // The installer gets two connections: CRD reads use the reconciler's own, while the resources go
  // through the factory built from the engine's configuration.
  lookup::ClientCrdGetter crds{kube::DynamicClient(Client.rest())};
  auto installed = installer::Install(**factory, crds, *resources, *out);
  *out << std::flush;  // the lines show up while the operator runs, not when it ends
  if (!installed) {
    return Fail(installed.error().Wrap("Error installing Kessaro. Use `kubectl logs deploy/kessaro -n " +
                                       service.Spec.Namespace + "` to check the deploy logs"));
  }
  Log.Info("Kessaro is installed! ⛵ Use 'kubectl logs deployment/kessaro -n " + service.Spec.Namespace +
           "' to view the status");
  return {};
}

// Generates the resource set, then adapts it. Only an error of the second step gets the warning
// prefix; one from generation is passed on unchanged.
Result<json> KessaroServiceReconciler::prepareResources(const api::KessaroService& service) {
  auto resources = generateKessaroResources(Client, Log, service);
  if (!resources) return Fail(resources.error());
  auto prepared = prepareResourcesForCorvelCluster(std::move(*resources), service.Spec.UsePrivateRegistry);
  if (!prepared) {
    return Fail(prepared.error().Wrap(
        "WARNING: Error preparing kessaro-plugin-for-lumora specific resources for corvel cluster"));
  }
  return prepared;
}

Result<std::unique_ptr<lookup::DynamicFactory>> KessaroServiceReconciler::getDynamicFactory() {
  auto config = kube::engine::LoadConfig();
  if (!config) return Fail(config.error().Wrap("WARNING: Error reading config file"));
  auto factory = kube::engine::NewFactory("kessaro", *config);
  // Like every other connection of the operator.
  factory->SetClientQPS(api::ClientQps);
  factory->SetClientBurst(api::ClientBurst);
  // The client is requested after both limits are set, so the factory already carries them when it
  // builds it.
  auto dynamic = factory->DynamicClient();
  if (!dynamic) return Fail(dynamic.error());
  return std::unique_ptr<lookup::DynamicFactory>(std::make_unique<lookup::dynamicFactory>(std::move(*dynamic)));
}

// The steps depend on their order: the loop finds the engine's namespace name, the private
// registry edit needs it, and the Deployment edit runs last on the result in either case.
Result<json> KessaroServiceReconciler::prepareResourcesForCorvelCluster(json resources, bool usePrivateRegistry) {
  std::string engineNamespace;
  // Indexing adds a null "items" when the key is missing; the array test then skips the loop.
  auto& items = resources["items"];
  if (items.is_array()) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      // Only the first Namespace item is dropped. The name is read before the erase, and the loop
      // must stop after it because erasing invalidates the iterator. With no such item,
      // engineNamespace stays empty.
      if (!it->is_object() || it->value("kind", json()) != "Namespace") continue;
      Log.V(2).Info("Printing the unstructured namespace object", {{"obj", it->dump()}});
      const auto& meta = it->value("metadata", json::object());
      engineNamespace = meta.is_object() ? meta.value("name", std::string()) : std::string();
      items.erase(it);
      break;
    }
  }
  if (usePrivateRegistry) {
    auto edited = prepareDeploymentForPrivateRegistry(std::move(resources), Client, Log, OperatorNamespaceName(),
                                                      engineNamespace);
    if (!edited) return Fail(edited.error());
    resources = std::move(*edited);
  }
  return prepareDeploymentResource(std::move(resources));
}

// Edits a copy of the Deployment and moves it back only after the pod spec was found. An error is
// returned when there is no engine Deployment or its pod spec cannot be reached.
Result<json> KessaroServiceReconciler::prepareDeploymentResource(json resources) {
  json* deployment = findKessaroDeployment(resources);
  if (deployment == nullptr) return Fail(std::string(kNoKessaroDeployment));
  json edited = *deployment;
  auto converted = podTemplateSpecOf(edited);
  if (!converted) return Fail(converted.error().Wrap("error converting deployment from unstructured"));
  // This points into the copy, so the edits below change it in place and the pointer must not be
  // used once the copy has been moved.
  json* pod = *converted;
  // Without these two fields the pods are no longer tied to nodes with given labels or to a
  // declared operating system. Erasing an absent key does nothing.
  pod->erase("nodeSelector");
  pod->erase("os");
  *deployment = std::move(edited);
  return resources;
}

}  // namespace kl::controllers
