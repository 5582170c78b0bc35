/*
 * Keeps the flag's value in a function-local static, so the pointer given to the registry outlives
 * registration.
 */
#include "kube/kubeconfig_flag.h"

#include "base/flag_registry.h"

namespace kl::kube {

std::string& KubeconfigFlag() {
  static std::string value;
  return value;
}

void RegisterKubeconfigFlag() {
  FlagRegistry::Process().Add({"kubeconfig", "Paths to a kubeconfig. Only required if out-of-cluster.", &KubeconfigFlag()});
}

}  // namespace kl::kube
