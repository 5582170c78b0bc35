// Kubeconfig text: parsed, then its current context resolved into a connection and a namespace.
// Configurations naming files (certificates, keys, token files) are not resolved: the fuzzer must not
// read whatever paths it invents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kube/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto config = kl::kube::ParseKubeconfig(text, "/nonexistent/fuzz", "fuzz-kubeconfig");
  if (!config) return 0;
  for (const auto& [name, cluster] : config->clusters) {
    if (!cluster.certificate_authority.empty()) return 0;
  }
  for (const auto& [name, user] : config->users) {
    if (!user.client_certificate.empty() || !user.client_key.empty() || !user.token_file.empty()) return 0;
  }
  (void)kl::kube::ResolveRestConfig(*config);
  (void)kl::kube::ResolveRestConfig(*config, {"fuzz", "fuzz-ns"});
  (void)kl::kube::ResolveNamespace(*config);
  return 0;
}
