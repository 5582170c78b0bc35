// Placeholder until the reconciler lands: registers nothing.
#include "controllers/components.h"

namespace kl::controllers {

Result<void> SetupKessaroServiceReconciler(const Components& /*components*/) { return {}; }

}  // namespace kl::controllers
