// Objects the service reconciler refuses: each refusal with its log line, its event, its status and
// no cluster write beyond the status it records.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kl::controllers::testing {
namespace {

struct Refusal {
  std::string test_name;
  std::string ns = kServiceNs;
  std::string name = "default";
  json spec = json::object();
  json status = nullptr;
  // Done before the object is created, with the operator running.
  std::function<void(ServiceReconcilerTest&)> setup;
  std::string log;                  // the pass's line that tells why
  std::vector<std::string> writes;  // every write the operator makes (events aside)
  std::vector<std::string> events;
  json want_status;                 // null: the status as created
};

std::string Message(const std::string& text) { return "msg=\"" + text + "\""; }

const char* kUnauthorizedImages =
    "Skipping the KessaroService instance reconcile, detected the use of unauthorized images, please uninstall and "
    "re-install kessaro using kessaro-lumora CLI";

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.test_name; }

class RefusalTest : public ServiceReconcilerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsLoggedRecordedAndWritesNothingElse) {
  const Refusal& c = GetParam();
  if (c.ns != kServiceNs) kl::testing::MustCreate(*sim_, kl::testing::Namespace(c.ns));
  StartOperator();
  if (c.setup) c.setup(*this);
  json svc = Install(c.spec, c.ns, c.name);
  if (!c.status.is_null()) {
    svc["status"] = c.status;
    ASSERT_TRUE(sim_->store().UpdateStatus(svc));
  }
  sim_->ClearRequests();
  ASSERT_TRUE(WaitForLog(c.log)) << logs_.Get();
  for (const auto& e : c.events) ASSERT_TRUE(WaitForEvent(e, c.ns, c.name)) << e;
  // The refusal's own writes (a status) cause one more pass, which must stop at validation.
  std::string finish = "Finish reconcile loop for " + c.ns + "/" + c.name;
  ASSERT_TRUE(WaitForLog(finish, c.writes.empty() ? 1 : 2)) << logs_.Get();
  StopOperator();

  EXPECT_EQ(Writes(), c.writes);
  EXPECT_EQ(Events(c.ns, c.name), c.events);
  json unchanged = c.status.is_null() ? json::object() : c.status;
  EXPECT_EQ(kl::testing::Timeless(Status(c.ns, c.name)), c.want_status.is_null() ? unchanged : c.want_status);
  EXPECT_FALSE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro")) << "nothing is installed";
}

const char* kExistingInstance =
    "Failed to install Kessaro since there is existing Kessaro instance in the cluster. Error: The expected annotation "
    "already exists, kessaro-service=kessaro-svc";
const char* kRegcredMissing =
    "Failed to install Kessaro and its Lumora plugin in the case where tries to pull images from private registry "
    "while the expected secret is not available";

// A refusal's status; the Ready condition carries the same message.
json FailedStatus(const char* message) {
  return {{"installphase", "Failed"},
          {"installmessage", message},
          {"enabled", true},
          {"conditions", {kl::testing::ReadyCondition("False", "Failed", message)}}};
}

const char* kFailedPhaseEvent = "Warning request ignored: KessaroService request with failed installphase, Failed, is ignored";

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        Refusal{.test_name = "UnexpectedName",
                .name = "other",
                .log = Message("Skipping the KessaroService instance that fails the validation") +
                       " err=\"Ignored a KessaroService instance with unexpected name\"",
                .events = {"Warning request ignored: KessaroService request with unexpected name, other, is ignored. "
                           "Expected: default"}},
        Refusal{.test_name = "FailedPhase",
                .status = {{"enabled", true}, {"installphase", "Failed"}, {"installmessage", "earlier"}},
                .log = Message("Skipping the KessaroService instance that fails the validation") +
                       " err=\"Ignore a KessaroService instance with failed installphase\"",
                .events = {kFailedPhaseEvent}},
        Refusal{.test_name = "PartiallyFailedPhase",
                .status = {{"enabled", true}, {"installphase", "PartiallyFailed"}},
                .log = Message("Skipping the KessaroService instance that fails the validation") +
                       " err=\"Ignore a KessaroService instance with failed installphase\"",
                .events = {"Warning request ignored: KessaroService request with failed installphase, "
                           "PartiallyFailed, is ignored"}},
        Refusal{.test_name = "PluginMissing",
                .spec = {{"plugins", {kl::testing::kAwsPlugin}}},
                .log = Message(kUnauthorizedImages)},
        Refusal{.test_name = "PluginListedTwice",
                .spec = {{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin, kl::testing::kAwsPlugin}}},
                .log = Message(kUnauthorizedImages)},
        Refusal{.test_name = "EngineImageChanged",
                .spec = {{"image", "registry.example.com/other/kessaro:v1.15.2_zentavo.1"}},
                .log = Message(kUnauthorizedImages)},
        Refusal{.test_name = "AnotherNamespaceOwnsTheInstallation",
                .ns = "second-svc",
                .setup = [](ServiceReconcilerTest& fixture) { fixture.SetOperatorAnnotation(kServiceNs); },
                .log = Message("Setting the status.installphase to Failed") +
                       " ns=second-svc name=default err=\"The expected annotation already exists, "
                       "kessaro-service=kessaro-svc\"",
                .writes = {"update kessaroservices/status second-svc/default"},
                .events = {kFailedPhaseEvent},
                .want_status = FailedStatus(kExistingInstance)},
        Refusal{.test_name = "PrivateRegistryWithoutRegcred",
                .spec = {{"useprivateregistry", true}},
                .log = Message("Will fail since it tries to pull images from private registry while the expected "
                               "secret is not available") +
                       " operatorRegcredSecretExists=false UsePrivateRegistry=true",
                .writes = {"update kessaroservices/status kessaro-svc/default"},
                .events = {kFailedPhaseEvent},
                .want_status = FailedStatus(kRegcredMissing)}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return param_info.param.test_name; });

// The refusal of a private registry without credentials sets no annotation, so another object may
// still install.
TEST_F(ServiceReconcilerTest, PrivateRegistryRefusalClaimsNothing) {
  StartOperator();
  Install({{"useprivateregistry", true}});
  ASSERT_TRUE(WaitForPhase("Failed"));
  EXPECT_EQ(OperatorAnnotation(), std::nullopt);
}

// Plugins in another order are the same plugins; an unqualified version installs with a warning
// at every pass.
TEST_F(ServiceReconcilerTest, ReorderedPluginsAndUnqualifiedVersionStillInstall) {
  StartOperator();
  Install({{"plugins", {kl::testing::kLumoraPlugin, kl::testing::kAwsPlugin}}, {"version", "v1.16.0"}});
  ASSERT_TRUE(WaitForPhase("Completed")) << logs_.Get();
  EXPECT_EQ(Status()["version"], "v1.16.0");
  const std::string warning =
      "Warning warning ignored: KessaroService warning with unqualified version, v1.16.0, is ignored. Expected: "
      "[v1.15.2_zentavo.1]";
  ASSERT_TRUE(WaitForEvent(warning));
  ASSERT_TRUE(WaitForEvent("Normal hooked up plugin with operator: The resources of Kessaro plugin for Lumora were "
                           "hooked up with the operator"));
  auto events = Events();
  EXPECT_EQ(events.front(), warning);
  EXPECT_NE(std::find(events.begin(), events.end(), "Normal installed kessaro: The install of Kessaro v1.16.0 was applied"),
            events.end());
}

}  // namespace
}  // namespace kl::controllers::testing
