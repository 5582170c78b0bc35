// Whether the platform reports a capability as activated, from its cluster-scoped capability report.
#pragma once

#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "kube/client.h"

namespace kl::manager {

// Reads the Capabilities object CapabilitiesObjectName and its status.corvel[capability].activated.
// A missing report or capability counts as not activated; only a failed read of an existing report
// is an error ("failed to get corvel-capabilities CR: <cause>").
Result<bool> IsCorvelCapabilityEnabled(const kube::Client& client, std::string_view capability,
                                       const log::Logger& log = log::ProcessLogger());

}  // namespace kl::manager
