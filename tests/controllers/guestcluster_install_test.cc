// The guest cluster reconciler's installation into guest clusters, run by a controller manager with
// two API server simulators: one as the Corvel cluster, one as the guest cluster whose kubeconfig
// sits in the "<cluster>-kubeconfig" Secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guestcluster_fixture.h"

namespace kl::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GuestInstallTest : public GuestClusterManagerTest {
 protected:
  void CreateLabelledCluster(const std::map<std::string, std::string>& labels = {
                                 {"kessaro.lumora/install-in-guest", "true"}}) {
    MustCreate(*corvel_, LumoraCluster("lc-1"));
    MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1"), labels));
  }
  bool Installed() {
    auto ns = GuestNamespace();
    return ns && (*ns)["metadata"].contains("annotations") && (*ns)["metadata"]["annotations"].contains(kVersionKey);
  }
};

// The engine lands in the guest cluster, the version is recorded, and the next pass finds it there.
TEST_F(GuestInstallTest, ALabelledClusterGetsTheEngineOnce) {
  SeedService();
  StartGuest();
  CreateLabelledCluster();
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Installed(); }, 60s)) << "not installed";

  auto& store = guest_->store();
  // The set as generated, not adapted to the Corvel cluster: its Namespace is created, and the
  // Deployment keeps its node selector.
  EXPECT_TRUE(GuestNamespace(kOperatorNs).has_value());
  EXPECT_TRUE(store.Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora")
                  .has_value());
  auto deployment = store.Get("apps/v1", "Deployment", kOperatorNs, "kessaro");
  ASSERT_TRUE(deployment.has_value());
  EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["nodeSelector"]["kubernetes.io/os"], "linux");
  auto credentials = store.Get("v1", "Secret", kOperatorNs, "cloud-credentials");
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ((*credentials)["data"]["cloud"], kube::Base64Encode(kl::testing::CredentialFile()));
  // The Namespace named like the KessaroService's own did not exist: it is created with the version.
  EXPECT_EQ((*GuestNamespace())["metadata"]["annotations"][kVersionKey], kVersion);

  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(log_.Matching({"level=info", "msg=\"Kessaro installed in guest cluster\"", "name=c-1",
                           std::string("version=") + kVersion})
                .size(),
            1U);
  EXPECT_EQ(log_.Matching({"msg=\"checking if kessaro service label is enabled in guest cluster\"",
                           "namespace=tenant-a name=c-1 kessaro.lumora/install-in-guest=true"})
                .size(),
            static_cast<size_t>(Passes()));

  // Next pass: already installed, nothing written on either cluster.
  guest_->ClearRequests();
  corvel_->ClearRequests();
  Touch("c-1", "1");
  EXPECT_EQ(guest_->Writes(), 0);
  EXPECT_EQ(corvel_->Writes(), 0);
  EXPECT_GE(guest_->Count("get", "namespaces"), 1);
  EXPECT_FALSE(
      log_.Matching({"msg=\"Kessaro already installed in guest cluster\"", std::string("version=") + kVersion}).empty());
  EXPECT_EQ(Errors(), 0);
}

// Where the version is recorded, by what the guest cluster held before.
TEST_F(GuestInstallTest, NoInstallationUnlessAskedAndEnabled) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    int service;  // 0: none in use, 1: installed, 2: not enabled, 3: annotation naming a missing one
    std::string logged;  // the label as logged
  };
  const std::vector<Case> cases = {
      {"no-label", {}, 1, "kessaro.lumora/install-in-guest=false"},
      {"True", {{"kessaro.lumora/install-in-guest", "True"}}, 1, "kessaro.lumora/install-in-guest=True"},
      {"not-enabled", {{"kessaro.lumora/install-in-guest", "true"}}, 2, "kessaro.lumora/install-in-guest=true"},
      {"no-service", {{"kessaro.lumora/install-in-guest", "true"}}, 0, "kessaro.lumora/install-in-guest=true"},
      {"service-missing", {{"kessaro.lumora/install-in-guest", "true"}}, 3, "kessaro.lumora/install-in-guest=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    if (c.service == 1 || c.service == 2) SeedService(c.service == 1);
    if (c.service == 3) {
      auto opNs = corvel_->store().Get("v1", "Namespace", "", kOperatorNs);
      (*opNs)["metadata"]["annotations"]["kessaro-service"] = kServiceNs;
      ASSERT_TRUE(corvel_->store().Update(*opNs).has_value());
    }
    StartGuest();
    CreateLabelledCluster(c.labels);
    StartManager();
    ASSERT_TRUE(WaitForPasses(1));
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    EXPECT_TRUE(guest_->Requests().empty()) << guest_->Requests().front().path;
    EXPECT_EQ(Errors(), 0);
    EXPECT_FALSE(log_.Matching({"msg=\"checking if kessaro service label is enabled in guest cluster\"", c.logged})
                     .empty());
    if (c.service == 0) {
      EXPECT_FALSE(log_.Matching({"level=debug", "msg=\"KessaroService annotation not found\"",
                                  "ns=kessaro-operator key=kessaro-service"})
                       .empty());
    }
    if (c.service == 3) {
      EXPECT_FALSE(log_.Matching({"level=debug", "msg=\"KessaroService instance not found\"",
                                  "name=kessaro-svc/default"})
                       .empty());
    }
  }
}

// A pass that cannot install fails with its reason and is tried again.
// A guest API server that answers the Namespace read with an error (not a missing Namespace): logged,
// the pass ends without error and nothing is installed.
TEST_F(GuestInstallTest, AnAnsweredNamespaceReadFailureIsLoggedAndLeft) {
  SeedService();
  StartGuest();
  guest_->InjectFault({.verb = "get", .resource = "namespaces", .count = -1, .status = 403});
  CreateLabelledCluster();
  StartManager();
  ASSERT_TRUE(WaitForPasses(1));
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(guest_->Writes(), 0);
  EXPECT_EQ(log_.Matching({"level=error", "msg=\"error getting guest cluster kessaro namespace\"", "name=c-1"}).size(),
            static_cast<size_t>(Passes()));
}

}  // namespace
}  // namespace kl::testing
