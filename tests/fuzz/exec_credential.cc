// The output of an exec credential plugin (client.authentication.k8s.io ExecCredential); the first
// byte picks the apiVersion the kubeconfig asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kube/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kVersions[] = {"client.authentication.k8s.io/v1",
                                                   "client.authentication.k8s.io/v1beta1"};
  std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)kl::kube::ParseExecCredential(output, kVersions[data[0] & 1]);
  return 0;
}
