// The in-memory switch of one machine's change-tracking flag.
#include <gtest/gtest.h>

#include "lookup/guest_cbt.h"

namespace kl::lookup {
namespace {

using nlohmann::json;

// One row of the table: the spec to start from, the value requested, the expected return value and
// the spec that should result. changed is kept apart from expected_spec because the return value
// must report whether an edit happened.
struct FlagCase {
  const char* name;
  json spec;  // null: no spec at all
  bool flag;
  bool changed;
  json expected_spec;  // null: no spec afterwards
};

// Builds both the input and the expected machine, so comparing two results covers apiVersion, kind
// and metadata as well. A null spec leaves the key out instead of storing null, a difference that
// matters to the patch test below.
json Machine(const json& spec) {
  json vm = {{"apiVersion", "vm.oxel.lumora/v1alpha1"},
             {"kind", "VirtualMachine"},
             {"metadata", {{"name", "vm"}, {"namespace", "ns"}}}};
  if (!spec.is_null()) vm["spec"] = spec;
  return vm;
}

class UpdateOxelCbtFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(UpdateOxelCbtFlagTest, ChangesOnlyTheFlag) {
  const auto& c = GetParam();
  json vm = Machine(c.spec);
  // The function edits vm in place and returns whether it did; the next line then compares the
  // whole machine.
  EXPECT_EQ(UpdateOxelCbtFlag(vm, c.flag), c.changed);
  EXPECT_EQ(vm, Machine(c.expected_spec));
}

// A neighbouring option, used to show that switching the flag leaves other keys alone.
const json kProvisioning = {{"thinProvisioned", true}};

// The rows show an asymmetry. Turning on creates whatever level is missing, up to the spec itself.
// Turning off creates nothing: an absent or null flag already counts as off and stays as it is,
// and only true is rewritten to false. The row names become test names, so they must be unique and
// contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateOxelCbtFlagTest,
    ::testing::Values(
        FlagCase{"OnWithoutAdvancedOptionsCreatesThem", {{"className", "small"}}, true, true,
                 {{"className", "small"}, {"advancedOptions", {{"changeBlockTracking", true}}}}},
        FlagCase{"OnWithoutSpec", nullptr, true, true, {{"advancedOptions", {{"changeBlockTracking", true}}}}},
        FlagCase{"OnWithNullAdvancedOptions", {{"advancedOptions", nullptr}}, true, true,
                 {{"advancedOptions", {{"changeBlockTracking", true}}}}},
        FlagCase{"OnWithFlagAbsentKeepsOtherOptions",
                 {{"advancedOptions", {{"defaultVolumeProvisioningOptions", kProvisioning}}}}, true, true,
                 {{"advancedOptions",
                   {{"defaultVolumeProvisioningOptions", kProvisioning}, {"changeBlockTracking", true}}}}},
        FlagCase{"OnWithFlagFalse", {{"advancedOptions", {{"changeBlockTracking", false}}}}, true, true,
                 {{"advancedOptions", {{"changeBlockTracking", true}}}}},
        FlagCase{"OnWithFlagAlreadyTrue", {{"advancedOptions", {{"changeBlockTracking", true}}}}, true, false,
                 {{"advancedOptions", {{"changeBlockTracking", true}}}}},
        FlagCase{"OffWithoutAdvancedOptionsCreatesNothing", {{"className", "small"}}, false, false,
                 {{"className", "small"}}},
        FlagCase{"OffWithoutSpec", nullptr, false, false, nullptr},
        FlagCase{"OffWithFlagAbsent", {{"advancedOptions", {{"defaultVolumeProvisioningOptions", kProvisioning}}}},
                 false, false, {{"advancedOptions", {{"defaultVolumeProvisioningOptions", kProvisioning}}}}},
        FlagCase{"OffWithFlagNull", {{"advancedOptions", {{"changeBlockTracking", nullptr}}}}, false, false,
                 {{"advancedOptions", {{"changeBlockTracking", nullptr}}}}},
        FlagCase{"OffWithFlagFalse", {{"advancedOptions", {{"changeBlockTracking", false}}}}, false, false,
                 {{"advancedOptions", {{"changeBlockTracking", false}}}}},
        FlagCase{"OffWithFlagTrueKeepsTheKey", {{"advancedOptions", {{"changeBlockTracking", true}}}}, false, true,
                 {{"advancedOptions", {{"changeBlockTracking", false}}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Uses the general diff as the reference: turn the flag on in a copy, diff the copy against the
// original, and require the direct patch to match. The specs include malformed ones, such as text
// or an array, where both routes still have to agree.
TEST(EnableOxelCbtPatchTest, IsTheDiffOfTheMachineTurnedOn) {
  const json specs[] = {
      nullptr,
      {{"className", "small"}},
      {{"advancedOptions", nullptr}},
      {{"advancedOptions", "text"}},
      {{"advancedOptions", json::object()}},
      {{"advancedOptions", {{"defaultVolumeProvisioningOptions", kProvisioning}}}},
      {{"advancedOptions", {{"changeBlockTracking", false}}}},
      {{"advancedOptions", {{"changeBlockTracking", true}}}},
      {{"advancedOptions", {{"changeBlockTracking", nullptr}}}},
      {{"advancedOptions", {{"changeBlockTracking", "true"}}}},
      {{"advancedOptions", {{"changeBlockTracking", 1}}}},
      "a spec that is text",
      json::array({1}),
  };
  for (const auto& spec : specs) {
    json vm = Machine(spec);
    // Works on a copy because the update edits in place, while the patch and the diff need the
    // machine as it was.
    json turned_on = vm;
    bool changed = UpdateOxelCbtFlag(turned_on, true);
    auto patch = EnableOxelCbtPatch(vm);
    // Compares serialized text, so the order of operations and the choice between add and replace
    // count too.
    EXPECT_EQ(kube::MarshalJsonPatch(patch), kube::MarshalJsonPatch(kube::CreateJsonPatch(vm, turned_on))) << spec;
    EXPECT_EQ(patch.empty(), !changed) << spec;
  }
  // A machine whose spec is JSON null (present, not absent) is given a whole new spec.
  json null_spec = Machine(nullptr);
  // Set by hand because Machine drops a null spec. Since the path exists, the patch is a replace
  // of /spec.
  null_spec["spec"] = nullptr;
  EXPECT_EQ(kube::MarshalJsonPatch(EnableOxelCbtPatch(null_spec)),
            R"([{"op":"replace","path":"/spec","value":{"advancedOptions":{"changeBlockTracking":true}}}])");
}

}  // namespace
}  // namespace kl::lookup
