/*
 * Builds the KessaroService reconciler from the shared components and registers it with their
 * manager. The shorter overload directs its progress output to std::cout.
 */
#include "controllers/components.h"
#include "controllers/kessaroservice_controller.h"

namespace kl::controllers {

Result<void> SetupKessaroServiceReconciler(const Components& components, std::ostream& out) {
  auto reconciler = std::make_shared<KessaroServiceReconciler>(components.client);
  reconciler->Log = components.log.WithName("controllers").WithName("KessaroService");
  reconciler->Scheme = components.manager.GetScheme();
  reconciler->Recorder = components.manager.GetEventRecorderFor("kessaroservice-controller");
  // Only the address is kept, so the stream must outlive the reconciler.
  reconciler->out = &out;
  return reconciler->SetupWithManager(components.manager);
}

Result<void> SetupKessaroServiceReconciler(const Components& components) {
  return SetupKessaroServiceReconciler(components, std::cout);
}

}  // namespace kl::controllers
