// The guest cluster reconciler running in a controller manager against the API server simulator:
// one simulator as the Corvel cluster (platform CRDs, operator namespace and configuration), the
// reconciler registered exactly as the manager command registers it, its log captured, and the
// manager's reconcile counters to tell when a pass has ended.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/manager_scheme.h"
#include "base/logger.h"
#include "controllers/components.h"
#include "controllers/guestcluster_controller.h"
#include "kube/base64.h"
#include "kubesim/testing/test_server.h"
#include "testing/sim_cluster.h"
#include "testing/sim_guest.h"
#include "runtime/kube_api_client.h"
#include "runtime/manager.h"
#include "runtime/metrics.h"

namespace kl::testing {

// Log lines written through a sink, kept for the test to read.
class LogCapture {
 public:
  LogCapture() {
    log::Sink::Options o;
    o.stacktraces = false;
    o.write = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    };
    sink_ = std::make_shared<const log::Sink>(o);
  }
  [[nodiscard]] log::Logger Logger() const { return log::Logger(sink_); }
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  [[nodiscard]] std::vector<std::string> Matching(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<const log::Sink> sink_;
};

class GuestClusterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::TestServer::Options o;
    o.seed_yaml = PlatformCrds();
    corvel_ = kubesim::TestServer::Start(o);
    SeedPlatform(*corvel_);
    MustCreate(*corvel_, Namespace(kGuestNs));
    client_ = std::make_unique<kube::Client>(SimClient(*corvel_));
  }

  // Builds the manager, registers the reconciler as the manager command does (or, given `tweak`,
  // builds it here and lets the test adjust it first), and runs it.
  void StartManager(const std::function<void(controllers::GuestClusterReconciler&)>& tweak = {},
                    const std::function<void(runtime::Manager&)>& more = {}) {
    auto api = std::make_shared<runtime::KubeApiClient>(*client_, corvel_->Url());
    runtime::ManagerOptions o;
    o.scheme = &api::ManagerScheme();
    o.logger = log_.Logger();
    o.informer_defaults.backoff_initial = std::chrono::milliseconds(5);
    o.informer_defaults.backoff_max = std::chrono::milliseconds(50);
    auto mgr = runtime::Manager::New(api, o);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = std::move(*mgr);
    if (tweak) {
      auto r = std::make_shared<controllers::GuestClusterReconciler>(
          *client_, mgr_->GetClient(),
          log_.Logger().WithName("controllers").WithName("KessaroOperatorGuestCluster"), mgr_->GetScheme(),
          mgr_->GetEventRecorderFor("kessaro-operator-gc-controller"), "kessaro-lumora-plugin-backupdriver");
      tweak(*r);
      ASSERT_TRUE(r->SetupWithManager(*mgr_).has_value());
    } else {
      auto setup = controllers::SetupGuestClusterReconciler({*mgr_, *client_, log_.Logger()});
      ASSERT_TRUE(setup.has_value()) << setup.error().Message();
    }
    if (more) more(*mgr_);
    thread_ = std::jthread([this](std::stop_token stop) {
      auto r = mgr_->Start(stop);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    mgr_.reset();
  }

  // Passes of the reconciler that ended well, and with an error.
  double Passes(const char* result = "success") {
    return mgr_->GetMetrics()
        .Counters("controller_runtime_reconcile_total", "", {"controller", "result"})
        .With({"cluster", result})
        .Value();
  }
  double Errors() { return Passes("error"); }

  // Waits for the passes counted under `result` to reach `n`.
  bool WaitForPasses(double n, const char* result = "success",
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return Passes(result) >= n; }, timeout);
  }

  // Requests put into the controller's queue; each one is taken by exactly one pass.
  double Adds() {
    return mgr_->GetMetrics()
        .Counters("workqueue_adds_total", "", {"name", "controller"})
        .With({"cluster", "cluster"})
        .Value();
  }
  // Every request queued so far has had its pass.
  bool Settled() {
    double ended = 0;
    for (const char* r : {"success", "error", "requeue", "requeue_after"}) ended += Passes(r);
    return Adds() == ended;
  }

  // Waits for the passes under way to end, makes a change that causes one more, and waits for that
  // one to end too.
  void AfterChange(const std::function<void()>& change) {
    ASSERT_TRUE(WaitFor([&] { return Settled(); }, std::chrono::seconds(20)));
    double before = Adds();
    change();
    ASSERT_TRUE(WaitFor([&] { return Adds() > before && Settled(); }, std::chrono::seconds(20)))
        << "no pass after the change";
  }

  // Changes an annotation of the Cluster: one more pass over it, waited for.
  void Touch(const std::string& cluster, const std::string& value) {
    AfterChange([&] {
      auto c = corvel_->store().Get("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, cluster);
      ASSERT_TRUE(c.has_value());
      (*c)["metadata"]["annotations"]["test/touch"] = value;
      ASSERT_TRUE(corvel_->store().Update(*c).has_value());
    });
  }

  std::optional<nlohmann::json> Account(const std::string& lumoraCluster) {
    auto a = corvel_->store().Get("infra.corvel.lumora/v1beta1", "ProviderServiceAccount", kGuestNs,
                                  lumoraCluster + "-pvbackupdriver");
    if (!a) return std::nullopt;
    return *a;
  }
  std::optional<nlohmann::json> Role() {
    auto r = corvel_->store().Get("rbac.authorization.k8s.io/v1", "ClusterRole", "",
                                  "pvbackupdriver-providerserviceaccount-aggregatedrole");
    if (!r) return std::nullopt;
    return *r;
  }
  // Debug lines of the reconciler's own logger.
  std::vector<std::string> DebugLines() {
    return log_.Matching({"level=debug", "logger=controllers.KessaroOperatorGuestCluster"});
  }

  // The KessaroService in use, installed (status.enabled as given).
  void SeedService(bool enabled = true, const std::string& engineNs = kOperatorNs) {
    SeedInstalledService(*corvel_, enabled, engineNs);
  }

  // A guest cluster: its own simulator and the kubeconfig Secret of Cluster `cluster` for it.
  void StartGuest(const std::string& cluster = "c-1") {
    guest_ = kubesim::TestServer::Start();
    PutKubeconfig(*corvel_, cluster, {{"value", kube::Base64Encode(KubeconfigOf(*guest_))}});
  }
  std::optional<nlohmann::json> GuestNamespace(const std::string& name = kServiceNs) {
    auto ns = guest_->store().Get("v1", "Namespace", "", name);
    if (!ns) return std::nullopt;
    return *ns;
  }
  static constexpr const char* kVersion = kGuestVersion;
  static constexpr const char* kVersionKey = kGuestVersionKey;

  std::unique_ptr<kubesim::TestServer> guest_;
  std::unique_ptr<kubesim::TestServer> corvel_;
  std::unique_ptr<kube::Client> client_;
  LogCapture log_;
  std::unique_ptr<runtime::Manager> mgr_;
  std::jthread thread_;
};

}  // namespace kl::testing
