// After installation: the backup driver's image pull secret with a private registry, change
// tracking requests for guest machines, the token secret, and what the Deployment watch causes.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kl::controllers::testing {
namespace {

const char* kHookedUp =
    "Normal hooked up plugin with operator: The resources of Kessaro plugin for Lumora were hooked up with the "
    "operator";

json Strip(json object) {
  for (const char* key : {"resourceVersion", "generation", "uid", "creationTimestamp", "managedFields"}) {
    object["metadata"].erase(key);
  }
  object.erase("status");
  return object;
}

class PostInstallTest : public ServiceReconcilerTest {
 public:
  // Waits until the operator has handled every request for what happened so far. It creates
  // Deployments in a namespace no KessaroService uses, one at a time, each waited for, until one went
  // through with no pass in progress when it was created and no other pass run before its own: every
  // request queued before it has then been handled. One marker is not always enough, because the
  // queue puts a request for an object whose pass is in progress behind the requests that arrived
  // meanwhile, marker included.
  void Settle() {
    // Echoes of the operator's own writes to the KessaroService come on the service's watch, not on
    // the markers' one: wait until that watch has delivered the stored service, so that its request
    // is queued ahead of the next marker.
    if (auto stored = Service()) {
      const auto rv = std::stoull((*stored)["metadata"]["resourceVersion"].get<std::string>());
      const runtime::Informer* services = mgr_->GetCache().FindInformer(
          {std::string(api::OperatorApiGroup), std::string(api::OperatorApiVersion), "KessaroService"});
      ASSERT_NE(services, nullptr);
      ASSERT_TRUE(kl::testing::WaitFor([&] {
        auto seen = services->LastSyncResourceVersion();
        return !seen.empty() && std::stoull(seen) >= rv;
      }, std::chrono::milliseconds(20000)));
    }
    const std::string started = "msg=\"Starting reconcile loop for ";
    const std::string finished = "msg=\"Finish reconcile loop for ";
    for (int round = 0; round < 20; ++round) {
      const size_t before = logs_.Count(started);
      const bool idle = logs_.Count(finished) == before;
      std::string name = "marker-" + std::to_string(++markers_);
      if (markers_ == 1) kl::testing::MustCreate(*sim_, kl::testing::Namespace("elsewhere"));
      kl::testing::MustCreate(*sim_, Deployment("elsewhere", name));
      ASSERT_TRUE(WaitForLog("Finish reconcile loop for elsewhere/" + name)) << logs_.Get();
      if (idle && logs_.Count(started) == before + 1) return;
    }
    FAIL() << "the operator kept reconciling through 20 markers\n" << logs_.Get();
  }
  void SetSpecFlag(bool enable) {
    auto svc = Service();
    ASSERT_TRUE(svc);
    if (enable) {
      (*svc)["spec"]["guestcbtenabled"] = true;
    } else {
      (*svc)["spec"].erase("guestcbtenabled");
    }
    ASSERT_TRUE(sim_->store().Update(*svc));
  }
  json AdvancedOptions(const std::string& name) {
    auto vm = Stored("vm.oxel.lumora/v1alpha1", "VirtualMachine", "guests", name);
    EXPECT_TRUE(vm);
    return vm ? (*vm)["spec"].value("advancedOptions", json()) : json();
  }
  void SeedMachines() {
    kl::testing::MustCreate(*sim_, kl::testing::Namespace("guests"));
    kl::testing::MustCreate(*sim_, VirtualMachine("guests", "vm-plain", true, {{"className", "small"}}));
    kl::testing::MustCreate(*sim_, VirtualMachine("guests", "vm-off", true,
                                                  {{"advancedOptions", {{"changeBlockTracking", false}, {"x", 1}}}}));
    kl::testing::MustCreate(*sim_, VirtualMachine("guests", "vm-unlabelled", false, {{"className", "small"}}));
  }

 private:
  int markers_ = 0;
};

TEST_F(PostInstallTest, PrivateRegistryWaitsForTheBackupDriverThenSetsOnlyItsPullSecret) {
  kl::testing::MustCreate(*sim_, Secret(kOperatorNs, api::OperatorRegcredSecretName,
                                        {{".dockerconfigjson", kube::Base64Encode("{\"auths\":{}}")}},
                                        "kubernetes.io/dockerconfigjson"));
  StartOperator();
  Install({{"useprivateregistry", true}});

  // Installed, then retried every 5 seconds without an error while the backup driver is missing.
  ASSERT_TRUE(WaitForLog("msg=\"Requeuing the request with one of expected errors\"", 2)) << logs_.Get();
  json status = Status();
  EXPECT_EQ(kl::testing::Timeless(status),
            (json{{"version", "v1.15.2_zentavo.1"},
                  {"enabled", true},
                  {"conditions",
                   {kl::testing::ReadyCondition("False", "Pending",
                                                "The backup engine is installed; the plugin hook-up is pending")}}}));
  std::string logs = logs_.Get();
  EXPECT_EQ(logs.find("Reconciler error"), std::string::npos) << logs;
  EXPECT_NE(logs.find("msg=\"Failed to get backup-driver deployment\""), std::string::npos);
  EXPECT_NE(logs.find("msg=\"Failed to patch ImagePullSecrets on BackupDriver deployment\""), std::string::npos);

  auto engine = Stored("apps/v1", "Deployment", kOperatorNs, "kessaro");
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)["spec"]["template"]["spec"]["imagePullSecrets"], json::parse(R"([{"name":"kessaro-regcred"}])"));
  auto copy = Stored("v1", "Secret", kOperatorNs, "kessaro-regcred");
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["type"], "kubernetes.io/dockerconfigjson");
  EXPECT_EQ((*copy)["metadata"]["labels"], (json{{"component", "kessaro"}}));
  EXPECT_EQ((*copy)["data"][".dockerconfigjson"], kube::Base64Encode("{\"auths\":{}}"));

  // The plugin's Deployment arrives with fields our model does not know and another pull secret.
  json driver = Deployment(kOperatorNs, "backup-driver");
  driver["metadata"]["labels"] = {{"app", "backup-driver"}};
  driver["metadata"]["annotations"] = {{"note", "kept"}};
  driver["spec"]["futureField"] = {{"a", 1}};
  driver["spec"]["replicas"] = 2;
  driver["spec"]["template"]["spec"]["imagePullSecrets"] = json::parse(R"([{"name":"other"}])");
  driver["spec"]["template"]["spec"]["futurePodField"] = json::array({"x"});
  json created = kl::testing::MustCreate(*sim_, driver);
  ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();

  auto updated = Stored("apps/v1", "Deployment", kOperatorNs, "backup-driver");
  ASSERT_TRUE(updated);
  json want = Strip(created);
  want["spec"]["template"]["spec"]["imagePullSecrets"] = json::parse(R"([{"name":"kessaro-regcred"}])");
  EXPECT_EQ(Strip(*updated), want);
  EXPECT_NE(logs_.Get().find("msg=\"Patch ImagePullSecrets for pulling images from private registry\" "
                             "namespace=kessaro-svc name=default"),
            std::string::npos);
  ASSERT_TRUE(WaitForEvent(kHookedUp));
}

TEST_F(PostInstallTest, PrivateRegistryLeavesADriverThatHasTheSecretAlone) {
  kl::testing::MustCreate(*sim_, Secret(kOperatorNs, api::OperatorRegcredSecretName, json::object()));
  json driver = Deployment(kOperatorNs, "backup-driver");
  driver["spec"]["template"]["spec"]["imagePullSecrets"] = json::parse(R"([{"name":"kessaro-regcred"},{"name":"x"}])");
  kl::testing::MustCreate(*sim_, driver);
  StartOperator();
  Install({{"useprivateregistry", true}});
  ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();
  Settle();
  for (const auto& w : Writes()) EXPECT_EQ(w.find("deployments kessaro-operator/backup-driver"), std::string::npos) << w;
}

TEST_F(PostInstallTest, WithoutPrivateRegistryTheBackupDriverIsNeverRead) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  Settle();
  for (const auto& r : sim_->Requests()) EXPECT_NE(r.name, "backup-driver") << r.verb;
}

TEST_F(PostInstallTest, ChangeTrackingFollowsTheSpecOnLabelledMachinesOnly) {
  SeedMachines();
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  auto unlabelled = Stored("vm.oxel.lumora/v1alpha1", "VirtualMachine", "guests", "vm-unlabelled");

  SetSpecFlag(true);
  ASSERT_TRUE(WaitForEvent("Normal enabled CBT: Enabling CBT on VMs in guest clusters was applied")) << logs_.Get();
  EXPECT_EQ(AdvancedOptions("vm-plain"), (json{{"changeBlockTracking", true}}));
  EXPECT_EQ(AdvancedOptions("vm-off"), (json{{"changeBlockTracking", true}, {"x", 1}}));
  EXPECT_EQ(Status()["guestcbtenabled"], true);
  EXPECT_EQ(Status()["installphase"], "Completed");

  SetSpecFlag(false);
  ASSERT_TRUE(WaitForEvent("Normal disabled CBT: Disabling CBT on VMs in guest clusters was applied"));
  EXPECT_EQ(AdvancedOptions("vm-plain"), (json{{"changeBlockTracking", false}}));
  EXPECT_EQ(AdvancedOptions("vm-off"), (json{{"changeBlockTracking", false}, {"x", 1}}));
  EXPECT_FALSE(Status().contains("guestcbtenabled"));
  EXPECT_EQ(Stored("vm.oxel.lumora/v1alpha1", "VirtualMachine", "guests", "vm-unlabelled"), unlabelled);
}

TEST_F(PostInstallTest, AFailingMachineGivesAWarningAndARetry) {
  SeedMachines();
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  sim_->InjectFault({.verb = "patch", .resource = "virtualmachines", .name = "vm-plain", .count = 1, .status = 500,
                     .message = "machine busy"});
  SetSpecFlag(true);
  ASSERT_TRUE(WaitForEvent("Normal enabled CBT: Enabling CBT on VMs in guest clusters was applied")) << logs_.Get();
  auto events = Events();
  auto warning = std::find(events.begin(), events.end(),
                           "Warning configuring CBT: Failed to configure CBT on all VMs in guest clusters: machine busy");
  ASSERT_NE(warning, events.end()) << ::testing::PrintToString(events);
  EXPECT_EQ(AdvancedOptions("vm-plain"), (json{{"changeBlockTracking", true}}));
  // The failed pass returned an error, so the framework tried again; the status changed only then.
  EXPECT_NE(logs_.Get().find("msg=\"Reconciler error\""), std::string::npos);
  EXPECT_EQ(Status()["guestcbtenabled"], true);
}

TEST_F(PostInstallTest, TurningChangeTrackingOnAndOffBeforeAPassDoesNothing) {
  SeedMachines();
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  StopOperator();
  SetSpecFlag(true);
  SetSpecFlag(false);
  sim_->ClearRequests();
  StartOperator();
  Settle();
  EXPECT_EQ(sim_->Count("list", "virtualmachines") + sim_->Count("patch", "virtualmachines"), 0);
}

TEST_F(PostInstallTest, ATokenSecretThatCannotBeCreatedEndsPartiallyFailedWithoutRetry) {
  // Without an object-store secret the only Secret the operator creates is the token secret.
  sim_->InjectFault({.verb = "create", .resource = "secrets", .ns = kOperatorNs, .count = -1, .status = 403});
  StartOperator();
  Install({{"nosecret", true}});
  ASSERT_TRUE(WaitForPhase("PartiallyFailed")) << logs_.Get();
  const std::string text =
      "Failed to inititialize Kessaro Service token secret called 'kessaro-token' in kessaro-operator namespace. "
      "Installation not fully complete. Please create a secret named kessaro-token before powering on the Data "
      "Manager.";
  EXPECT_EQ(Status()["installmessage"], text);
  ASSERT_TRUE(WaitForEvent("Warning PartialInstallNoToken: " + text));
  ASSERT_TRUE(WaitForEvent(
      "Warning request ignored: KessaroService request with failed installphase, PartiallyFailed, is ignored"));
  Settle();
  StopOperator();
  EXPECT_EQ(logs_.Count("msg=\"Reconciler error\""), 0U) << logs_.Get();
  EXPECT_GE(logs_.Count("msg=\"error creating kessaro service token, please create it manually\""), 1U);
  // Every attempt belongs to a pass that saw the object before it failed; none is a retry of the framework.
  EXPECT_EQ(static_cast<size_t>(sim_->Count("create", "secrets")),
            logs_.Count("msg=\"error creating kessaro service token, please create it manually\""));
}

TEST_F(PostInstallTest, AnExistingTokenSecretLeadsToCompleted) {
  kl::testing::MustCreate(*sim_, Secret(kOperatorNs, api::ServiceTokenSecretName, json::object(), "Opaque"));
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  EXPECT_EQ(Stored("v1", "Secret", kOperatorNs, "kessaro-token").value()["type"], "Opaque");
}

TEST_F(PostInstallTest, ADeploymentNamedLikeTheServiceCausesAPassAndItsDeletionDoesNot) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  const std::string pass = "msg=\"Starting reconcile loop for kessaro-svc/default\"";
  Settle();
  size_t before = logs_.Count(pass);

  json created = kl::testing::MustCreate(*sim_, Deployment(kServiceNs, "default"));
  Settle();
  EXPECT_EQ(logs_.Count(pass), before + 1) << logs_.Get();

  created["metadata"]["labels"] = {{"changed", "yes"}};
  ASSERT_TRUE(sim_->store().Update(created));
  Settle();
  EXPECT_EQ(logs_.Count(pass), before + 2) << logs_.Get();

  ASSERT_TRUE(sim_->store().Delete("apps/v1", "Deployment", kServiceNs, "default"));
  Settle();
  EXPECT_EQ(logs_.Count(pass), before + 2) << logs_.Get();
  // A Deployment of any other name ends at the not-found step.
  EXPECT_NE(logs_.Get().find("msg=\"Skipping the request to KessaroService instance that is not found\" "
                             "err=\"kessaroservices.operator.kessaro.lumora \\\"marker-1\\\" not found\""),
            std::string::npos)
      << logs_.Get();
}

TEST_F(PostInstallTest, WithoutTheOperatorNamespaceEveryPassFailsBeforeItStarts) {
  auto ns = Stored("v1", "Namespace", "", kOperatorNs);
  (*ns)["metadata"]["annotations"].erase("zentavo-system-service-id");
  ASSERT_TRUE(sim_->store().Update(*ns));
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForLog("msg=\"Failed at retrieving the namespace of kessaro app operator. Will retry\"", 2));
  EXPECT_EQ(logs_.Count("reconcile loop for"), 0U);
}

TEST_F(PostInstallTest, TheRegcredDecisionIsTakenOncePerProcess) {
  StartOperator();
  Settle();  // the first pass fills the reconciler's cache
  kl::testing::MustCreate(*sim_, Secret(kOperatorNs, api::OperatorRegcredSecretName, json::object()));
  Install({{"useprivateregistry", true}});
  ASSERT_TRUE(WaitForPhase("Failed"));
  EXPECT_EQ(logs_.Count("msg=\"Retrieving the operator regcred secret\""), 1U);
}

}  // namespace
}  // namespace kl::controllers::testing
