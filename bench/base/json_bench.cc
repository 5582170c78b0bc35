// Decoding JSON from outside the process: kl::ParseJson (the quick reader, nlohmann's parser for
// whatever it leaves) next to nlohmann's parser alone, on an admission review and on a list of 100
// Deployments as an API server sends it.
// Run: build/release/bench/base/base_json_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json_parse.h"

namespace {

// The text is a function-local static, built on the first call and then returned by reference, so
// repeated calls cost no copy. The adjacent raw literals are joined with nothing between them,
// which keeps the JSON compact; a piece that is split or added must carry its own commas.
const std::string& Review() {
  static const std::string text =
      R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{)"
      R"("uid":"705ab4f5-6393-11e8-b7cc-42010a800002",)"
      R"("kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},)"
      R"("resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},)"
      R"("name":"vm","namespace":"kessaro-svc","operation":"CREATE",)"
      R"("userInfo":{"username":"system:serviceaccount:kube-system:replicaset-controller","uid":"a7c3e2d4",)"
      R"("groups":["system:serviceaccounts","system:serviceaccounts:kube-system","system:authenticated"]},)"
      R"("object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm",)"
      R"("namespace":"kessaro-svc","labels":{"infra.corvel.lumora/cluster-name":"guest-1"}},)"
      R"("spec":{"className":"small","imageName":"ubuntu-22.04","powerState":"poweredOn","storageClass":"gold",)"
      R"("networkInterfaces":[{"networkType":"overlay"}]}},"oldObject":null,"dryRun":false,)"
      R"("options":{"apiVersion":"meta.k8s.io/v1","kind":"CreateOptions"}}})";
  return text;
}

// The list is built once, by a lambda that runs when the static is initialised, and later calls
// return the same string. The index varies the values: i = 99 gives name app-99, namespace ns-1
// (99 % 7), a uid ending in 100000000099 and resourceVersion 81333.
const std::string& DeploymentList() {
  static const std::string text = [] {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) {
      // nlohmann turns a braced list into an object when each element is a pair that starts with a
      // string, and into an array otherwise. So labels becomes an object, args an array of two
      // strings, and the extra pair of braces under containers makes an array holding one object.
      items.push_back({{"metadata",
                        {{"name", "app-" + std::to_string(i)},
                         {"namespace", "ns-" + std::to_string(i % 7)},
                         {"uid", "0f9c4d2e-6b1a-4c1f-9a7e-" + std::to_string(100000000000 + i)},
                         {"resourceVersion", std::to_string(81234 + i)},
                         {"generation", 3},
                         {"creationTimestamp", "2026-12-18T10:51:00Z"},
                         {"labels", {{"app", "app-" + std::to_string(i)}, {"tier", "backend"}}},
                         {"annotations", {{"deployment.kubernetes.io/revision", "2"}}}}},
                       {"spec",
                        {{"replicas", 2},
                         {"selector", {{"matchLabels", {{"app", "app-" + std::to_string(i)}}}}},
                         {"template",
                          {{"metadata", {{"labels", {{"app", "app-" + std::to_string(i)}}}}},
                           {"spec",
                            {{"containers",
                              {{{"name", "main"},
                                {"image", "registry.example/app:1.4." + std::to_string(i)},
                                {"args", {"--port=8080", "--log-level=info"}},
                                {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "128Mi"}}}}}}}}}}}}}},
                       {"status", {{"replicas", 2}, {"readyReplicas", 2}, {"observedGeneration", 3}}}});
    }
    nlohmann::json list = {{"apiVersion", "apps/v1"},
                           {"kind", "DeploymentList"},
                           {"metadata", {{"resourceVersion", "91234"}}},
                           {"items", std::move(items)}};
    // With no indent argument dump writes one line without spaces. Keys come out sorted, so items
    // stands before kind in the text.
    return list.dump();
  }();
  return text;
}

void BM_ParseJson(benchmark::State& state, const std::string& (*text)()) {
  // The input is fetched before the loop, which keeps its one-time construction off the clock.
  const std::string& t = text();
  for (auto _ : state) {
    // The document is destroyed at the end of each pass, so the time covers freeing it as well as
    // parsing.
    auto doc = kl::ParseJson(t);
    benchmark::DoNotOptimize(doc);
  }
  // Iterations times text size gives bytes per second, a figure that can be compared between the
  // small and the large input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_NlohmannParse(benchmark::State& state, const std::string& (*text)()) {
  const std::string& t = text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

// Each input is registered for both parsers under the same suffix, so the pairs to compare are
// printed next to each other.
BENCHMARK_CAPTURE(BM_ParseJson, review, Review);
BENCHMARK_CAPTURE(BM_NlohmannParse, review, Review);
BENCHMARK_CAPTURE(BM_ParseJson, deployment_list, DeploymentList);
BENCHMARK_CAPTURE(BM_NlohmannParse, deployment_list, DeploymentList);

}  // namespace

// This defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
