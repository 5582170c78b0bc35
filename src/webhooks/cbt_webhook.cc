#include "webhooks/cbt_webhook.h"

#include "api/kessaroservice_types.h"
#include "api/names.h"
#include "api/platform_types.h"
#include "kube/object.h"
#include "lookup/guest_cbt.h"
#include "lookup/service_lookup.h"
#include "runtime/object.h"

namespace kl::webhooks {
namespace {

using nlohmann::json;

const runtime::GroupVersionKind kNamespaceGvk{"", "v1", "Namespace"};
const runtime::GroupVersionKind kServiceGvk{std::string(api::OperatorApiGroup), std::string(api::OperatorApiVersion),
                                            std::string(api::KessaroServiceKind)};

std::string NamespacePhase(const json& ns) {
  auto status = ns.find("status");
  if (status == ns.end() || !status->is_object()) return "";
  auto phase = status->find("phase");
  return phase != status->end() && phase->is_string() ? phase->get<std::string>() : "";
}

// Whether the service named by the operator namespace, read from the API server, asks for change
// tracking and is not being deleted. Any failure counts as no.
bool StillAsks(const ServiceSource& source, const json& operator_namespace) {
  auto service_ns = kube::ConstObject(operator_namespace).Annotation(api::ServiceNamespaceAnnotation);
  if (!service_ns) return false;
  auto service = source.KessaroServiceFromServer(*service_ns, std::string(api::DefaultServiceName));
  if (!service) return false;
  auto typed = api::KessaroServiceFromJson(*service);
  return typed && typed->Spec.GuestCBTEnabled && !api::IsBeingDeleted(*service);
}

}  // namespace

CachedServiceSource::CachedServiceSource(runtime::Manager& manager)
    : api_(manager.GetAPIReader()),
      namespaces_(&manager.GetCache().GetInformer(kNamespaceGvk)),
      services_(&manager.GetCache().GetInformer(kServiceGvk)) {}

Result<json> CachedServiceSource::OperatorNamespace() const {
  if (!namespaces_->HasSynced()) {
    auto list = api_->List(kNamespaceGvk, "", {});
    if (!list) return Fail(list.error());
    return lookup::SelectOperatorNamespace(json(std::move(list->items)));
  }
  // The store is in name order, as the API server lists Namespaces.
  for (const auto& ns : namespaces_->store().List()) {
    if (lookup::IsOperatorNamespace(*ns)) return *ns;
  }
  return Fail(lookup::kOperatorNamespaceNotFound);
}

Result<json> CachedServiceSource::KessaroService(const std::string& ns, const std::string& name) const {
  if (!services_->HasSynced()) return api_->Get(kServiceGvk, ns, name);
  if (auto obj = services_->store().Get(runtime::ObjectKey(ns, name))) return *obj;
  return Fail(Error::FromStatus({404, "NotFound", "kessaroservices." + std::string(api::OperatorApiGroup) + " \"" +
                                                      name + "\" not found"}));
}

std::optional<std::uint64_t> CachedServiceSource::Generation() const {
  if (!namespaces_->HasSynced() || !services_->HasSynced()) return std::nullopt;
  // Both only grow, so their sum moves on whenever either does.
  return namespaces_->store().Generation() + services_->store().Generation();
}

Result<json> CachedServiceSource::KessaroServiceFromServer(const std::string& ns, const std::string& name) const {
  return api_->Get(kServiceGvk, ns, name);
}

Result<void> CBTWebhook::SetupWebhookWithManager(runtime::Manager& manager) {
  if (!Source) Source = std::make_shared<CachedServiceSource>(manager);
  // The server keeps its own copy of the webhook: the caller's may go away after set-up.
  auto served = std::make_shared<const CBTWebhook>(*this);
  manager.GetWebhookServer().Register(std::string(api::CBTWebhookPath),
                                      [served](const runtime::AdmissionRequest& r) { return served->Handle(r); });
  Log.Info("Setup CBT webhook for oxel");
  return {};
}

runtime::AdmissionResponse CBTWebhook::Handle(const runtime::AdmissionRequest& request) const {
  Log.Info("Handling CBT webhook for guest cluster virtual machine");
  auto decoded = runtime::DecodeObject(request);
  if (decoded) {
    if (auto vm = api::VirtualMachine::Check(**decoded); !vm) decoded = Fail(vm.error());
  }
  if (!decoded) return runtime::Errored(400, decoded.error().Message());
  const json& machine = **decoded;
  if (request.operation == "UPDATE" && api::IsBeingDeleted(machine)) {
    return runtime::Allowed("Update is allowed during deletion in order to remove the finalizers.");
  }
  // Each request looks the operator namespace and the service up afresh (or finds them unchanged).
  auto decision = Decide();
  if (!decision || !decision->enabled) return runtime::Allowed();
  auto patch = lookup::EnableOxelCbtPatch(machine);
  if (patch.empty()) return runtime::Allowed();
  // Before an existing machine is changed, the cached answer is confirmed by the API server: the
  // operator turns tracking off on every machine (a request to disable it, or the uninstall of a
  // deleted service) through this very webhook, and the cache may not have seen that change of the
  // service yet. New machines are decided from the cache alone, so creations cost no request.
  if (request.operation == "UPDATE" && !StillAsks(*Source, *decision->operator_namespace)) return runtime::Allowed();
  // No marshalling to fail here: the machine was decoded from JSON text (valid UTF-8 throughout) and
  // the patch sets one boolean in it.
  return runtime::PatchResponseFromOperations(patch);
}

std::optional<CBTWebhook::Decision> CBTWebhook::Decide() const {
  // Read before the lookups: a change stored meanwhile moves the generation on, and the next request
  // decides again.
  auto generation = Source->Generation();
  if (generation) {
    std::lock_guard lock(memo_->mu);
    if (memo_->last && memo_->last->source == Source.get() && memo_->last->generation == *generation) {
      return memo_->last;
    }
  }
  auto operator_namespace = Source->OperatorNamespace();
  if (!operator_namespace) {
    Log.Error(operator_namespace.error(), "Failed to get kessaro app operator namespace.");
    return std::nullopt;
  }
  auto enabled = IsKessaroServiceCBTEnabled(*Source, &*operator_namespace, Log);
  if (!enabled) return std::nullopt;
  Decision decision{Source.get(), generation.value_or(0), std::make_shared<const json>(std::move(*operator_namespace)),
                    *enabled};
  if (generation) {
    std::lock_guard lock(memo_->mu);
    memo_->last = decision;
  }
  return decision;
}

Result<bool> IsKessaroServiceCBTEnabled(const ServiceSource& source, const json* operator_namespace,
                                        const log::Logger& log) {
  json found;
  if (operator_namespace == nullptr) {
    auto ns = source.OperatorNamespace();
    if (!ns) {
      log.Error(ns.error(), "Failed to find kessaro app operator namespace to check CBT flag.");
      return Fail(ns.error());
    }
    found = std::move(*ns);
    operator_namespace = &found;
  }
  if (NamespacePhase(*operator_namespace) != "Active") {
    log.Error("kessaro app operator namespace not active.");
    return Fail("Kessaro app operator namespace not active");
  }
  auto service_ns = kube::ConstObject(*operator_namespace).Annotation(api::ServiceNamespaceAnnotation);
  if (!service_ns) {
    log.Info("Kessaro Service not enabled to check CBT flag");
    return Fail("Kessaro Service not enabled");
  }
  auto service = source.KessaroService(*service_ns, std::string(api::DefaultServiceName));
  if (service) {
    auto typed = api::KessaroServiceFromJson(*service);
    if (!typed) service = Fail(typed.error());
    // A service being deleted no longer asks: its uninstall switches tracking off on every guest
    // machine, and turning it back on in those very updates would undo that.
    else return typed->Spec.GuestCBTEnabled && !api::IsBeingDeleted(*service);
  }
  log.Error(service.error(), "Could not retrieve Kessaro Service to check CBT flag");
  return Fail(service.error());
}

}  // namespace kl::webhooks
