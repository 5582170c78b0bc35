// The installed kubectl, run as a child process against a simulator's kubeconfig.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace kl::e2e {

// kubectl's path from PATH, or empty when it is not installed.
inline std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / "kubectl";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// kubectl's environment: its own cache and home below `scratch`, so runs share nothing with the user's.
inline kl::testing::ProcessOptions KubectlOptions(const std::string& kubeconfig, const std::string& scratch) {
  kl::testing::ProcessOptions options;
  options.env = {{"KUBECONFIG", kubeconfig}, {"HOME", scratch}, {"KUBECACHEDIR", scratch + "/kube-cache"}};
  return options;
}

inline kl::testing::ProcessResult Kubectl(const std::string& kubeconfig, const std::string& scratch,
                                          std::vector<std::string> args) {
  static const std::string kubectl = FindKubectl();
  return kl::testing::Run(kubectl, args, KubectlOptions(kubeconfig, scratch));
}

}  // namespace kl::e2e
