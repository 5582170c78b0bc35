// The guest cluster reconciler's Corvel-side work, run by a controller manager against the API
// server simulator: the backup driver role and the per-cluster ProviderServiceAccount, their
// deletion with the Cluster, the Clusters it leaves alone, and its failures with their retries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "controllers/guestcluster_controller.h"
#include "controllers/guestcluster_rbac.h"
#include "guestcluster_fixture.h"
#include "kube/base64.h"

namespace kl::testing {
namespace {

using nlohmann::json;

using GuestClusterRbacTest = GuestClusterManagerTest;

TEST_F(GuestClusterRbacTest, RoleAndAccountAreCreatedThenLeftAloneByTheNextPass) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Account("lc-1").has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPasses(1));

  auto role = Role();
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ((*role)["metadata"]["labels"], json({{"infra.corvel.lumora/aggregate-to-manager", "true"}}));
  EXPECT_EQ((*role)["rules"], BackupDriverRules());

  auto account = Account("lc-1");
  EXPECT_EQ((*account)["spec"], json({{"ref", {{"name", "lc-1"}, {"namespace", kGuestNs}}},
                                      {"rules", BackupDriverRules()},
                                      {"targetNamespace", "kessaro-lumora-plugin-backupdriver"},
                                      {"targetSecretName", "pvbackupdriver-provider-creds"}}));
  EXPECT_FALSE((*account)["metadata"].contains("ownerReferences"));

  EXPECT_EQ(log_.Matching({"level=debug", "msg=\"Successfully created/updated backupdriver ClusterRole\"",
                           "name=pvbackupdriver-providerserviceaccount-aggregatedrole"})
                .size(),
            1U);
  EXPECT_EQ(log_.Matching({"level=debug", "msg=\"Created/Updated ProviderServiceAccount\"", "name=lc-1-pvbackupdriver",
                           "namespace=tenant-a"})
                .size(),
            1U);
  EXPECT_EQ(log_.Matching({"msg=\"Successfully reconciled backupdriver provider service account\"",
                           "cluster=c-1 namespace=tenant-a name=lc-1-pvbackupdriver"})
                .size(),
            1U);

  // The next pass finds both as they should be: it reads, writes nothing and logs nothing at debug level.
  corvel_->ClearRequests();
  log_.Clear();
  Touch("c-1", "1");
  EXPECT_EQ(corvel_->Writes(), 0);
  EXPECT_GE(corvel_->Count("get", "clusterroles"), 1);
  EXPECT_GE(corvel_->Count("get", "providerserviceaccounts"), 1);
  EXPECT_TRUE(DebugLines().empty()) << DebugLines().front();
  EXPECT_EQ(Errors(), 0);
}

// Someone edits the rules of the account and of the role: the next pass over the Cluster puts the
// five rules back and leaves what it does not own (a label on the role, an unknown spec key).
TEST_F(GuestClusterRbacTest, EditedRulesAreRestored) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Account("lc-1").has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPasses(1));

  auto account = *Account("lc-1");
  account["spec"]["rules"] = json::array({{{"verbs", {"*"}}, {"apiGroups", {"*"}}, {"resources", {"*"}}}});
  account["spec"]["ref"]["uid"] = "stale";
  account["spec"]["extra"] = "kept";
  ASSERT_TRUE(corvel_->store().Update(account).has_value());
  auto role = *Role();
  role["rules"] = json::array();
  role["metadata"]["labels"]["team"] = "storage";
  ASSERT_TRUE(corvel_->store().Update(role).has_value());

  corvel_->ClearRequests();
  Touch("c-1", "1");
  EXPECT_EQ((*Account("lc-1"))["spec"]["rules"], BackupDriverRules());
  EXPECT_EQ((*Account("lc-1"))["spec"]["ref"], json({{"name", "lc-1"}, {"namespace", kGuestNs}}));
  EXPECT_EQ((*Account("lc-1"))["spec"]["extra"], "kept");
  EXPECT_EQ((*Role())["rules"], BackupDriverRules());
  EXPECT_EQ((*Role())["metadata"]["labels"]["team"], "storage");
  // The role by a merge patch, the account by an update.
  EXPECT_EQ(corvel_->Count("patch", "clusterroles"), 1);
  EXPECT_EQ(corvel_->Count("update", "providerserviceaccounts"), 1);
}

// A role deleted by someone is created again, label included.
TEST_F(GuestClusterRbacTest, ADeletedRoleIsCreatedAgain) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Role().has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPasses(1));
  ASSERT_TRUE(corvel_->store()
                  .Delete("rbac.authorization.k8s.io/v1", "ClusterRole", "",
                          "pvbackupdriver-providerserviceaccount-aggregatedrole")
                  .has_value());
  Touch("c-1", "1");
  auto role = Role();
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ((*role)["metadata"]["labels"]["infra.corvel.lumora/aggregate-to-manager"], "true");
  EXPECT_EQ((*role)["rules"], BackupDriverRules());
  EXPECT_EQ(Errors(), 0);
}

TEST_F(GuestClusterRbacTest, TheAccountGoesWithItsCluster) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1"), {}, {"cluster.x-k8s.io"}));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Account("lc-1").has_value(); }, std::chrono::seconds(20)));

  // The finalizer keeps the Cluster while it is being deleted, as Cluster API's controller does.
  ASSERT_TRUE(corvel_->store().Delete("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, "c-1").has_value());
  ASSERT_TRUE(WaitFor([&] { return !Account("lc-1").has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitFor([&] {
    return !log_.Matching({"msg=\"Successfully deleted ProviderServiceAccount since cluster was deleted\"",
                           "name=lc-1 namespace=tenant-a providerserviceaccount=lc-1-pvbackupdriver"})
                .empty();
  }));
  EXPECT_TRUE(Role().has_value()) << "the shared role stays";

  // Another pass over the Cluster being deleted finds the account gone: quietly done.
  double errors = Errors();
  Touch("c-1", "1");
  EXPECT_EQ(Errors(), errors);
}

// A Cluster being deleted whose LumoraCluster is already gone: nothing is deleted, no error.
TEST_F(GuestClusterRbacTest, ADeletedClusterWithoutItsLumoraClusterDeletesNothing) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1"), {}, {"cluster.x-k8s.io"}));
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Account("lc-1").has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitForPasses(1));
  ASSERT_TRUE(corvel_->store().Delete("infra.corvel.lumora/v1beta1", "LumoraCluster", kGuestNs, "lc-1").has_value());

  corvel_->ClearRequests();
  AfterChange([&] {
    ASSERT_TRUE(corvel_->store().Delete("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, "c-1").has_value());
  });
  EXPECT_TRUE(Account("lc-1").has_value());
  EXPECT_EQ(corvel_->Count("delete"), 0);
  EXPECT_EQ(Errors(), 0);
}

// Clusters without a usable infrastructure reference get no role, no account and no error.
TEST_F(GuestClusterRbacTest, AClusterWithoutInfrastructureIsLeftAlone) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("no-ref", std::nullopt));
  MustCreate(*corvel_, Cluster("no-name", InfraRef("")));
  MustCreate(*corvel_, Cluster("no-namespace", InfraRef("lc-1", "")));
  MustCreate(*corvel_, Cluster("missing", InfraRef("lc-2")));
  StartManager();
  ASSERT_TRUE(WaitForPasses(4));
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_FALSE(Role().has_value());
  EXPECT_TRUE(corvel_->store().List("infra.corvel.lumora/v1beta1", "ProviderServiceAccount").empty());
  EXPECT_EQ(corvel_->Writes(), 0);
  EXPECT_EQ(Errors(), 0);
}

// A failing step fails the pass with its context, and the framework's retry finishes the work.
TEST_F(GuestClusterRbacTest, FailuresAreRetried) {
  struct Case {
    const char* name;
    kubesim::FaultRule fault;
    std::string want;    // the error of the failed pass
    std::string logged;  // what the reconciler itself logs about it
  };
  const std::vector<Case> cases = {
      {"namespaces", {.verb = "list", .resource = "namespaces", .status = 500},
       "Internal error occurred: injected failure",
       "msg=\"Failed at retrieving the namespace of kessaro app operator. Will retry\""},
      {"lumoracluster", {.verb = "get", .resource = "lumoraclusters", .status = 500},
       "Error fetching LumoraCluster: Internal error occurred: injected failure", ""},
      {"role", {.verb = "create", .resource = "clusterroles", .status = 403},
       "Error creating ClusterRole: injected forbidden",
       "msg=\"Error creating or patching cluster role\" name=pvbackupdriver-providerserviceaccount-aggregatedrole"},
      {"account", {.verb = "create", .resource = "providerserviceaccounts", .status = 403},
       "failed to create provider service account tenant-a/lc-1-pvbackupdriver: injected forbidden",
       "msg=\"Failed to creating Provider ServiceAccount for cluster \" cluster=c-1 error=\"injected forbidden\" "
       "error=\"injected forbidden\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    MustCreate(*corvel_, LumoraCluster("lc-1"));
    MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
    corvel_->InjectFault(c.fault);
    StartManager();
    ASSERT_TRUE(WaitFor([&] { return Account("lc-1").has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitForPasses(1));
    EXPECT_EQ(Errors(), 1);
    auto failed = log_.Matching({"msg=\"Reconciler error\"", "error=\"" + c.want + "\""});
    EXPECT_EQ(failed.size(), 1U);
    if (!c.logged.empty()) {
      EXPECT_EQ(log_.Matching({"level=error", "logger=controllers.KessaroOperatorGuestCluster", c.logged}).size(), 1U);
    }
  }
}

// The operator namespace is looked up once and kept: later passes do not list namespaces again.
TEST_F(GuestClusterRbacTest, TheOperatorNamespaceIsFoundOnce) {
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
  StartManager();
  ASSERT_TRUE(WaitForPasses(1));
  Touch("c-1", "1");
  Touch("c-1", "2");
  EXPECT_EQ(corvel_->Count("list", "namespaces"), 1);
  EXPECT_EQ(log_.Matching({"level=debug", "msg=\"Retrieving the namespace of Kessaro app operator\""}).size(), 1U);
}

TEST_F(GuestClusterRbacTest, OperatorNamespaceMissingFailsThePass) {
  ASSERT_TRUE(corvel_->store().Delete("v1", "Namespace", "", kOperatorNs).has_value());
  MustCreate(*corvel_, LumoraCluster("lc-1"));
  MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1")));
  StartManager();
  ASSERT_TRUE(WaitForPasses(1, "error"));
  EXPECT_FALSE(log_.Matching({"level=error", "msg=\"Failed at retrieving the namespace of kessaro app operator. Will "
                              "retry\"",
                              "error=\"Namespace of Kessaro App Operator not found\""})
                   .empty());
  EXPECT_FALSE(Account("lc-1").has_value());
}

// The guest cluster's connection comes from the "value" of "<cluster>-kubeconfig".
class GuestClusterConfigTest : public GuestClusterManagerTest {
 protected:
  Result<kube::RestConfig> Config(const std::string& cluster) {
    return controllers::GuestClusterReconciler::GetGuestClusterConfig(*client_, kGuestNs, cluster);
  }
  void PutSecret(const std::string& name, const json& data) {
    MustCreate(*corvel_, {{"apiVersion", "v1"},
                          {"kind", "Secret"},
                          {"metadata", {{"name", name}, {"namespace", kGuestNs}}},
                          {"data", data}});
  }
};

TEST_F(GuestClusterConfigTest, ReadsTheKubeconfigOfTheSecret) {
  auto guest = kubesim::TestServer::Start();
  std::ifstream in(guest->KubeconfigPath());
  std::stringstream text;
  text << in.rdbuf();
  PutSecret("c-1-kubeconfig", {{"value", kube::Base64Encode(text.str())}});
  auto config = Config("c-1");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->host, guest->Url());
  // It reaches the guest cluster.
  auto client = kube::Client::New(*config, std::make_shared<const kube::Scheme>(api::ManagerScheme()));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto ns = client->Get({"", "v1", "Namespace"}, "", "default");
  EXPECT_TRUE(ns.has_value()) << ns.error().Message();
}

TEST_F(GuestClusterConfigTest, FailuresNameTheSecret) {
  PutSecret("no-value-kubeconfig", {{"other", kube::Base64Encode("x")}});
  PutSecret("bad-kubeconfig", {{"value", kube::Base64Encode("clusters: [")}});
  struct Case {
    const char* cluster;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", R"(guest cluster secret "tenant-a/absent-kubeconfig" not found: secrets "absent-kubeconfig" not found)"},
      {"no-value", R"(guest cluster secret "tenant-a/no-value-kubeconfig" value not found)"},
      {"bad", R"(error loading config file "tenant-a/bad-kubeconfig": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    auto config = Config(c.cluster);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message().substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(IsNotFound(Config("absent").error())) << "the read's class shows through the context";
}

}  // namespace
}  // namespace kl::testing
