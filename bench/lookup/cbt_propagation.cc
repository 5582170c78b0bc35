// Time to turn change tracking on for N guest VirtualMachines (all off at first) with the operator's
// client limits, 20 requests/s and a burst of 50, next to the bound those limits set for the requests
// the propagation made: (requests - burst) / 20 seconds. Checks that every machine ends up on.
// Run: build/release/bench/lookup/lookup_cbt_propagation [machines]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "lookup/guest_cbt.h"
#include "testing/sim_cluster.h"

int main(int argc, char** argv) {
  using nlohmann::json;
  // Text that is not a number gives 0 machines, and the run then trivially succeeds with a bound
  // of 0.
  const int machines = argc > 1 ? std::atoi(argv[1]) : 1000;
  kl::kubesim::TestServer::Options o;
  o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/platform/virtualmachines.yaml"));
  auto sim = kl::kubesim::TestServer::Start(o);
  auto& store = sim->store();
  for (const char* ns : {"guests-a", "guests-b"}) {
    (void)store.Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  // Seeding goes straight to the store and so uses up none of the client's burst. Even indexes go
  // to guests-a and odd ones to guests-b; as 100 is even, all machines of one cluster name share a
  // namespace. With 1000 machines each of the 100 names has 10.
  for (int i = 0; i < machines; ++i) {
    auto created = store.Create(json{
        {"apiVersion", "vm.oxel.lumora/v1alpha1"},
        {"kind", "VirtualMachine"},
        {"metadata",
         {{"name", "vm-" + std::to_string(i)},
          {"namespace", i % 2 == 0 ? "guests-a" : "guests-b"},
          {"labels", {{"infra.corvel.lumora/cluster-name", "guest-" + std::to_string(i % 100)}}}}},
        {"spec", {{"className", "small"}, {"imageName", "ubuntu"}, {"powerState", "poweredOn"}}}});
    if (!created) {
      std::fprintf(stderr, "seeding: %s\n", created.error().message.c_str());
      return 1;
    }
  }

  kl::kube::RestConfig config;
  config.host = sim->Url();
  config.ca_pem = sim->CaPem();
  config.bearer_token = sim->AdminToken();
  config.qps = kl::api::ClientQps;
  config.burst = kl::api::ClientBurst;
  auto client = kl::kube::Client::New(config, std::make_shared<const kl::kube::Scheme>(kl::api::ManagerScheme()));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  // Forgets what was recorded so far, so the count below covers the propagation alone.
  sim->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  auto set = kl::lookup::SetGuestClustersCBTFlag(*client, true, kl::log::Logger());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!set) {
    std::fprintf(stderr, "propagation failed: %s\n", set.error().Message().c_str());
    return 1;
  }

  size_t requests = 0;
  // Watches are left out of the count that the bound is worked out from.
  for (const auto& r : sim->Requests()) requests += r.verb == "watch" ? 0 : 1;
  int on = 0;
  for (int i = 0; i < machines; ++i) {
    // Reads the result from the store, not from the propagation's own return value. The namespace
    // rule must stay the same as in the seeding loop.
    auto vm = store.Get("vm.oxel.lumora/v1alpha1", "VirtualMachine", i % 2 == 0 ? "guests-a" : "guests-b",
                        "vm-" + std::to_string(i));
    // A machine without the field counts as off.
    if (vm && vm->value("/spec/advancedOptions/changeBlockTracking"_json_pointer, false)) ++on;
  }
  // Up to the burst there is no wait, so the bound is 0; the test also keeps the unsigned
  // subtraction from wrapping. For 1050 requests it is (1050 - 50) / 20 = 50 seconds.
  const double bound = requests > static_cast<size_t>(kl::api::ClientBurst)
                           ? static_cast<double>(requests - kl::api::ClientBurst) / kl::api::ClientQps
                           : 0.0;
  std::printf("machines=%d turned_on=%d requests=%zu seconds=%.3f bound_seconds=%.3f ratio=%.3f\n", machines, on,
              requests, seconds, bound, bound > 0 ? seconds / bound : 0.0);
  // store refers into the simulator, so nothing may read it from here on.
  sim.reset();
  // The exit status depends on the machines being on, not on how close the time came to the bound.
  return on == machines ? 0 : 1;
}
