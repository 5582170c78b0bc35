// Time from `install` having written its objects (the object-store secret and the KessaroService) to
// the object's phase "Completed", with the operator's reconciler already running over the API server
// simulator and the engine's definitions established at once. Each iteration gets a fresh simulator
// and operator (not timed). Run: build/<preset>/bench/controllers/controllers_install_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "controllers/kessaroservice_controller.h"
#include "kube/base64.h"
#include "testing/sim_cluster.h"
#include "runtime/kube_api_client.h"
#include "runtime/manager.h"

namespace kl::controllers {
namespace {

using nlohmann::json;

// Members are destroyed in reverse order, so the simulator goes last, after the manager that talks
// to it and the stream the reconciler was given.
struct Operator {
  std::unique_ptr<kubesim::TestServer> sim;
  std::unique_ptr<runtime::Manager> mgr;
  std::ostringstream out;
  std::stop_source stop;
  std::jthread thread;

  Operator() {
    kubesim::TestServer::Options o;
    o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml"));
    sim = kubesim::TestServer::Start(o);
    kl::testing::SeedPlatform(*sim);
    // The variable is process-wide, and the final 1 replaces the path left by the previous
    // iteration's simulator. It is set before this operator's manager is created and its thread
    // started.
    setenv("KUBECONFIG", sim->KubeconfigPath().c_str(), 1);
    runtime::ManagerOptions mo;
    mo.scheme = &api::ManagerScheme();
    auto api = std::make_shared<runtime::KubeApiClient>(kl::testing::SimClient(*sim), sim->Url());
    mgr = std::move(*runtime::Manager::New(api, mo));
    Components components{*mgr, kl::testing::SimClient(*sim), log::Logger()};
    // Registration comes before Start. Without a reconciler the phase would not be reached and the
    // polling loop in the benchmark would not end, hence the abort.
    if (!SetupKessaroServiceReconciler(components, out)) std::abort();
    // Start gets its token from the stop member, not from the jthread's own stop source, because
    // the lambda takes no token argument.
    thread = std::jthread([this] { (void)mgr->Start(stop.get_token()); });
    // The first pass (of a Deployment event) fills the reconciler's cache before the clock starts.
    kl::testing::MustCreate(*sim, json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"warm","namespace":"kessaro-svc"},
      "spec":{"selector":{"matchLabels":{"a":"b"}},"template":{"metadata":{"labels":{"a":"b"}},
        "spec":{"containers":[{"name":"c","image":"x"}]}}}})"));
  }
  // Joining alone would wait for a manager that was not told to stop, so the request comes first.
  // The join ends the thread's use of the members before they are destroyed.
  ~Operator() {
    stop.request_stop();
    thread.join();
  }

  // What the install command writes.
  void Install() {
    // The secret is written before the KessaroService, so it already exists when the reconciler
    // first sees that object. Values under data in a Secret must be base64.
    kl::testing::MustCreate(*sim, {{"apiVersion", "v1"},
                                   {"kind", "Secret"},
                                   {"metadata", {{"name", std::string(api::ObjectStoreSecretName)},
                                                 {"namespace", kl::testing::kOperatorNs}}},
                                   {"data", {{"cloud", kube::Base64Encode("[default]\nkey=1\n")}}}});
    kl::testing::MustCreate(
        *sim, {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
               {"kind", "KessaroService"},
               {"metadata", {{"name", "default"}, {"namespace", kl::testing::kServiceNs}}},
               {"spec",
                {{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin}},
                 {"version", std::string(api::QualifiedVersion)},
                 {"image", kl::testing::kEngineImage},
                 {"objectstoreprovider", "aws"},
                 {"bucket", "backups"},
                 {"namespace", kl::testing::kOperatorNs}}}});
  }
  // Reads the simulator's store directly, so polling adds no HTTP requests to the work being
  // timed.
  bool Completed() {
    auto svc = sim->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", kl::testing::kServiceNs,
                                "default");
    // An object without a status, or without installphase, yields an empty string and counts as
    // not completed yet.
    return svc && svc->value("status", json::object()).value("installphase", "") == "Completed";
  }
};

void BM_InstallToCompleted(benchmark::State& state) {
  for (auto _ : state) {
    Operator op;
    // Gives the pass started by the warm Deployment time to finish before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The clock starts ahead of Install, so the two writes are part of the result.
    auto start = std::chrono::steady_clock::now();
    op.Install();
    while (!op.Completed()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Completion is noticed at the next poll, so the result can run over by about the 0.2 ms
    // sleep.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
// The iteration count is fixed because manual time leaves out the set-up, and the library would
// otherwise choose a count from the timed part alone.
BENCHMARK(BM_InstallToCompleted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kl::controllers

BENCHMARK_MAIN();
