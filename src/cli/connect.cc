#include "cli/connect.h"

#include <memory>

#include "api/names.h"
#include "kube/get_config.h"

namespace kl::cli {

Result<kube::Client> NewCommandClient(kube::Scheme scheme) {
  kube::RestConfig config = kube::GetConfigOrDie();
  config.qps = api::ClientQps;
  config.burst = api::ClientBurst;
  return kube::Client::New(std::move(config), std::make_shared<const kube::Scheme>(std::move(scheme)));
}

}  // namespace kl::cli
