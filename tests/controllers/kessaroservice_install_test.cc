// The service reconciler from a new KessaroService to "Completed", in-process against the API server
// simulator: the set applied as adapted for the Corvel cluster, the status moves, the events in
// order, the progress lines on the output, and the writes each pass makes.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kl::controllers::testing {
namespace {

TEST_F(ServiceReconcilerTest, InstallReachesCompletedWithTheAdaptedSet) {
  Install();
  sim_->ClearRequests();
  StartOperator();
  ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();

  json status = Status();
  EXPECT_EQ(
      kl::testing::Timeless(status),
      (json{{"version", "v1.15.2_zentavo.1"},
            {"installphase", "Completed"},
            {"enabled", true},
            {"conditions",
             {kl::testing::ReadyCondition("True", "Completed", "The backup engine and its plugin are installed")}}}));
  EXPECT_EQ(OperatorAnnotation(), kServiceNs);

  // The set as applied: no Namespace created, the engine Deployment without node selector and OS.
  auto deployment = Stored("apps/v1", "Deployment", kOperatorNs, "kessaro");
  ASSERT_TRUE(deployment);
  const json& pod = (*deployment)["spec"]["template"]["spec"];
  EXPECT_FALSE(pod.contains("nodeSelector")) << pod.dump();
  EXPECT_FALSE(pod.contains("os")) << pod.dump();
  EXPECT_FALSE(pod.contains("imagePullSecrets"));
  EXPECT_EQ(pod["containers"][0]["image"], kl::testing::kEngineImage);
  EXPECT_TRUE(Stored("v1", "ServiceAccount", kOperatorNs, "kessaro"));
  EXPECT_TRUE(Stored("engine.kessaro.lumora/v1", "BackupStorageLocation", kOperatorNs, "default"));
  EXPECT_EQ(sim_->store().List("apiextensions.k8s.io/v1", "CustomResourceDefinition").size(), 13U + 2U);
  EXPECT_FALSE(Stored("v1", "Secret", kOperatorNs, "kessaro-regcred"));

  auto token = Stored("v1", "Secret", kOperatorNs, "kessaro-token");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)["type"], "kubernetes.io/service-account-token");
  EXPECT_EQ((*token)["metadata"]["annotations"]["kubernetes.io/service-account.name"], "kessaro");
  EXPECT_FALSE((*token)["metadata"].contains("labels"));

  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "Normal installed kessaro: The install of Kessaro v1.15.2_zentavo.1 was applied",
                          "Normal hooked up plugin with operator: The resources of Kessaro plugin for Lumora were "
                          "hooked up with the operator"}));

  std::string out = out_.text().Get();
  EXPECT_NE(out.find("CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to create resource\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Waiting for resources to be ready in cluster...\n"), std::string::npos);
  EXPECT_NE(out.find("Deployment/kessaro: created\n"), std::string::npos);
  EXPECT_EQ(out.find("Namespace/"), std::string::npos) << out;
  std::string logs = logs_.Get();
  EXPECT_EQ(logs.find("attempting to create resource"), std::string::npos) << "progress lines stay off the log";
  EXPECT_NE(logs.find("logger=controllers.KessaroService"), std::string::npos);
  EXPECT_NE(logs.find("msg=\"Initializing the KessaroService CR\" namespace=kessaro-svc name=default"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("msg=\"Kessaro is installed! ⛵ Use 'kubectl logs deployment/kessaro -n kessaro-operator' to "
                      "view the status\""),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("msg=\"marking installation as partially complete\""), std::string::npos);
  EXPECT_EQ(logs.find("level=error"), std::string::npos) << logs;
  StopOperator();
  EXPECT_GE(logs_.Count("msg=\"Starting reconcile loop for kessaro-svc/default\""), 2U);
  EXPECT_EQ(logs_.Count("msg=\"Starting reconcile loop for"), logs_.Count("msg=\"Finish reconcile loop for"));
}

// The writes of the two passes that take a new object to "Completed", in order.
TEST_F(ServiceReconcilerTest, InstallWritesOnlyWhatEachPassNeeds) {
  Install();
  sim_->ClearRequests();
  StartOperator();
  ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();
  ASSERT_TRUE(WaitForEvent("Normal hooked up plugin with operator: The resources of Kessaro plugin for Lumora were "
                           "hooked up with the operator"));

  std::vector<std::string> want = {"update namespaces kessaro-operator"};
  for (int i = 0; i < 13; ++i) want.emplace_back("create customresourcedefinitions ");
  for (const char* resource : {"clusterrolebindings ", "serviceaccounts kessaro-operator/", "secrets kessaro-operator/",
                               "backupstoragelocations kessaro-operator/", "deployments kessaro-operator/"}) {
    want.push_back(std::string("create ") + resource);
  }
  want.push_back("update kessaroservices/status kessaro-svc/default");  // enabled, version
  want.push_back("update kessaroservices/status kessaro-svc/default");  // InProgress
  want.push_back("create secrets kessaro-operator/");                   // the token secret
  want.push_back("update kessaroservices/status kessaro-svc/default");  // Completed
  // The simulator logs a request once it has answered it.
  ASSERT_TRUE(kl::testing::WaitFor([&] { return Writes().size() >= want.size(); }));
  StopOperator();
  std::vector<std::string> writes = Writes();
  // Later passes (caused by the last status writes) find nothing to change: their token create meets
  // the existing secret, and their status write, if any, is unchanged (a pass that already reads
  // "Completed" sends none, one whose read predates it sends it again).
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + static_cast<long>(want.size())), want);
  for (size_t i = want.size(); i < writes.size(); ++i) {
    if (writes[i] == "create secrets kessaro-operator/") continue;
    EXPECT_EQ(writes[i], "update kessaroservices/status kessaro-svc/default") << i;
    EXPECT_EQ(writes[i - 1], "create secrets kessaro-operator/") << "one status write per pass, after its token: " << i;
  }
}

// A claim on the operator namespace that fails for a passing reason (a conflict with another writer,
// a server error) records nothing: the status the pass writes is unchanged, so the server stores
// nothing and sends no event. The pass itself must bring the next one, which claims and installs.
TEST_F(ServiceReconcilerTest, AClaimThatFailsOnceIsTriedAgainWithoutAnotherChange) {
  for (int status : {409, 500}) {
    SCOPED_TRACE(status);
    TearDown();
    SetUp();
    Install();
    sim_->InjectFault({.verb = "update", .resource = "namespaces", .count = 1, .status = status});
    sim_->ClearRequests();
    // The log is kept across the cases.
    const size_t refused = logs_.Count("msg=\"Failed to set annotation\"");
    const size_t initialized = logs_.Count("msg=\"Initializing the KessaroService CR\"");
    StartOperator();
    ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();
    EXPECT_EQ(OperatorAnnotation(), kServiceNs);
    EXPECT_EQ(logs_.Count("msg=\"Failed to set annotation\"") - refused, 1U) << logs_.Get();
    EXPECT_EQ(logs_.Count("msg=\"Initializing the KessaroService CR\"") - initialized, 1U);
    StopOperator();
    std::vector<std::string> writes = Writes();
    ASSERT_GE(writes.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 3),
              (std::vector<std::string>{"update namespaces kessaro-operator",                 // refused
                                        "update kessaroservices/status kessaro-svc/default",  // unchanged
                                        "update namespaces kessaro-operator"}));
  }
}

}  // namespace
}  // namespace kl::controllers::testing
