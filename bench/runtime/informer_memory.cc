// Lists and watches every Deployment of a cluster with one informer in one object shape, and prints
// the resident memory before, at its peak during the initial list, and once the store holds the
// expected count:
//   runtime_informer_memory <kubeconfig> <whole|metadata|keys|fields> <count>
//   -> shape=keys objects=10000 sync_seconds=1.2 baseline_kib=12800 peak_kib=15000 synced_kib=14000
//      per_object_bytes=123
// The peak is sampled every millisecond by a second thread (VmRSS), and the process's high-water
// mark (VmHWM) is printed too.
#include <atomic>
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

long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

bool ShapeFor(const std::string& name, kl::runtime::ObjectShape* shape) {
  using kl::runtime::ObjectShape;
  if (name == "whole") {
    *shape = ObjectShape::Whole();
  } else if (name == "metadata") {
    *shape = ObjectShape::Metadata();
  } else if (name == "keys") {
    *shape = ObjectShape::Keys();
  } else if (name == "fields") {
    // What a handler of Deployments might need besides the usual metadata.
    *shape = ObjectShape::Fields({"/spec/replicas", "/spec/selector"});
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kl::runtime::ObjectShape shape;
  if (argc != 4 || !ShapeFor(argv[2], &shape)) {
    std::fprintf(stderr, "usage: %s <kubeconfig> <whole|metadata|keys|fields> <count>\n", argv[0]);
    return 2;
  }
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
  auto api = std::make_shared<kl::runtime::KubeApiClient>(*client, cfg->host);
  // The connection is set up before the baseline, so that the figures are the informer's alone.
  if (auto ns = api->Get({"", "v1", "Namespace"}, "", "default"); !ns) {
    std::fprintf(stderr, "%s\n", ns.error().Message().c_str());
    return 1;
  }
  const long baseline = StatusKib("VmRSS:");

  std::atomic<long> peak{baseline};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      long now = StatusKib("VmRSS:");
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  kl::runtime::InformerOptions o;
  o.gvk = {"apps", "v1", "Deployment"};
  o.shape = shape;
  kl::runtime::Informer informer(api, o);
  auto started = std::chrono::steady_clock::now();
  std::jthread run([&](std::stop_token st) { informer.Run(st); });
  if (!informer.WaitForSync({}, std::chrono::minutes(5))) return 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (informer.store().Size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sampling = false;
  sampler.join();
  // Settled: the watch is open and idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long synced = StatusKib("VmRSS:");
  const size_t n = informer.store().Size();
  std::printf(
      "shape=%s objects=%zu sync_seconds=%.3f baseline_kib=%ld peak_kib=%ld hwm_kib=%ld synced_kib=%ld "
      "per_object_bytes=%ld\n",
      argv[2], n, secs, baseline, peak.load(), StatusKib("VmHWM:"), synced,
      n == 0 ? 0 : (synced - baseline) * 1024 / static_cast<long>(n));
  std::fflush(stdout);
  run.request_stop();
  return n >= count ? 0 : 1;
}
