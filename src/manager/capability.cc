/*
 * Answers a yes-or-no question with one read of the cluster: the report object is fetched, decoded
 * and searched for the capability. This code keeps nothing between calls, so a change in the
 * report shows at the next call.
 */
#include "manager/capability.h"

#include "api/names.h"
#include "api/platform_types.h"

namespace kl::manager {

Result<bool> IsCorvelCapabilityEnabled(const kube::Client& client, std::string_view capability,
                                       const log::Logger& log) {
  const kube::GroupVersionKind gvk{std::string(api::CapabilitiesApiGroup), "v1alpha1",
                                   std::string(api::CapabilitiesKind)};
  const std::string name(api::CapabilitiesObjectName);
  auto report = client.Get(gvk, "", name);
  if (!report) {
    // Not-found is split off first because it is an ordinary answer here, while other read
    // failures must reach the caller.
    if (IsNotFound(report.error())) {
      log.Info(report.error().Message(), {{"warning", "capability cr is not available in the cluster"}});
      return false;
    }
    return Fail(report.error().Wrap("failed to get " + name + " CR"));
  }
  auto caps = api::Capabilities::FromJson(*report);
  if (!caps) return Fail(caps.error().Wrap("failed to get " + name + " CR"));
  // An absent entry and one reported as false both return false; only the log line tells them
  // apart.
  auto it = caps->CorvelActivated.find(std::string(capability));
  if (it == caps->CorvelActivated.end()) {
    log.Info("Capability is not found for Corvel", {{"capability", capability}});
    return false;
  }
  log.Info("Capability is found for Corvel", {{"Capability", capability}, {"status", it->second}});
  return it->second;
}

}  // namespace kl::manager
