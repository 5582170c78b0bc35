// The capability lookup against the API server simulator.
#include "manager/capability.h"

#include <gtest/gtest.h>

#include "testing/sim_cluster.h"
#include "testing/log_capture.h"

namespace kl::manager {
namespace {

using nlohmann::json;

// Serves as the lookup argument, as the key in the reported status and as part of the expected log
// text, so the three cannot disagree.
constexpr const char* kCapability = "supports_apiserver_to_webhook_authentication";

// One row: the status of the report, the expected answer and the expected log. The log is checked
// as well because several rows share the answer false and differ only in what is logged.
struct CapabilityCase {
  const char* name;
  json status;  // null: no report at all
  bool activated;
  std::string logged;    // part of the one line logged
  bool warning = false;  // the not-found warning pair
};

class CapabilityTest : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(CapabilityTest, ReadsTheActivatedFlagOfTheReport) {
  const auto& c = GetParam();
  kubesim::TestServer::Options o;
  // The definition is loaded at start so that the server knows the Capabilities kind; the report
  // created below depends on it.
  o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/platform/capabilities.yaml"));
  auto sim = kubesim::TestServer::Start(o);
  if (!c.status.is_null()) {
    json report = {{"apiVersion", "capabilities.corvel.lumora/v1alpha1"},
                   {"kind", "Capabilities"},
                   {"metadata", {{"name", "corvel-capabilities"}}},
                   {"spec", {{"corvel", json::array()}}}};
    auto created = sim->store().Create(report);
    ASSERT_TRUE(created);
    (*created)["status"] = c.status;
    // The status is stored in a second step, on the object that Create returned, since a resource
    // with a status subresource ignores status on create.
    ASSERT_TRUE(sim->store().UpdateStatus(*created));
  }
  kl::testing::LogCapture logs;
  auto r = IsCorvelCapabilityEnabled(kl::testing::SimClient(*sim), kCapability, logs.Logger());
  // Success is required in the row without a report too: a missing report means not enabled, not a
  // failed lookup.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, c.activated);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  // Compares two booleans, so the warning must appear when expected and must be absent otherwise.
  EXPECT_EQ(lines[0].find("warning=\"capability cr is not available in the cluster\"") != std::string::npos, c.warning)
      << lines[0];
}

// "Activated: false" is logged as found with status=false, whereas a missing capability or a
// missing corvel map is logged as not found. The answer is false in these cases alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityTest,
    ::testing::Values(
        CapabilityCase{"NoReport", nullptr, false,
                       "msg=\"capabilities.capabilities.corvel.lumora \\\"corvel-capabilities\\\" not found\"", true},
        CapabilityCase{"Activated", {{"corvel", {{kCapability, {{"activated", true}}}}}}, true,
                       "msg=\"Capability is found for Corvel\" Capability=" + std::string(kCapability) + " status=true"},
        CapabilityCase{"NotActivated", {{"corvel", {{kCapability, {{"activated", false}}}}}}, false,
                       "msg=\"Capability is found for Corvel\" Capability=" + std::string(kCapability) + " status=false"},
        CapabilityCase{"OtherCapabilitiesOnly", {{"corvel", {{"something_else", {{"activated", true}}}}}}, false,
                       "msg=\"Capability is not found for Corvel\" capability=" + std::string(kCapability)},
        CapabilityCase{"NoCorvelMap", {{"services", json::object()}}, false, "Capability is not found for Corvel"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CapabilityReadTest, AnotherReadFailureIsAnError) {
  kubesim::TestServer::Options o;
  o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/platform/capabilities.yaml"));
  auto sim = kubesim::TestServer::Start(o);
  // The fault is a 403, in contrast to the not-found case above, which is turned into false.
  sim->InjectFault({.verb = "get", .resource = "capabilities", .status = 403, .message = "no reading"});
  kl::testing::LogCapture logs;
  auto r = IsCorvelCapabilityEnabled(kl::testing::SimClient(*sim), kCapability, logs.Logger());
  ASSERT_FALSE(r);
  // The server's message gets a prefix, the forbidden kind survives the wrapping, and nothing is
  // logged, so reporting this failure is left to the caller.
  EXPECT_EQ(r.error().Message(), "failed to get corvel-capabilities CR: no reading");
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace kl::manager
