// Changed-block tracking of the guest clusters' virtual machines: the in-memory switch of one
// machine's flag, the paged list of guest machines, and the propagation of a requested state to all of
// them by one merge patch per machine that holds only the flag.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/result.h"
#include "kube/client.h"
#include "kube/patch.h"

namespace kl::lookup {

// Sets spec.advancedOptions.changeBlockTracking of a VirtualMachine object to `flag` in memory and
// says whether anything changed. Turning on creates advancedOptions when it is absent; turning off
// never creates anything and keeps the key with the value false.
bool UpdateOxelCbtFlag(nlohmann::json& virtual_machine, bool flag);

// The JSON patch that turns tracking on as UpdateOxelCbtFlag(copy, true) would, found without the
// copy: empty when tracking is on already.
std::vector<kube::JsonPatchOperation> EnableOxelCbtPatch(const nlohmann::json& virtual_machine);

// VirtualMachines of all namespaces that carry every one of `label_keys` (any value), in the order the
// API server returned them, read in pages of 500.
Result<std::vector<nlohmann::json>> getVirtualMachines(const kube::Client& client,
                                                       const std::vector<std::string>& label_keys);

// Turns change tracking on or off on every guest-cluster VirtualMachine. A failure on one machine is
// logged with its name and does not stop the others; the last one is returned.
Result<void> SetGuestClustersCBTFlag(const kube::Client& client, bool enable, const log::Logger& log);

}  // namespace kl::lookup
