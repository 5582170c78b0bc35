/*
 * Checks how SetStatusCondition merges one condition into a list and how conditions travel through
 * the JSON form of a KessaroService. The merge rules are table-driven: each SetCase gives the list
 * before, the condition to set and the full list expected after. The current time is passed in as
 * a constant, so the results compare exactly. The remaining tests decode a whole object and look
 * at its status.
 */
#include "api/conditions.h"

#include <gtest/gtest.h>

#include "api/kessaroservice_types.h"

namespace kl::api {
namespace {

using nlohmann::json;

// An empty time leaves the choice to SetStatusCondition, while a filled one must be honoured for a
// new condition. The message follows the reason, so a case that changes the reason changes both:
// "Pending" gives "Pending message".
Condition Ready(const char* status, const char* reason, std::int64_t generation = 1, const char* ltt = "") {
  return Condition{.Type = "Ready",
                   .Status = status,
                   .ObservedGeneration = generation,
                   .LastTransitionTime = ltt,
                   .Reason = reason,
                   .Message = std::string(reason) + " message"};
}

// `want` is the whole list in order, so a moved or lost neighbour fails the case too; `changed` is
// the expected return value.
struct SetCase {
  std::string name;
  std::vector<Condition> before;
  Condition set;
  std::vector<Condition> want;
  bool changed;
};

// The two times must differ, or a kept transition time could not be told from a renewed one.
constexpr const char* kEarlier = "2026-01-02T03:04:05Z";
constexpr const char* kNow = "2026-12-15T13:00:00Z";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SetCase
// for failures to show the case name.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetStatusConditionTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetStatusConditionTest, MovesTheTransitionTimeOnlyWithTheStatus) {
  const SetCase& c = GetParam();
  // The parameter is const and the call edits the list in place, hence the copy.
  std::vector<Condition> conditions = c.before;
  EXPECT_EQ(SetStatusCondition(conditions, c.set, kNow), c.changed);
  EXPECT_EQ(ToJson(conditions), ToJson(c.want));
}

Condition Other() {
  return Condition{.Type = "Degraded", .Status = "False", .LastTransitionTime = kEarlier, .Reason = "Fine"};
}

// False to True yields kNow, whereas a new reason, or generation 1 to 3, returns true but keeps
// kEarlier. In NothingNewChangesNothing the incoming time is empty and the stored one is not, and
// that alone must not count as a change. The lambda turns names into test names, so they must be
// unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetStatusConditionTest,
    ::testing::Values(
        SetCase{"NewConditionTakesNow", {}, Ready("False", "Pending"), {Ready("False", "Pending", 1, kNow)}, true},
        SetCase{"NewConditionKeepsItsOwnTime",
                {},
                Ready("False", "Pending", 1, kEarlier),
                {Ready("False", "Pending", 1, kEarlier)},
                true},
        SetCase{"SameStatusOtherReasonKeepsTheTime",
                {Ready("False", "Pending", 1, kEarlier)},
                Ready("False", "InProgress"),
                {Ready("False", "InProgress", 1, kEarlier)},
                true},
        SetCase{"StatusChangeTakesNow",
                {Ready("False", "InProgress", 1, kEarlier)},
                Ready("True", "Completed"),
                {Ready("True", "Completed", 1, kNow)},
                true},
        SetCase{"NothingNewChangesNothing",
                {Ready("True", "Completed", 1, kEarlier)},
                Ready("True", "Completed"),
                {Ready("True", "Completed", 1, kEarlier)},
                false},
        SetCase{"NewGenerationKeepsTheTime",
                {Ready("True", "Completed", 1, kEarlier)},
                Ready("True", "Completed", 3),
                {Ready("True", "Completed", 3, kEarlier)},
                true},
        SetCase{"OtherTypesStayInPlace",
                {Other(), Ready("False", "Pending", 1, kEarlier)},
                Ready("True", "Completed"),
                {Other(), Ready("True", "Completed", 1, kNow)},
                true},
        SetCase{"AddedAfterOtherTypes",
                {Other()},
                Ready("False", "Failed"),
                {Other(), Ready("False", "Failed", 1, kNow)},
                true}),
    [](const ::testing::TestParamInfo<SetCase>& param_info) { return param_info.param.name; });

TEST(ConditionsTest, RoundTripKeepsUnknownFieldsAndOmitsGenerationZero) {
  // "future" and "severity" have no counterpart among the typed fields used here. The second
  // condition omits observedGeneration, which must read as 0 and be left out again on encoding.
  json status = json::parse(R"({
    "installphase": "Completed",
    "future": {"a": 1},
    "conditions": [
      {"type": "Ready", "status": "False", "observedGeneration": 2, "lastTransitionTime": "2026-01-02T03:04:05Z",
       "reason": "InProgress", "message": "m", "severity": "Info"},
      {"type": "Other", "status": "Unknown", "lastTransitionTime": "2026-01-02T03:04:05Z", "reason": "R", "message": ""}
    ]})");
  json object = {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                 {"kind", "KessaroService"},
                 {"metadata", {{"name", "default"}, {"generation", 4}}},
                 {"status", status}};
  auto svc = KessaroServiceFromJson(object);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_EQ(svc->Generation(), 4);
  ASSERT_EQ(svc->Status.Conditions.size(), 2U);
  EXPECT_EQ(svc->Status.Conditions[0].ObservedGeneration, 2);
  EXPECT_EQ(svc->Status.Conditions[1].ObservedGeneration, 0);
  // Comparing the whole status catches both a dropped unknown field and an added zero generation.
  EXPECT_EQ(ToJson(*svc)["status"], status);

  // Updating the condition keeps what it carried beyond the standard fields.
  EXPECT_TRUE(SetStatusCondition(svc->Status.Conditions, Ready("True", "Completed", 4), kNow));
  // Index 0 still holds the Ready condition because an update happens in place. The condition
  // passed in has no severity, so "Info" can only come from the earlier one.
  json ready = ToJson(*svc)["status"]["conditions"][0];
  EXPECT_EQ(ready["severity"], "Info");
  EXPECT_EQ(ready["status"], "True");
  EXPECT_EQ(ready["lastTransitionTime"], kNow);
  EXPECT_EQ(ready["observedGeneration"], 4);
}

TEST(ConditionsTest, NoConditionsWritesNoKey) {
  KessaroServiceStatus status;
  status.InstallPhase = "Completed";
  EXPECT_FALSE(ToJson(status).contains("conditions"));
  // An explicit null for the list is accepted and reads as no conditions, unlike the wrong types
  // tested below.
  json j = {{"metadata", json::object()}, {"status", {{"conditions", nullptr}}}};
  auto svc = KessaroServiceFromJson(j);
  ASSERT_TRUE(svc.has_value());
  EXPECT_TRUE(svc->Status.Conditions.empty());
}

TEST(ConditionsTest, WrongTypesAreDecodingErrors) {
  // In turn: an object where the list belongs, a string as an element, a generation given as text,
  // a fractional generation and a numeric type. Each must fail the decoding of the whole service
  // rather than be skipped or rounded.
  for (const char* bad :
       {R"({"conditions": {}})", R"({"conditions": ["x"]})",
        R"({"conditions": [{"type": "Ready", "observedGeneration": "1"}]})",
        R"({"conditions": [{"type": "Ready", "observedGeneration": 1.5}]})", R"({"conditions": [{"type": 1}]})"}) {
    json j = {{"metadata", json::object()}, {"status", json::parse(bad)}};
    auto svc = KessaroServiceFromJson(j);
    EXPECT_FALSE(svc.has_value()) << bad;
  }
}

}  // namespace
}  // namespace kl::api
