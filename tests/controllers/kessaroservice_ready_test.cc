// The Ready condition derived from the install phase: which status, reason and message each phase
// gives, and how the condition moves from one status write to the next.
#include "controllers/kessaroservice_ready.h"

#include <gtest/gtest.h>

namespace kl::controllers {
namespace {

using nlohmann::json;

constexpr const char* kEarlier = "2026-12-15T12:00:00Z";
constexpr const char* kNow = "2026-12-15T13:00:00Z";

api::KessaroService Service(const std::string& phase, bool enabled, const std::string& message = "",
                            std::int64_t generation = 2) {
  api::KessaroService s;
  s.SetTypeMeta();
  s.SetName("default");
  s.Metadata["generation"] = generation;
  s.Status.InstallPhase = phase;
  s.Status.Enabled = enabled;
  s.Status.InstallMessage = message;
  return s;
}

struct PhaseCase {
  std::string name;
  api::KessaroService service;
  json want;  // the Ready condition without its transition time; null: none
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class ReadyForPhaseTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ReadyForPhaseTest, MirrorsThePhase) {
  const PhaseCase& c = GetParam();
  auto ready = ReadyConditionFor(c.service);
  if (c.want.is_null()) {
    EXPECT_FALSE(ready.has_value()) << api::ToJson(*ready).dump();
    api::KessaroService s = c.service;
    EXPECT_FALSE(SetReadyCondition(s, kNow));
    EXPECT_TRUE(s.Status.Conditions.empty());
    return;
  }
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(api::ToJson(*ready), c.want);
}

const char* kRefused = "Failed to install Kessaro since there is existing Kessaro instance in the cluster. Error: x";
const char* kNoToken = "Failed to inititialize Kessaro Service token secret called 'kessaro-token' in op namespace.";

json Want(const char* status, const char* reason, const std::string& message, std::int64_t generation = 2) {
  return {{"type", "Ready"},
          {"status", status},
          {"observedGeneration", generation},
          {"reason", reason},
          {"message", message}};
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ReadyForPhaseTest,
    ::testing::Values(PhaseCase{"NotInitialized", Service("", false), nullptr},
                      PhaseCase{
                          "Installed", Service("", true),
                          Want("False", "Pending", "The backup engine is installed; the plugin hook-up is pending")},
                      PhaseCase{"InProgress", Service("InProgress", true),
                                Want("False", "InProgress",
                                     "The plugin is hooked up with the operator; the token secret is pending")},
                      PhaseCase{"Completed", Service("Completed", true),
                                Want("True", "Completed", "The backup engine and its plugin are installed")},
                      PhaseCase{"Failed", Service("Failed", true, kRefused), Want("False", "Failed", kRefused)},
                      PhaseCase{"PartiallyFailed", Service("PartiallyFailed", true, kNoToken),
                                Want("False", "PartiallyFailed", kNoToken)},
                      PhaseCase{"PhaseNeverWritten", Service("Paused", true),
                                Want("Unknown", "UnknownPhase", "The install phase \"Paused\" is not known")},
                      PhaseCase{"NoGeneration",
                                Service("Completed", true, "", 0),
                                {{"type", "Ready"},
                                 {"status", "True"},
                                 {"reason", "Completed"},
                                 {"message", "The backup engine and its plugin are installed"}}}),
    [](const ::testing::TestParamInfo<PhaseCase>& param_info) { return param_info.param.name; });

// The passes of one installation, each a status write: the transition time moves only when the
// status does, observedGeneration follows the object, and other conditions stay as read.
TEST(ReadyConditionTest, FollowsTheStatusWritesOfAnInstallation) {
  api::KessaroService s = Service("", true, "", 1);
  s.Status.Conditions.push_back({.Type = "Degraded",
                                 .Status = "False",
                                 .LastTransitionTime = kEarlier,
                                 .Reason = "Fine",
                                 .unknown = {{"severity", "Info"}}});
  struct Step {
    std::string phase;
    std::int64_t generation;
    const char* now;
    bool changed;
    const char* status;
    const char* transition;
  };
  const std::vector<Step> steps = {
      {"", 1, kEarlier, true, "False", kEarlier},        // installed: added
      {"InProgress", 1, kNow, true, "False", kEarlier},  // same status: the time stays
      {"Completed", 1, "2026-12-15T13:00:01Z", true, "True", "2026-12-15T13:00:01Z"},
      {"Completed", 1, "2026-12-15T13:05:00Z", false, "True", "2026-12-15T13:00:01Z"},  // a later pass: no change
      {"Completed", 2, "2026-12-15T13:06:00Z", true, "True", "2026-12-15T13:00:01Z"},   // spec changed
  };
  for (const auto& step : steps) {
    s.Status.InstallPhase = step.phase;
    s.Metadata["generation"] = step.generation;
    EXPECT_EQ(SetReadyCondition(s, step.now), step.changed) << step.phase << " " << step.now;
    ASSERT_EQ(s.Status.Conditions.size(), 2U);
    const api::Condition* ready = api::FindStatusCondition(s.Status.Conditions, "Ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->Status, step.status) << step.now;
    EXPECT_EQ(ready->LastTransitionTime, step.transition) << step.now;
    EXPECT_EQ(ready->ObservedGeneration, step.generation);
  }
  EXPECT_EQ(api::ToJson(s.Status.Conditions[0]), (json{{"type", "Degraded"},
                                                       {"status", "False"},
                                                       {"lastTransitionTime", kEarlier},
                                                       {"reason", "Fine"},
                                                       {"message", ""},
                                                       {"severity", "Info"}}));
}

}  // namespace
}  // namespace kl::controllers
