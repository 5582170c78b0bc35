// Registration of the guest cluster reconciler by the manager command (controller mode).
#include "api/names.h"
#include "controllers/components.h"
#include "controllers/guestcluster_controller.h"

namespace kl::controllers {

// The reconciler is held by a shared_ptr because its class derives from enable_shared_from_this,
// which works only for an object already owned that way.
Result<void> SetupGuestClusterReconciler(const Components& components) {
  auto reconciler = std::make_shared<GuestClusterReconciler>(
      components.client, components.manager.GetClient(),
      components.log.WithName("controllers").WithName("KessaroOperatorGuestCluster"), components.manager.GetScheme(),
      components.manager.GetEventRecorderFor("kessaro-operator-gc-controller"), std::string(api::GuestPsaNamespace));
  // Both time-outs are set before registration, since `install` copies them into the connection it
  // opens to a guest cluster.
  reconciler->guest_connect_timeout = components.guest_connect_timeout;
  reconciler->guest_read_timeout = components.guest_read_timeout;
  return reconciler->SetupWithManager(components.manager);
}

}  // namespace kl::controllers
