/*
 * Pins the JSON form of KessaroService and its list, the independence of deep copies, and the
 * kinds registered in the three schemes. Several tests start from Sample(), encode it with ToJson,
 * and compare the result with a literal or with what comes back after decoding. The comparisons
 * mostly cover whole objects, so a key that is added, renamed or lost makes them fail.
 */
#include "api/kessaroservice_types.h"

#include <gtest/gtest.h>

#include "api/manager_scheme.h"
#include "api/names.h"

namespace kl::api {
namespace {

using nlohmann::json;

// Leaves the change-tracking flag and the whole status unset, so that tests can see how empty
// values are omitted. The literal in EncodesExactKeysAndOmitsEmptyValues mirrors the spec set
// here, and the two must be changed together.
KessaroService Sample() {
  KessaroService s;
  s.SetTypeMeta();
  s.SetName("default");
  s.SetNamespace("svc-ns");
  s.SetFinalizers({std::string(ServiceFinalizer)});
  s.Metadata["annotations"] = {{"a", "1"}};
  s.Spec.Plugins = std::vector<std::string>{"repo/aws:v1", "repo/kessaro-plugin-for-lumora:v1.1.0"};
  s.Spec.Version = "v1.15.2_zentavo.1";
  s.Spec.Image = "repo/kessaro:v1.15.2_zentavo.1";
  s.Spec.ObjectStoreProvider = "aws";
  s.Spec.Bucket = "b";
  s.Spec.Namespace = "op-ns";
  s.Spec.UseVolumeSnapshots = true;
  s.Spec.UpgradeOption = "Manual";
  return s;
}

TEST(KessaroServiceTest, EncodesExactKeysAndOmitsEmptyValues) {
  json j = ToJson(Sample());
  EXPECT_EQ(j["apiVersion"], "operator.kessaro.lumora/v1alpha1");
  EXPECT_EQ(j["kind"], "KessaroService");
  // The keys are all lower case, unlike the member names. Equality on the whole spec also proves
  // that the unset flag adds no key.
  const json want_spec = {
      {"plugins", {"repo/aws:v1", "repo/kessaro-plugin-for-lumora:v1.1.0"}},
      {"version", "v1.15.2_zentavo.1"},
      {"image", "repo/kessaro:v1.15.2_zentavo.1"},
      {"objectstoreprovider", "aws"},
      {"bucket", "b"},
      {"namespace", "op-ns"},
      {"usevolumesnapshots", true},
      {"upgradeoption", "Manual"},
  };
  EXPECT_EQ(j["spec"], want_spec);
  EXPECT_FALSE(j.contains("status"));  // an empty status is left out
}

TEST(KessaroServiceTest, PluginsAreAlwaysWritten) {
  KessaroService s;
  EXPECT_TRUE(ToJson(s)["spec"]["plugins"].is_null());
  // An empty vector is a value of its own: it encodes as [] and stays distinct from an unset list.
  s.Spec.Plugins = std::vector<std::string>{};
  EXPECT_EQ(ToJson(s)["spec"]["plugins"], json::array());
}

TEST(KessaroServiceTest, FalseRemovesTheKey) {
  KessaroService s = Sample();
  s.Spec.GuestCBTEnabled = true;
  s.Status.GuestCBTEnabled = true;
  s.Status.InstallPhase = "Completed";
  // Encoding with the flag on first shows that the key is written at all, so its absence below is
  // due to the value false.
  json on = ToJson(s);
  EXPECT_EQ(on["spec"]["guestcbtenabled"], true);
  EXPECT_EQ(on["status"]["guestcbtenabled"], true);
  s.Spec.GuestCBTEnabled = false;
  json off = ToJson(s);
  EXPECT_FALSE(off["spec"].contains("guestcbtenabled"));
}

TEST(KessaroServiceTest, ObjectWithoutStatusReadsAsNew) {
  // There is no status key, and plugins is an explicit null. The first must give default values
  // without an error, the second an unset list rather than an empty one.
  json j = {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
            {"kind", "KessaroService"},
            {"metadata", {{"name", "default"}, {"namespace", "x"}}},
            {"spec", {{"plugins", nullptr}}}};
  auto s = KessaroServiceFromJson(j);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Status.InstallPhase, "");
  EXPECT_FALSE(s->Status.Enabled);
  EXPECT_FALSE(s->Status.GuestCBTEnabled);
  EXPECT_FALSE(s->Spec.Plugins.has_value());
  EXPECT_EQ(s->Name(), "default");
}

TEST(KessaroServiceTest, RoundTripKeepsUnknownFieldsAtEveryLevel) {
  // The encoded sample gets an extra field in metadata, spec, status, a condition and the top
  // level, so a decoder that drops what it does not know at one of them breaks the final
  // comparison.
  json j = ToJson(Sample());
  j["metadata"]["uid"] = "1234";
  j["metadata"]["managedFields"] = json::array({{{"manager", "kubectl"}}});
  j["spec"]["futureField"] = {{"nested", 1}};
  // Assigned whole because the sample encodes without a status. The empty message must survive as
  // well: leaving it out on encoding would make the objects differ.
  j["status"] = {{"installphase", "InProgress"},
                 {"futureStatus", 1},
                 {"conditions", json::array({{{"type", "Ready"},
                                              {"status", "False"},
                                              {"lastTransitionTime", "2026-01-02T03:04:05Z"},
                                              {"reason", "InProgress"},
                                              {"message", ""},
                                              {"futureConditionField", {{"a", 1}}}}})}};
  j["extraTop"] = "kept";
  auto s = KessaroServiceFromJson(j);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(ToJson(*s), j);
}

TEST(KessaroServiceTest, WrongTypesAreDecodeErrors) {
  json j = {{"spec", {{"plugins", 5}}}};
  auto s = KessaroServiceFromJson(j);
  ASSERT_FALSE(s.has_value());
  // The text is compared word for word and follows the style of Go's encoding/json, naming the
  // type, the field and the expected Go type.
  EXPECT_EQ(s.error().Message(),
            "json: cannot unmarshal number into Go struct field KessaroServiceSpec.plugins of type []string");
  EXPECT_FALSE(KessaroServiceFromJson(json{{"status", {{"enabled", "yes"}}}}).has_value());
  // Valid JSON whose root is not an object is refused too.
  EXPECT_FALSE(KessaroServiceFromJson(json::array()).has_value());
}

TEST(KessaroServiceTest, CopySharesNothing) {
  KessaroService src = Sample();
  KessaroService copy = src.DeepCopy();
  // Changes a vector, a nested JSON value and the finalizers in the copy; the source is then
  // checked for each, since sharing any one of them would show there.
  copy.Spec.Plugins->push_back("extra");
  copy.Metadata["annotations"]["a"] = "2";
  copy.SetFinalizers({});
  EXPECT_EQ(src.Spec.Plugins->size(), 2U);
  EXPECT_EQ(src.Metadata["annotations"]["a"], "1");
  EXPECT_EQ(src.Finalizers(), std::vector<std::string>{std::string(ServiceFinalizer)});

  // An unset plugin list must stay unset in the copy and not turn into an empty one.
  KessaroService absent;
  KessaroService absent_copy;
  absent.DeepCopyInto(absent_copy);
  EXPECT_FALSE(absent_copy.Spec.Plugins.has_value());
}

TEST(KessaroServiceTest, ListEncodesItemsAlways) {
  KessaroServiceList list;
  list.ApiVersion = KessaroServiceApiVersion();
  list.Kind = "KessaroServiceList";
  // A list without items writes [] and not null, unlike the unset plugins of a single service.
  EXPECT_EQ(ToJson(list)["items"], json::array());
  list.Items.push_back(Sample());
  auto back = KessaroServiceListFromJson(ToJson(list));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Items.size(), 1U);
  // Compared through their encoding, so the item must come back with every key it was written
  // with.
  EXPECT_EQ(ToJson(back->Items[0]), ToJson(Sample()));
}

TEST(SchemeTest, ManagerSchemeKnowsEveryKindTheOperatorUses) {
  const auto& s = ManagerScheme();
  struct Case {
    const char* api_version;
    const char* kind;
    const char* resource;
    bool namespaced;
  };
  // The last column tells namespaced kinds from cluster-wide ones; here Namespace,
  // CustomResourceDefinition and Capabilities are cluster-wide.
  const Case cases[] = {
      {"operator.kessaro.lumora/v1alpha1", "KessaroService", "kessaroservices", true},
      {"v1", "Namespace", "namespaces", false},
      {"v1", "Secret", "secrets", true},
      {"apps/v1", "Deployment", "deployments", true},
      {"apiextensions.k8s.io/v1", "CustomResourceDefinition", "customresourcedefinitions", false},
      {"vm.oxel.lumora/v1alpha1", "VirtualMachine", "virtualmachines", true},
      {"cluster.x-k8s.io/v1beta1", "Cluster", "clusters", true},
      {"infra.corvel.lumora/v1beta1", "ProviderServiceAccount", "providerserviceaccounts", true},
      {"capabilities.corvel.lumora/v1alpha1", "Capabilities", "capabilities", false},
      {"coordination.k8s.io/v1", "Lease", "leases", true},
  };
  for (const auto& c : cases) {
    const auto* info = s.ForKind(c.api_version, c.kind);
    // Must be an ASSERT: the lines below dereference the pointer, which is null for an unknown
    // kind.
    ASSERT_NE(info, nullptr) << c.kind;
    EXPECT_EQ(info->resource, c.resource);
    EXPECT_EQ(info->namespaced, c.namespaced) << c.kind;
  }
  // CustomResourceDefinition sets the schemes apart: the manager and install command schemes know
  // it, the plain command scheme must not.
  EXPECT_EQ(CommandScheme().ForKind("apiextensions.k8s.io/v1", "CustomResourceDefinition"), nullptr);
  EXPECT_NE(InstallCommandScheme().ForKind("apiextensions.k8s.io/v1", "CustomResourceDefinition"), nullptr);
}

}  // namespace
}  // namespace kl::api
