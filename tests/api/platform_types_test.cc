/*
 * Checks that the typed views of Kubernetes-style objects read what they need from a JSON tree and
 * give the rest back unchanged. A test builds a tree, passes it through FromJson, reads or sets a
 * typed property, and compares ToJson with an expected tree made by editing the same input. The
 * trees come from RealisticVm or are written inline, and the tests share no state. Absent and
 * mistyped values are tried too: a capability must then read as off, while Check and FromJson must
 * give one verdict on a malformed virtual machine.
 */
#include "api/platform_types.h"

#include <gtest/gtest.h>

#include "api/names.h"

namespace kl::api {
namespace {

using nlohmann::json;

// Parses a fresh tree on each call, so a test may edit its result without touching another's. The
// spec has no advancedOptions, which the block tracking tests depend on, and it holds many other
// keys so that a dropped one shows up in a whole-tree comparison.
json RealisticVm() {
  return json::parse(R"({
    "apiVersion": "vm.oxel.lumora/v1alpha1",
    "kind": "VirtualMachine",
    "metadata": {"name": "guest-1-worker-abc", "namespace": "team-a",
                 "labels": {"infra.corvel.lumora/cluster-name": "guest-1"},
                 "resourceVersion": "812", "uid": "5d1c"},
    "spec": {
      "imageName": "ubuntu-2204", "className": "small", "powerState": "PoweredOn",
      "storageClass": "fast", "networkInterfaces": [{"networkName": "primary", "networkType": "overlay"}],
      "volumes": [{"name": "data", "persistentVolumeClaim": {"claimName": "pvc-1"}}],
      "readinessProbe": {"tcpSocket": {"port": 6443}},
      "vmMetadata": {"configMapName": "cm", "transport": "CloudInit"}
    },
    "status": {"powerState": "PoweredOn", "vmIp": "10.0.0.4", "conditions": [{"type": "Ready", "status": "True"}]}
  })");
}

TEST(VirtualMachineTest, TurningTrackingOnAddsOnlyThatKey) {
  auto vm = VirtualMachine::FromJson(RealisticVm());
  ASSERT_TRUE(vm.has_value());
  EXPECT_FALSE(vm->ChangeBlockTrackingEnabled());
  EXPECT_EQ(vm->ToJson(), RealisticVm());  // lossless without a change

  vm->SetChangeBlockTracking(true);
  json want = RealisticVm();
  // The setter has to create advancedOptions here, with exactly one key in it. A neighbour such as
  // defaultVolumeProvisioningOptions written out as null or empty would break the equality.
  want["spec"]["advancedOptions"] = {{"changeBlockTracking", true}};
  EXPECT_EQ(vm->ToJson(), want);
}

TEST(VirtualMachineTest, FalseIsKeptAndCarriedFieldsSurvive) {
  json j = RealisticVm();
  // An explicit false reads the same as a missing key through ChangeBlockTrackingEnabled, but
  // ToJson must still write it. The other two keys have to come through both with and without a
  // change to the flag.
  j["spec"]["advancedOptions"] = {{"changeBlockTracking", false},
                                  {"defaultVolumeProvisioningOptions", {{"thinProvisioned", true}}},
                                  {"futureOption", 7}};
  auto vm = VirtualMachine::FromJson(j);
  ASSERT_TRUE(vm.has_value());
  EXPECT_FALSE(vm->ChangeBlockTrackingEnabled());
  EXPECT_EQ(vm->ToJson(), j);
  vm->SetChangeBlockTracking(true);
  json want = j;
  want["spec"]["advancedOptions"]["changeBlockTracking"] = true;
  EXPECT_EQ(vm->ToJson(), want);
}

TEST(VirtualMachineTest, DeletionTimestampZeroIsNotBeingDeleted) {
  json j = RealisticVm();
  // This is the text of Go's zero time, so the presence of the key alone must not count as a
  // deletion. The real date further down gives the opposite answer.
  j["metadata"]["deletionTimestamp"] = "0001-01-01T00:00:00Z";
  EXPECT_FALSE(VirtualMachine::FromJson(j)->IsBeingDeleted());
  j["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(VirtualMachine::FromJson(j)->IsBeingDeleted());
}

// Check is FromJson without the copy: same verdict, same message.
TEST(VirtualMachineTest, CheckAgreesWithFromJson) {
  // One acceptable machine, two roots that are not objects, then advancedOptions damaged at the
  // object itself and inside it. The last row pairs a null flag with a number for its neighbour,
  // so both functions must also treat that mixture alike.
  const json machines[] = {
      RealisticVm(),
      json::array(),
      json("vm"),
      {{"spec", {{"advancedOptions", nullptr}}}},
      {{"spec", {{"advancedOptions", "on"}}}},
      {{"spec", {{"advancedOptions", {{"changeBlockTracking", "true"}}}}}},
      {{"spec", {{"advancedOptions", {{"changeBlockTracking", nullptr}, {"defaultVolumeProvisioningOptions", 3}}}}}},
  };
  for (const auto& m : machines) {
    auto typed = VirtualMachine::FromJson(m);
    auto checked = VirtualMachine::Check(m);
    ASSERT_EQ(checked.has_value(), typed.has_value()) << m.dump();
    // The assertion before this has shown that both sides succeeded or both failed, so both errors
    // exist whenever typed holds none of its value.
    if (!typed) {
      EXPECT_EQ(checked.error().Message(), typed.error().Message()) << m.dump();
    }
  }
  // Agreement alone would also hold if both functions accepted everything or refused everything,
  // so one refusal and one acceptance are fixed here.
  EXPECT_FALSE(VirtualMachine::Check(json::array()).has_value());
  EXPECT_TRUE(VirtualMachine::Check(RealisticVm()).has_value());
}

TEST(ClusterTest, LumoraClusterRefNeedsNameAndNamespace) {
  struct Case {
    json spec;
    bool has_ref;
  };
  // A reference counts only when name and namespace are both present, and an empty name is as good
  // as none. The kind plays no part: OtherCluster in the last row still yields a reference.
  const Case cases[] = {
      {json::object(), false},
      {{{"infrastructureRef", {{"name", "c1"}}}}, false},
      {{{"infrastructureRef", {{"namespace", "ns"}}}}, false},
      {{{"infrastructureRef", {{"name", ""}, {"namespace", "ns"}}}}, false},
      {{{"infrastructureRef", {{"kind", "OtherCluster"}, {"name", "c1"}, {"namespace", "ns"}}}}, true},
  };
  for (const auto& c : cases) {
    // The cluster's own metadata carries the same c1 and ns as the references. If a missing part
    // were filled in from there, the rows that expect no reference would fail.
    auto cl = Cluster::FromJson({{"metadata", {{"name", "c1"}, {"namespace", "ns"}}}, {"spec", c.spec}});
    ASSERT_TRUE(cl.has_value());
    EXPECT_EQ(cl->LumoraClusterRef().has_value(), c.has_ref) << c.spec.dump();
  }
}

TEST(CapabilitiesTest, MissingMapOrKeyIsNotActivated) {
  auto none = Capabilities::FromJson({{"metadata", {{"name", "corvel-capabilities"}}}, {"status", json::object()}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->IsActivated(WebhookAuthCapability));
  // The key is spelled out instead of taken from WebhookAuthCapability, so this also ties the
  // constant to the text used in the object.
  auto on = Capabilities::FromJson(
      {{"status", {{"corvel", {{"supports_apiserver_to_webhook_authentication", {{"activated", true}}}}}}}});
  EXPECT_TRUE(on->IsActivated(WebhookAuthCapability));
  EXPECT_FALSE(on->IsActivated("other"));
}

// Only a JSON true activates a capability: any other value, or an entry that is not an object,
// counts as absent and never aborts the read.
TEST(CapabilitiesTest, AValueOfTheWrongTypeIsNotActivated) {
  struct Case {
    json entry;
    bool activated;
  };
  // The string "true" and the number 1 are rows because a lenient conversion would let them
  // through. The last three entries are not objects, so looking up a key inside them must be
  // avoided or tolerated.
  const Case cases[] = {
      {{{"activated", true}}, true},
      {{{"activated", false}}, false},
      {{{"activated", nullptr}}, false},
      {{{"activated", "true"}}, false},
      {{{"activated", 1}}, false},
      {{{"activated", json::object()}}, false},
      {{{"activated", json::array({true})}}, false},
      {json::object(), false},
      {nullptr, false},
      {"activated", false},
      {true, false},
  };
  for (const auto& c : cases) {
    auto caps = Capabilities::FromJson({{"status", {{"corvel", {{std::string(WebhookAuthCapability), c.entry}}}}}});
    ASSERT_TRUE(caps.has_value()) << c.entry.dump();
    EXPECT_EQ(caps->IsActivated(WebhookAuthCapability), c.activated) << c.entry.dump();
  }
  // The same damage moved up the path: first status itself is null or a string, then the corvel
  // map is null or a number. Reading still succeeds with the capability off.
  for (const json& status : {json(nullptr), json("x"), json{{"corvel", nullptr}}, json{{"corvel", 5}}}) {
    auto caps = Capabilities::FromJson({{"status", status}});
    ASSERT_TRUE(caps.has_value()) << status.dump();
    EXPECT_FALSE(caps->IsActivated(WebhookAuthCapability)) << status.dump();
  }
}

TEST(ProviderServiceAccountTest, WritesAllFourSpecKeysAndKeepsOthers) {
  ProviderServiceAccount psa;
  psa.raw = {{"apiVersion", "infra.corvel.lumora/v1beta1"},
             {"kind", "ProviderServiceAccount"},
             {"metadata", {{"name", "guest-1-pvbackupdriver"}, {"namespace", "team-a"}}},
             {"spec", {{"ref", {{"kind", "LumoraCluster"}, {"apiVersion", "x"}}}}}};
  // The raw ref has only kind and apiVersion. ToJson must merge this name and namespace into it
  // rather than replace the object, which would lose those two keys.
  psa.Spec.Ref = {"guest-1", "team-a"};
  json out = psa.ToJson();
  EXPECT_EQ(out["spec"]["ref"], json({{"kind", "LumoraCluster"}, {"apiVersion", "x"}, {"name", "guest-1"},
                                      {"namespace", "team-a"}}));
  // Spec fields that were never set are written all the same, the list as [] and not null, the
  // strings as "".
  EXPECT_EQ(out["spec"]["rules"], json::array());
  EXPECT_EQ(out["spec"]["targetNamespace"], "");
  EXPECT_EQ(out["spec"]["targetSecretName"], "");
  auto back = ProviderServiceAccount::FromJson(out);
  ASSERT_TRUE(back.has_value());
  // Reading the output and writing it again must change nothing, so the filled-in defaults are
  // stable after one pass.
  EXPECT_EQ(back->ToJson(), out);
}

}  // namespace
}  // namespace kl::api
