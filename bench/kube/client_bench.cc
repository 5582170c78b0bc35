// Client throughput and cost against an in-process kubesim over one keep-alive connection, and the
// client-side rate limit measured on the real clock.
//   kube_client_bench --benchmark_counters_tabular=true
// Counters: req/s (wall clock), client_cpu_us/req (CPU time of the calling thread only; the
// simulator runs on its own threads), and for the limiter the achieved rate after the burst.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "kube/kubeconfig.h"
#include "kube/resource_client.h"
#include "kubesim/testing/test_server.h"

namespace {

using kl::kube::ResourceClient;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Env {
  std::unique_ptr<kl::kubesim::TestServer> srv;
  kl::kube::RestConfig config;

  explicit Env(float qps, int burst) {
    srv = kl::kubesim::TestServer::Start();
    auto cfg = kl::kube::LoadKubeconfigFile(srv->KubeconfigPath());
    config = *kl::kube::ResolveRestConfig(*cfg);
    config.qps = qps;
    config.burst = burst;
  }
  ResourceClient ConfigMaps() const {
    return ResourceClient(*kl::kube::RestClient::New(config), {"", "v1", "configmaps"}, "default");
  }
};

nlohmann::json ConfigMap() {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "bench"}, {"namespace", "default"}}},
          {"data", {{"k", "0"}}}};
}

void BM_Get(benchmark::State& state) {
  Env env(-1, 0);  // no client-side limit: measure the transport
  auto cms = env.ConfigMaps();
  if (!cms.Create(ConfigMap())) state.SkipWithError("create failed");
  double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    auto got = cms.Get("bench");
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  double cpu = ThreadCpuSeconds() - cpu0;
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us/req"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Get)->UseRealTime()->MinTime(3);

void BM_Update(benchmark::State& state) {
  Env env(-1, 0);
  auto cms = env.ConfigMaps();
  auto obj = cms.Create(ConfigMap());
  if (!obj) state.SkipWithError("create failed");
  int n = 0;
  double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    (*obj)["data"]["k"] = std::to_string(++n);
    auto updated = cms.Update(*obj);
    if (!updated) {
      state.SkipWithError(updated.error().Message().c_str());
      break;
    }
    *obj = std::move(*updated);
  }
  double cpu = ThreadCpuSeconds() - cpu0;
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us/req"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Update)->UseRealTime()->MinTime(3);

// 150 requests with QPS 20 and burst 50: the first 50 go at once, the other 100 at 20 per second,
// so the run should take 5 s and the post-burst rate should be 20/s.
void BM_RateLimit20Burst50(benchmark::State& state) {
  Env env(20, 50);
  auto cms = env.ConfigMaps();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point after_burst;
    for (int i = 0; i < 150; ++i) {
      if (!cms.List()) state.SkipWithError("list failed");
      if (i == 49) after_burst = std::chrono::steady_clock::now();
    }
    auto end = std::chrono::steady_clock::now();
    double burst_s = std::chrono::duration<double>(after_burst - start).count();
    double rest_s = std::chrono::duration<double>(end - after_burst).count();
    state.counters["burst_50_s"] = burst_s;
    state.counters["post_burst_req/s"] = 100.0 / rest_s;
    state.counters["total_s"] = std::chrono::duration<double>(end - start).count();
  }
}
BENCHMARK(BM_RateLimit20Burst50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
