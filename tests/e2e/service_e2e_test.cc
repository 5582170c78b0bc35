// The operator in controller mode (the real binary, `manager`) against the API server simulator,
// driven by the real command-line tool: install to "Completed", change tracking on and off, uninstall.
//
// Requests the operator makes, against the fewest the reconciler's algorithm allows. The scenario:
// no private registry, the engine's definitions established at once, two labelled guest machines.
// Reads of KessaroService objects are served by the manager's cache and cost nothing. Per phase:
//
//   start     informers: list + watch of KessaroService and of Deployment (keys)            4
//             first pass fills the reconciler's cache: list Namespaces, get the plugin
//             ConfigMap, get the operator's regcred Secret                                 3
//   install   pass 1 (new object): plugin ConfigMap read twice (plugin images, engine
//             image) 2; the annotation: get + update of the operator Namespace 2;
//             object-store Secret 1; Install: 13 definitions created, each read once
//             while waiting 26, 6 other objects (binding, account, credentials, two
//             locations, Deployment) 6; status 1; event 1                                   39
//             pass 2 (the status write): ConfigMap ×2, status "InProgress", event, token
//             Secret, status "Completed"                                                    6
//             pass 3 (those writes): ConfigMap ×2, token Secret (exists), status
//             (unchanged)                                                                   4
//   enable    pass: ConfigMap ×2, list machines 1, one patch per labelled machine 2,
//             status, event, token Secret, status (unchanged) 9; then the pass of that
//             status write: ConfigMap ×2, token Secret, status 4                            13
//   disable   the same                                                                      13
//   uninstall finalize pass: object-store Secret 1, 19 deletions of the set, the
//             backup driver, the plugin definitions (one collection delete) and the two
//             ConfigMaps 4, list machines + two patches 3, event 1, finalizer patch 1,
//             get + update of the operator Namespace 2                                      31
//   minimum                                                                              = 113
//
// What this operator adds on purpose: one read of the operator Namespace per finalize pass (the
// ownership check before deleting anything) and one read of the KessaroService from the API server
// after a post-install step that wrote nothing (the cache may not have the operator's last status
// write yet; after a step that wrote, the answer to its write is the stored object). Passes that the
// cluster's timing splits in two (two status writes seen one by one) add a pass of 4 each.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

#include "e2e/kubectl.h"
#include "e2e/operator_fixture.h"
#include "kube/base64.h"

namespace kl::e2e {
namespace {

using nlohmann::json;
using kl::testing::BackgroundProcess;
using kl::testing::TempDir;

constexpr int kMinimumRequests = 113;

class ServiceE2eTest : public OperatorTest {
 protected:
  std::vector<std::string> Events() {
    auto events = sim_->store().List("v1", "Event", kServiceNs);
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a["metadata"]["name"] < b["metadata"]["name"]; });
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("reason", ""));
    return out;
  }
  int StatusWrites() { return RequestsOf()["update kessaroservices/status"]; }
  static int Total(const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& [key, count] : counts) n += count;
    return n;
  }
  // The operator's requests settle once its passes are done; the simulator logs each after answering.
  int SettledOperatorRequests() {
    int last = -1;
    for (int stable = 0; stable < 25;) {
      int now = Total(RequestsOf());
      stable = now == last ? stable + 1 : 0;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }
};

TEST_F(ServiceE2eTest, InstallConfigureUninstallWithTheRealBinaries) {
  SeedMachines();
  sim_->ClearRequests();
  StartOperator();
  int at_start = SettledOperatorRequests();

  // install: the object goes empty -> installed -> "InProgress" -> "Completed".
  TempDir dir;
  auto install = AdminCli({"install", "--provider", "aws", "--bucket", "backups", "--secret-file",
                           dir.Write("credentials", "[default]\nkey=1\n")});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  ASSERT_TRUE(WaitFor([&] { return Status().value("installphase", "") == "Completed"; })) << operator_->Err();
  int after_install = SettledOperatorRequests();
  // The Ready condition travels in the phase writes: the new object's, "InProgress" and "Completed".
  // The passes those start find "Completed" stored and write nothing.
  const int install_writes = StatusWrites();
  EXPECT_EQ(install_writes, 3);
  EXPECT_EQ(
      kl::testing::Timeless(Status()),
      (json{{"version", "v1.15.2_zentavo.1"},
            {"installphase", "Completed"},
            {"enabled", true},
            {"conditions",
             {kl::testing::ReadyCondition("True", "Completed", "The backup engine and its plugin are installed")}}}));
  auto deployment = Stored("apps/v1", "Deployment", kOperatorNs, "kessaro");
  ASSERT_TRUE(deployment);
  EXPECT_FALSE((*deployment)["spec"]["template"]["spec"].contains("nodeSelector"));
  EXPECT_FALSE((*deployment)["spec"]["template"]["spec"].contains("os"));
  auto token = Stored("v1", "Secret", kOperatorNs, "kessaro-token");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)["type"], "kubernetes.io/service-account-token");
  EXPECT_EQ(Events(), (std::vector<std::string>{"installed kessaro", "hooked up plugin with operator"}));
  std::string out = operator_->Out();
  EXPECT_NE(out.find("CustomResourceDefinition/backups.engine.kessaro.lumora: created\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Waiting for resources to be ready in cluster...\n"), std::string::npos);
  EXPECT_NE(out.find("Deployment/kessaro: created\n"), std::string::npos);
  EXPECT_EQ(operator_->Err().find("attempting to create resource"), std::string::npos);

  // configure: change tracking on the labelled machines only, then off again.
  auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  EXPECT_EQ(enable.out, "Send the request to the operator about enabling CBT in guest clusters\n");
  ASSERT_TRUE(WaitFor([&] { return Status().value("guestcbtenabled", false); })) << operator_->Err();
  int after_enable = SettledOperatorRequests();
  // The change-tracking write (new generation included); "Completed" is already stored, in this pass
  // and in the one the write starts: no write of its own for the condition, no further pass.
  EXPECT_EQ(StatusWrites() - install_writes, 1);
  auto enabled = StoredService();
  ASSERT_TRUE(enabled);
  EXPECT_EQ((*enabled)["metadata"]["generation"], 2);
  EXPECT_EQ(kl::testing::Timeless((*enabled)["status"])["conditions"],
            json::array({kl::testing::ReadyCondition("True", "Completed",
                                                     "The backup engine and its plugin are installed", 2)}));
  EXPECT_EQ(Cbt("vm-1"), (json{{"changeBlockTracking", true}}));
  EXPECT_EQ(Cbt("vm-2"), (json{{"changeBlockTracking", true}}));
  EXPECT_EQ(Cbt("vm-unlabelled"), json());

  auto disable = AdminCli({"configure"});
  ASSERT_EQ(disable.exit_code, 0) << disable.err;
  ASSERT_TRUE(WaitFor([&] { return !Status().contains("guestcbtenabled"); })) << operator_->Err();
  int after_disable = SettledOperatorRequests();
  EXPECT_EQ(StatusWrites() - install_writes, 2);
  EXPECT_EQ(Cbt("vm-1"), (json{{"changeBlockTracking", false}}));
  EXPECT_EQ(Cbt("vm-unlabelled"), json());
  auto events = Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{"enabled CBT", "disabled CBT"}));

  // uninstall: everything the installation created goes, the object is released.
  auto uninstall = AdminCli({"uninstall", "-n", kServiceNs});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  ASSERT_TRUE(WaitFor([&] { return !StoredService(); })) << operator_->Err();
  int after_uninstall = SettledOperatorRequests();
  EXPECT_FALSE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro"));
  EXPECT_FALSE(Stored("v1", "Secret", kOperatorNs, "cloud-credentials"));
  EXPECT_FALSE(Stored("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora"));
  EXPECT_TRUE(Stored("v1", "Secret", kOperatorNs, "kessaro-token"));
  EXPECT_TRUE(Stored("v1", "Namespace", "", kOperatorNs));
  auto ns = Stored("v1", "Namespace", "", kOperatorNs);
  EXPECT_FALSE((*ns)["metadata"]["annotations"].contains("kessaro-service"));
  out = operator_->Out();
  EXPECT_NE(out.find("Deployment/kessaro: attempting to delete resource\nDeployment/kessaro: deleted\n"),
            std::string::npos)
      << out;

  operator_->Signal(SIGTERM);
  EXPECT_EQ(operator_->Wait(std::chrono::seconds(30)), 0);

  std::map<std::string, int> counts = RequestsOf();
  std::string breakdown;
  for (const auto& [key, count] : counts) breakdown += key + "=" + std::to_string(count) + " ";
  std::cout << "operator requests: start " << at_start << ", install " << after_install - at_start << ", enable "
            << after_enable - after_install << ", disable " << after_disable - after_enable << ", uninstall "
            << after_uninstall - after_disable << ", total " << after_uninstall << " (minimum " << kMinimumRequests
            << ")\n"
            << breakdown << "\n";
  std::istringstream err(operator_->Err());
  for (std::string line; std::getline(err, line);) {
    if (line.find("level=error") != std::string::npos) std::cout << line.substr(0, 400) << "\n";
  }
  RecordProperty("operator_requests", after_uninstall);
  RecordProperty("minimum_requests", kMinimumRequests);
}

// `kubectl wait --for=condition=Ready` on the object: it keeps waiting while no pass has reported
// Ready, and returns once the installation is "Completed".
TEST_F(ServiceE2eTest, KubectlWaitForReadyReturnsOnceCompleted) {
  if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed";
  TempDir dir;
  // The object first, with no operator to act on it.
  auto install = AdminCli({"install", "--provider", "aws", "--bucket", "backups", "--secret-file",
                           dir.Write("credentials", "[default]\nkey=1\n")});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  const std::vector<std::string> wait = {"wait", "--for=condition=Ready", "kessaroservice/default", "-n", kServiceNs};

  // Nothing reports Ready yet: the wait runs out.
  TempDir scratch;
  std::vector<std::string> short_wait = wait;
  short_wait.emplace_back("--timeout=1s");
  auto early = Kubectl(cli_kubeconfig_, scratch.path(), short_wait);
  EXPECT_NE(early.exit_code, 0) << early.out;
  EXPECT_NE(early.err.find("timed out waiting for the condition"), std::string::npos) << early.err;

  // A wait that is watching the object (-v=6 logs each request once its answer starts) when the
  // operator starts.
  std::vector<std::string> long_wait = wait;
  long_wait.emplace_back("--timeout=120s");
  long_wait.emplace_back("-v=6");
  BackgroundProcess waiting(FindKubectl(), long_wait, KubectlOptions(cli_kubeconfig_, scratch.path()));
  ASSERT_TRUE(waiting.WaitForOutput(
      [](const std::string&, const std::string& err) { return err.find("watch=true") != std::string::npos; },
      std::chrono::milliseconds(30000)))
      << waiting.Err();
  EXPECT_TRUE(waiting.Running());
  EXPECT_FALSE(Status().contains("installphase"));
  StartOperator();

  ASSERT_EQ(waiting.Wait(std::chrono::milliseconds(120000)), 0) << waiting.Err() << operator_->Err();
  EXPECT_EQ(waiting.Out(), "kessaroservice.operator.kessaro.lumora/default condition met\n");
  json status = Status();
  EXPECT_EQ(status["installphase"], "Completed");
  auto service = StoredService();
  ASSERT_TRUE(service);
  EXPECT_EQ(
      kl::testing::Timeless(status)["conditions"],
      json::array({kl::testing::ReadyCondition("True", "Completed", "The backup engine and its plugin are installed",
                                               (*service)["metadata"]["generation"].get<std::int64_t>())}));
  operator_->Signal(SIGTERM);
  EXPECT_EQ(operator_->Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace kl::e2e
