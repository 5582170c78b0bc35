// The guest-installation path of the guest cluster reconciler: which KessaroService is in use, the
// resource set for a guest cluster, and its installation there with the version recorded on the
// guest Namespace named like the KessaroService's own namespace.
#include <iostream>

#include "api/names.h"
#include "controllers/guestcluster_controller.h"
#include "controllers/install_preparation.h"
#include "installer/install.h"
#include "kube/object.h"
#include "kube/resource_client.h"
#include "lookup/crd_reader.h"
#include "lookup/dynamic.h"

namespace kl::controllers {

using nlohmann::json;

namespace {

const kube::GroupVersionKind kNamespaceGvk{"", "v1", "Namespace"};
const kube::GroupVersionKind kKessaroServiceGvk{std::string(api::OperatorApiGroup), std::string(api::OperatorApiVersion),
                                                std::string(api::KessaroServiceKind)};

// The type registry of a guest cluster client: Kubernetes' own kinds.
std::shared_ptr<const kube::Scheme> GuestScheme() {
  static const auto scheme = [] {
    auto s = std::make_shared<kube::Scheme>();
    kube::AddBuiltinKinds(*s);
    return std::shared_ptr<const kube::Scheme>(std::move(s));
  }();
  return scheme;
}

}  // namespace

Result<api::KessaroService> GuestClusterReconciler::getDefaultKessaroService() {
  auto ns = Client.Get(kNamespaceGvk, "", operatorNamespace);
  if (!ns) {
    Log.Error(ns.error(), "error getting kessaro namespace");
    return Fail(ns.error());
  }
  auto serviceNs = kube::ConstObject(*ns).Annotation(api::ServiceNamespaceAnnotation);
  if (!serviceNs) {
    Log.V(1).Info("KessaroService annotation not found",
                  {{"ns", operatorNamespace}, {"key", std::string(api::ServiceNamespaceAnnotation)}});
    return api::KessaroService{};
  }
  auto got = Client.Get(kKessaroServiceGvk, *serviceNs, std::string(api::DefaultServiceName));
  if (!got) {
    if (IsNotFound(got.error())) {
      Log.V(1).Info("KessaroService instance not found",
                    {{"name", *serviceNs + "/" + std::string(api::DefaultServiceName)}, {"err", got.error().Message()}});
      return api::KessaroService{};
    }
    return Fail(got.error());
  }
  return api::KessaroServiceFromJson(*got);
}

Result<json> GuestClusterReconciler::prepareResources(const api::KessaroService& service) {
  // The regcred Secret comes from the operator namespace; its copy goes into the KessaroService's own
  // namespace. The Corvel cluster's edits are not made: the set keeps its Namespace and the
  // Deployment its node selector.
  return prepareKessaroResources(Client, Log, service, operatorNamespace, service.Namespace());
}

Result<void> GuestClusterReconciler::install(const api::Cluster& cluster) {
  const std::string enabledKey(api::GuestEnabledLabel);
  const std::string enabled = cluster.Label(api::GuestEnabledLabel).value_or("false");
  Log.Info("checking if kessaro service label is enabled in guest cluster",
           {{"namespace", cluster.Namespace()}, {"name", cluster.Name()}, {enabledKey, enabled}});
  if (enabled != "true") return {};

  auto service = getDefaultKessaroService();
  if (!service) return Fail(service.error());
  if (!service->Status.Enabled) return {};

  auto resources = prepareResources(*service);
  if (!resources) return Fail(resources.error());
  auto config = GetGuestClusterConfig(Client, cluster.Namespace(), cluster.Name());
  if (!config) return Fail(config.error());
  config->qps = api::ClientQps;
  config->burst = api::ClientBurst;
  config->connect_timeout = guest_connect_timeout;
  config->read_timeout = guest_read_timeout;
  auto guest = kube::Client::New(*config, GuestScheme());
  if (!guest) return Fail(guest.error());
  kube::DynamicClient dynamic(guest->rest());
  lookup::dynamicFactory factory(dynamic);
  lookup::ClientCrdGetter crds(dynamic);

  const std::string nsName = service->Namespace();
  std::optional<json> guestNs;
  auto got = guest->Get(kNamespaceGvk, "", nsName);
  if (got) {
    guestNs = std::move(*got);
  } else if (!IsNotFound(got.error())) {
    Log.Error(got.error(), "error getting guest cluster kessaro namespace", {{"name", cluster.Name()}});
    // A guest API server that cannot be reached is tried again; any answer it gave is not.
    if (IsKind(got.error(), ErrorKind::kTransport)) {
      return Fail(got.error().Wrap("error getting guest cluster kessaro namespace"));
    }
    return {};
  }

  if (guestNs) {
    auto recorded = kube::ConstObject(*guestNs).Annotation(api::GuestVersionLabel);
    if (recorded && *recorded == service->Spec.Version) {
      Log.Info("Kessaro already installed in guest cluster", {{"name", cluster.Name()}, {"version", *recorded}});
      return {};
    }
  }

  auto installed = installer::Install(factory, crds, *resources, std::cout);
  if (!installed) return Fail(installed.error().Wrap("Error installing Kessaro in guest cluster " + cluster.Name()));
  Log.Info("Kessaro installed in guest cluster", {{"name", cluster.Name()}, {"version", service->Spec.Version}});

  // A Namespace that did not exist before is read again: the installation creates it when the
  // KessaroService lives in the namespace it installs into. Still absent, it is created here to
  // carry the version.
  if (!guestNs) {
    auto again = guest->Get(kNamespaceGvk, "", nsName);
    if (again) {
      guestNs = std::move(*again);
    } else if (!IsNotFound(again.error())) {
      return Fail(again.error());
    }
  }
  if (!guestNs) {
    json created = {{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata",
                     {{"name", nsName}, {"annotations", {{std::string(api::GuestVersionLabel), service->Spec.Version}}}}}};
    return guest->Create(created);
  }
  kube::Object(*guestNs).SetAnnotation(api::GuestVersionLabel, service->Spec.Version);
  return guest->Update(*guestNs);
}

}  // namespace kl::controllers
