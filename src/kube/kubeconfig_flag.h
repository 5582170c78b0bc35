// The --kubeconfig flag of the cluster-connection module, put into the process-wide flag registry.
#pragma once

#include <string>

namespace kl::kube {

// The value of --kubeconfig (empty unless given).
std::string& KubeconfigFlag();
// Puts --kubeconfig into the process-wide flag registry; done once at start, before the commands.
void RegisterKubeconfigFlag();

}  // namespace kl::kube
