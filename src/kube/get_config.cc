/*
 * Chooses between kubeconfig files and the in-cluster service account. GetConfig fixes the order
 * and hands the file search to LoadDeferred, which can itself fall back to in-cluster settings.
 * Failures are tagged kConfig on the way out.
 */
#include "kube/get_config.h"

#include <cstdlib>

#include "base/logger.h"
#include "kube/in_cluster.h"
#include "kube/kubeconfig.h"

namespace kl::kube {

// The static is created on first use, and the reference lets a caller bind or assign the one
// shared value.
std::string& KubeconfigFlag() {
  static std::string value;
  return value;
}

void SetKubeconfigFlag(std::string path) { KubeconfigFlag() = std::move(path); }

namespace {

Result<RestConfig> InCluster() {
  auto rc = InClusterConfig();
  if (!rc) return Fail(rc.error().Tagged(ErrorKind::kConfig));
  return rc;
}

}  // namespace

Result<RestConfig> LoadDeferred(const std::string& explicit_path, const std::string& context) {
  LoadingRules rules = LoadingRules::Default();
  rules.explicit_path = explicit_path;
  auto cfg = LoadKubeconfig(rules);
  if (!cfg) return Fail(cfg.error().Tagged(ErrorKind::kConfig));
  ConfigOverrides overrides{context, ""};
  auto rc = ResolveRestConfig(*cfg, overrides);
  // Falls back only when the search produced an empty configuration; an unreadable file or another
  // resolution error is reported instead.
  if (!rc && IsEmptyConfigError(rc.error()) && InClusterPossible()) return InCluster();
  if (!rc) return Fail(rc.error().Tagged(ErrorKind::kConfig));
  return rc;
}

Result<RestConfig> GetConfig(const std::string& context) {
  if (!KubeconfigFlag().empty()) return LoadDeferred(KubeconfigFlag(), context);
  const char* env = std::getenv("KUBECONFIG");
  // An empty KUBECONFIG counts as unset.
  if (env == nullptr || *env == '\0') {
    auto in_cluster = InClusterConfig();
    if (in_cluster) return in_cluster;
    // The loader's failure is the one reported (as the standard loading order does); the in-cluster
    // one is kept with it for whoever needs both.
    auto loaded = LoadDeferred("", context);
    if (!loaded) return Fail(loaded.error().Also(in_cluster.error().Tagged(ErrorKind::kConfig)));
    return loaded;
  }
  // With KUBECONFIG set, in-cluster settings serve only as LoadDeferred's fallback.
  return LoadDeferred("", context);
}

RestConfig GetConfigOrDie(const std::string& context) {
  auto rc = GetConfig(context);
  if (!rc) {
    log::ProcessLogger().WithName("client").WithName("config").Error(rc.error(), "unable to get kubeconfig");
    std::exit(1);
  }
  return std::move(*rc);
}

}  // namespace kl::kube
