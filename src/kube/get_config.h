// How the operator and the command-line tool find their cluster: the --kubeconfig file if given;
// else the in-cluster service account when KUBECONFIG is empty and in-cluster variables are set;
// else the standard kubeconfig search (which itself falls back to in-cluster when it finds nothing).
#pragma once

#include <string>

#include "base/result.h"
#include "kube/rest_config.h"

namespace kl::kube {

// The value bound to the process-wide --kubeconfig flag (registered by the command-line layer).
inline constexpr const char* kKubeconfigFlagName = "kubeconfig";
inline constexpr const char* kKubeconfigFlagHelp = "Paths to a kubeconfig. Only required if out-of-cluster.";
std::string& KubeconfigFlag();
void SetKubeconfigFlag(std::string path);

// The kubeconfig search with in-cluster fallback (what kubectl does), with optional explicit path
// and context override.
Result<RestConfig> LoadDeferred(const std::string& explicit_path, const std::string& context);

// The full loading order; `context` overrides the current context ("" keeps it). When in-cluster
// loading was tried first and the kubeconfig search failed after it, the error is the search's, with
// the in-cluster failure kept in its Others().
Result<RestConfig> GetConfig(const std::string& context = "");
// GetConfig, or logs "unable to get kubeconfig" with the error and exits with code 1.
RestConfig GetConfigOrDie(const std::string& context = "");

}  // namespace kl::kube
