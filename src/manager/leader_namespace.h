// Where the operator's replicas keep their leader-election Lease: the operator namespace, or, when it
// cannot be found, the namespace of the service account the process runs as.
#pragma once

#include <string>

#include "kube/client.h"

namespace kl::manager {

inline constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The operator namespace's name; else the content of `service_account_file` (surrounding blanks
// removed); else "".
std::string LeaderElectionNamespace(const kube::Client& client,
                                    const std::string& service_account_file = kServiceAccountNamespaceFile);

}  // namespace kl::manager
