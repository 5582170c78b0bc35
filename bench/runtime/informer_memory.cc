// Lists and watches every Deployment of a cluster with one informer, whole objects or metadata only,
// and prints the resident memory once the store holds the expected count:
//   runtime_informer_memory <kubeconfig> <full|metadata> <count>
//   -> mode=metadata objects=10000 sync_seconds=1.234 vmrss_kib=23456 baseline_kib=8000
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "runtime/informer.h"
#include "runtime/kube_api_client.h"

namespace {

long VmRssKib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <kubeconfig> <full|metadata> <count>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const size_t count = std::stoul(argv[3]);
  auto kc = kl::kube::LoadKubeconfigFile(argv[1]);
  if (!kc) {
    std::fprintf(stderr, "%s\n", kc.error().Message().c_str());
    return 1;
  }
  auto cfg = kl::kube::ResolveRestConfig(*kc);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  cfg->qps = -1;  // no client-side limit for the benchmark
  auto scheme = std::make_shared<kl::kube::Scheme>();
  kl::kube::AddBuiltinKinds(*scheme);
  auto client = kl::kube::Client::New(*cfg, scheme);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  long baseline = VmRssKib();
  auto api = std::make_shared<kl::runtime::KubeApiClient>(*client, cfg->host);
  kl::runtime::InformerOptions o;
  o.gvk = {"apps", "v1", "Deployment"};
  o.metadata_only = mode == "metadata";
  kl::runtime::Informer informer(api, o);
  auto started = std::chrono::steady_clock::now();
  std::jthread run([&](std::stop_token st) { informer.Run(st); });
  if (!informer.WaitForSync({}, std::chrono::minutes(5))) return 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (informer.store().Size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("mode=%s objects=%zu sync_seconds=%.3f vmrss_kib=%ld baseline_kib=%ld\n", mode.c_str(),
              informer.store().Size(), secs, VmRssKib(), baseline);
  std::fflush(stdout);
  run.request_stop();
  return informer.store().Size() >= count ? 0 : 1;
}
