// Connection from inside a pod: KUBERNETES_SERVICE_HOST/PORT, the service account's token (re-read
// by the client so rotated tokens are used) and its CA.
#pragma once

#include <string>

#include "base/result.h"
#include "kube/rest_config.h"

namespace kl::kube {

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// The service-account folder in use; tests point it elsewhere. Process-wide.
std::string ServiceAccountDir();
void SetServiceAccountDir(std::string dir);

// Both variables set and the token file present.
bool InClusterPossible();
Result<RestConfig> InClusterConfig();
// POD_NAMESPACE, else the service account's namespace file, else "default".
std::string InClusterNamespace();

}  // namespace kl::kube
