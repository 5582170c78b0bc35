// Namespace, configuration and KessaroService lookups against the API server simulator.
#include "lookup/service_lookup.h"

#include <gtest/gtest.h>

#include "testing/sim_cluster.h"

namespace kl::lookup {
namespace {

using kl::testing::kOperatorNs;
using kl::testing::kServiceNs;
using kl::testing::MustCreate;
using kl::testing::Namespace;
using kl::testing::PluginConfigMap;

// Fixture that gives each test a fresh simulator and a client for it. Tests arrange state through
// sim_, call the lookup with client(), and often check the result against the store, which the
// client's permissions do not affect.
class ServiceLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = kl::testing::StartSim();
    client_.emplace(kl::testing::SimClient(*sim_));
  }
  // Dereferences the optional, which is filled in SetUp; gtest runs that before the test body.
  const kube::Client& client() { return *client_; }

  std::unique_ptr<kubesim::TestServer> sim_;
  // Optional because the client can be made only once the server runs. Being declared after sim_,
  // it is destroyed before the server.
  std::optional<kube::Client> client_;
};

// Namespaces are added in stages so that each reason for not matching is seen alone before a match
// exists. The name prefixes a to d make creation order and alphabetical order agree, so c-first
// comes first by either.
TEST_F(ServiceLookupTest, OperatorNamespaceIsTheFirstActiveOneWithTheServiceId) {
  const std::map<std::string, std::string> ours = {{"zentavo-system-service-id", "kessaro-lumora"}};
  auto none = GetKessaroCorvelServiceNamespace(client());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Namespace of Kessaro App Operator not found");

  // A Terminating namespace with the annotation: kept Terminating by content that has a finalizer.
  MustCreate(*sim_, Namespace("a-terminating", ours));
  MustCreate(*sim_, {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "hold"}, {"namespace", "a-terminating"}, {"finalizers", {"test/hold"}}}}});
  // Without the finalizer on the ConfigMap the namespace could disappear on deletion, and the case
  // would then test a missing namespace instead of a Terminating one. The next line confirms the
  // phase before the lookup relies on it.
  ASSERT_TRUE(sim_->store().Delete("v1", "Namespace", "", "a-terminating"));
  ASSERT_EQ((*sim_->store().Get("v1", "Namespace", "", "a-terminating"))["status"]["phase"], "Terminating");
  MustCreate(*sim_, Namespace("b-other-service", {{"zentavo-system-service-id", "something-else"}}));
  EXPECT_FALSE(GetKessaroCorvelServiceNamespace(client())) << "neither a Terminating nor a foreign namespace counts";

  MustCreate(*sim_, Namespace("c-first", ours));
  MustCreate(*sim_, Namespace("d-second", ours));
  auto found = GetKessaroCorvelServiceNamespace(client());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)["metadata"]["name"], "c-first");
  // Items in a list from an API server often lack their own kind, so the test checks that the
  // returned namespace has one.
  EXPECT_EQ((*found)["kind"], "Namespace");
}

// A status or phase of the wrong type (null included) is no phase: such a namespace is not
// Active, and the lookup goes on to the next one.
TEST_F(ServiceLookupTest, AStatusOrPhaseOfTheWrongTypeIsNotActive) {
  const std::map<std::string, std::string> ours = {{"zentavo-system-service-id", "kessaro-lumora"}};
  // Five malformed shapes: a null status, a status that is a string, and objects whose phase is
  // null, a number or an array. The string and the array both contain the word Active, so a lookup
  // that merely searched for the text would be caught.
  const nlohmann::json odd[] = {nullptr, "Active", {{"phase", nullptr}}, {{"phase", 5}}, {{"phase", {"Active"}}}};
  int i = 0;
  for (const auto& status : odd) {
    std::string name = "a-odd-" + std::to_string(i++);
    auto ns = MustCreate(*sim_, Namespace(name, ours));
    // The bad status is written in a second step, on the object that MustCreate returned. A
    // namespace created without this edit counts as Active, as b-active shows further down.
    ns["status"] = status;
    ASSERT_TRUE(sim_->store().UpdateStatus(ns).has_value()) << status.dump();
  }
  auto none = GetKessaroCorvelServiceNamespace(client());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Namespace of Kessaro App Operator not found");

  MustCreate(*sim_, Namespace("b-active", ours));
  auto found = GetKessaroCorvelServiceNamespace(client());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)["metadata"]["name"], "b-active");
}

TEST_F(ServiceLookupTest, PluginConfigReaders) {
  const std::string missing_ns =
      "The KessaroService configuration namespace was not specified when creating/updating the Kessaro Lumora "
      "Operator Corvel Service";
  const std::string missing_aws =
      "The AWS kessaro plugin image was not specified when creating/updating the Kessaro Lumora Operator Corvel "
      "Service";
  const std::string missing_lumora =
      "The Lumora kessaro plugin image was not specified when creating/updating the Kessaro Lumora Operator Corvel "
      "Service";
  // One row drives four readers. data becomes the ConfigMap's content. want_plugins is what the
  // partial reader returns even when want_plugins_error is set, so images and an error can be
  // expected together.
  struct Case {
    std::string ns;
    std::map<std::string, std::string> data;
    std::string want_service_ns;  // or the error
    std::string want_image;
    std::vector<std::string> want_plugins;
    std::string want_plugins_error;
  };
  // The plugin images are read in a fixed order, AWS first, and reading stops at the first missing
  // key. With only aws_plugin set, the result is r/aws:v1 plus the Lumora error. With only
  // lumora_plugin set, the list is empty and the error is the AWS one, although the Lumora image
  // is there.
  const Case cases[] = {
      {"full",
       {{"config_namespace", "svc"}, {"kessaro_image", "r/kessaro:v1"}, {"aws_plugin", "r/aws:v1"},
        {"lumora_plugin", "r/lumora:1.1.0"}},
       "svc", "r/kessaro:v1", {"r/aws:v1", "r/lumora:1.1.0"}, ""},
      {"empty-values", {{"config_namespace", ""}, {"aws_plugin", ""}, {"lumora_plugin", ""}}, "", "", {"", ""}, ""},
      {"aws-only", {{"aws_plugin", "r/aws:v1"}}, missing_ns, "", {"r/aws:v1"}, missing_lumora},
      {"lumora-only", {{"lumora_plugin", "r/lumora:1.1.0"}}, missing_ns, "", {}, missing_aws},
  };
  // Each case has its own namespace, so the ConfigMaps do not collide and the server can be
  // shared. SCOPED_TRACE adds the case name to a failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    MustCreate(*sim_, Namespace(c.ns));
    MustCreate(*sim_, PluginConfigMap(c.ns, c.data));

    auto service_ns = GetKessaroServiceNamespace(client(), c.ns);
    // Folds value and error message into one string, so a single expected field covers both
    // outcomes.
    EXPECT_EQ(service_ns ? *service_ns : service_ns.error().Message(), c.want_service_ns);
    auto image = GetKessaroImage(client(), c.ns);
    // Succeeds for the rows without a kessaro_image key too: unlike the namespace and the plugins,
    // a missing image is not an error.
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, c.want_image);

    auto partial = GetKessaroPluginImagesWithPartial(client(), c.ns);
    EXPECT_EQ(partial.images, c.want_plugins);
    EXPECT_EQ(partial.error ? partial.error->Message() : "", c.want_plugins_error);
    // The plain reader fails in exactly the cases where the partial one reports an error; callers
    // that can use an incomplete list need the partial form.
    auto plugins = GetKessaroPluginImages(client(), c.ns);
    EXPECT_EQ(plugins.has_value(), c.want_plugins_error.empty());
  }
}

TEST_F(ServiceLookupTest, PluginConfigReadFailures) {
  // No ConfigMap: the API error comes back unchanged.
  auto missing = GetKessaroServiceNamespace(client(), "default");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "configmaps \"kessaro-lumora-plugin-config\" not found");

  // The ConfigMap is created before access is denied, so the failures below come from permissions
  // and not from absence.
  MustCreate(*sim_, PluginConfigMap("default", kl::testing::DefaultPluginConfig()));
  sim_->Deny({.verb = "get", .resource = "configmaps"});
  const std::string prefix = "The operation is forbidden due to insufficient permission: ";
  auto a = GetKessaroServiceNamespace(client(), "default");
  auto b = GetKessaroImage(client(), "default");
  auto c = GetKessaroPluginImages(client(), "default");
  // The three readers share one way of reporting a refusal: a fixed prefix is put before the
  // server's text, and the error still counts as forbidden, so callers can test the kind without
  // parsing the message.
  for (const Error& e : {a.error(), b.error(), c.error()}) {
    EXPECT_TRUE(IsForbidden(e));
    EXPECT_EQ(e.Message().rfind(prefix, 0), 0U) << e.Message();
    EXPECT_NE(e.Message().find("configmaps \"kessaro-lumora-plugin-config\" is forbidden"), std::string::npos);
  }
}

// Builds the object the lookups search for, which has the name "default". The ns argument is where
// the object itself lives; spec.namespace is a separate value, set to kOperatorNs, and the test
// checks that the two are not mixed up.
nlohmann::json Service(const std::string& ns) {
  return {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
          {"kind", "KessaroService"},
          {"metadata", {{"name", "default"}, {"namespace", ns}}},
          {"spec", {{"plugins", {"a", "b"}}, {"version", "v1.15.2_zentavo.1"}, {"namespace", kOperatorNs}}}};
}

TEST_F(ServiceLookupTest, DefaultKessaroServiceForOperations) {
  MustCreate(*sim_, Namespace(kServiceNs));
  MustCreate(*sim_, Service(kServiceNs));

  // The last argument is only the operation's name for messages; it leaves no trace in a
  // successful result.
  auto found = GetDefaultKessaroServiceForPostInstallOperation(client(), kServiceNs, "configure");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Name(), "default");
  EXPECT_EQ(found->Spec.Version, "v1.15.2_zentavo.1");
  EXPECT_EQ(found->Spec.Namespace, kOperatorNs);

  // No service exists in this namespace. This variant hands back the API error as it is, while the
  // post-install variant below puts an explanation with the operation and namespace in front and
  // keeps the not-found kind.
  auto plain = GetDefaultKessaroServiceForOperation(client(), "kessaro", "install");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(IsNotFound(plain.error()));
  EXPECT_EQ(plain.error().Message(), "kessaroservices.operator.kessaro.lumora \"default\" not found");

  auto post = GetDefaultKessaroServiceForPostInstallOperation(client(), "kessaro", "uninstall");
  ASSERT_FALSE(post);
  EXPECT_TRUE(IsNotFound(post.error()));
  EXPECT_EQ(post.error().Message(),
            "The uninstall operation failed since Kessaro instance cannot be found in the namespace, kessaro: "
            "kessaroservices.operator.kessaro.lumora \"default\" not found");

  // Denied only now, because the earlier lookups in this test need read access.
  sim_->Deny({.verb = "get", .resource = "kessaroservices"});
  auto denied = GetDefaultKessaroServiceForOperation(client(), kServiceNs, "install");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(IsForbidden(denied.error()));
  EXPECT_EQ(denied.error().Message().rfind("The install operation is forbidden due to insufficient permission: ", 0), 0U)
      << denied.error().Message();
  // The two wordings stack. For "upgrade" the inner text is "The upgrade operation is forbidden
  // ...", the same form the other variant returns, and the post-install text "The upgrade
  // operation failed due to unexpected error: " goes before it, so the operation is named twice.
  auto denied_post = GetDefaultKessaroServiceForPostInstallOperation(client(), kServiceNs, "upgrade");
  ASSERT_FALSE(denied_post);
  EXPECT_EQ(denied_post.error().Message().rfind("The upgrade operation failed due to unexpected error: The upgrade "
                                                "operation is forbidden due to insufficient permission: ",
                                                0),
            0U)
      << denied_post.error().Message();
}

// Reads the annotation from the store, so the check does not depend on the functions under test.
// The namespace must exist, since the result is dereferenced. A missing annotations map and a
// missing key both give nullopt, so clearing may leave either behind.
std::optional<std::string> ServiceAnnotation(kubesim::TestServer& sim) {
  auto ns = sim.store().Get("v1", "Namespace", "", kOperatorNs);
  const auto& md = (*ns)["metadata"];
  if (!md.contains("annotations") || !md["annotations"].contains("kessaro-service")) return std::nullopt;
  return md["annotations"]["kessaro-service"].get<std::string>();
}

TEST_F(ServiceLookupTest, SettingAndClearingTheServiceAnnotation) {
  MustCreate(*sim_, Namespace(kOperatorNs));

  // A Kubernetes object's resourceVersion changes when it is written, so equal values before and
  // after a call show that nothing was stored.
  auto revision = [this] {
    return (*sim_->store().Get("v1", "Namespace", "", kOperatorNs))["metadata"]["resourceVersion"];
  };
  // No annotations at all: clearing succeeds without writing.
  auto untouched = revision();
  EXPECT_TRUE(ClearAnnotationFromNamespaceIfAny(client(), kOperatorNs, "svc-a"));
  EXPECT_EQ(revision(), untouched);

  ASSERT_TRUE(SetAnnotationToNamespaceIfNone(client(), kOperatorNs, "svc-a"));
  EXPECT_EQ(ServiceAnnotation(*sim_), "svc-a");

  // Present, even with the same value: nothing is written and the kind tells it apart.
  untouched = revision();
  // Setting does not overwrite, and repeating it is not a silent success. A caller that accepts a
  // repeat has to recognise this kind of error, and the message includes the value for comparison.
  auto again = SetAnnotationToNamespaceIfNone(client(), kOperatorNs, "svc-a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAnnotationAlreadyExits(again.error()));
  EXPECT_FALSE(IsAnnotationNotFound(again.error()));
  EXPECT_EQ(again.error().Message(), "The expected annotation already exists, kessaro-service=svc-a");
  EXPECT_EQ(revision(), untouched);

  // Naming another namespace: refused, the annotation stays.
  auto other = ClearAnnotationFromNamespaceIfAny(client(), kOperatorNs, "svc-b");
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsAnnotationNotFound(other.error()));
  EXPECT_EQ(other.error().Message(), "The expected annotation, kessaro-service=svc-b, is not found");
  EXPECT_EQ(ServiceAnnotation(*sim_), "svc-a");

  ASSERT_TRUE(ClearAnnotationFromNamespaceIfAny(client(), kOperatorNs, "svc-a"));
  EXPECT_EQ(ServiceAnnotation(*sim_), std::nullopt);

  // Other annotations present but not ours: not found.
  MustCreate(*sim_, Namespace("with-other", {{"unrelated", "x"}}));
  // Compare the first clear in this test: a namespace with no annotations at all gives success,
  // but one that has annotations without this key gives the not-found error.
  auto absent = ClearAnnotationFromNamespaceIfAny(client(), "with-other", "svc-a");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsAnnotationNotFound(absent.error()));

  // A missing namespace is the server's own not-found error, a different kind from the annotation
  // errors above.
  auto missing = SetAnnotationToNamespaceIfNone(client(), "no-such-ns", "svc-a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Runs the same metadata through both overloads, raw JSON and KessaroService, so the two cannot
// drift apart.
TEST(IsBeingDeletedTest, OnlyASetNonZeroTimestampCounts) {
  struct Case {
    nlohmann::json metadata;
    bool want;
  };
  // The year 1 timestamp is the zero time in Go, which its JSON encoding writes out in full. It
  // therefore has to count as unset, just like null or an absent key.
  const Case cases[] = {
      {nlohmann::json::object(), false},
      {{{"deletionTimestamp", nullptr}}, false},
      {{{"deletionTimestamp", "0001-01-01T00:00:00Z"}}, false},
      {{{"deletionTimestamp", "2026-12-15T02:30:00Z"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBeingDeleted(nlohmann::json{{"metadata", c.metadata}}), c.want) << c.metadata.dump();
    api::KessaroService svc;
    svc.Metadata = c.metadata;
    EXPECT_EQ(IsBeingDeleted(svc), c.want) << c.metadata.dump();
  }
}

TEST_F(ServiceLookupTest, CopySecretInClusterBuildsAnUnsavedCopy) {
  MustCreate(*sim_, Namespace(kOperatorNs));
  MustCreate(*sim_, {{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata", {{"name", "regcred"}, {"namespace", kOperatorNs}, {"labels", {{"x", "y"}}}}},
                     {"type", "kubernetes.io/dockerconfigjson"},
                     {"data", {{".dockerconfigjson", "e30="}}}});
  auto copy = CopySecretInCluster(client(), kOperatorNs, "regcred", {{"component", "kessaro"}}, "engine", "copy");
  ASSERT_TRUE(copy) << copy.error().Message();
  // Comparing the whole object also proves what is left out: fields that the server adds to stored
  // metadata, such as resourceVersion, do not appear. The source label x=y is gone too, because
  // the given labels replace the old ones instead of being merged. Type and data are carried over.
  EXPECT_EQ(*copy, (nlohmann::json{{"apiVersion", "v1"},
                                   {"kind", "Secret"},
                                   {"metadata", {{"name", "copy"}, {"namespace", "engine"}, {"labels", {{"component", "kessaro"}}}}},
                                   {"type", "kubernetes.io/dockerconfigjson"},
                                   {"data", {{".dockerconfigjson", "e30="}}}}));
  EXPECT_FALSE(sim_->store().Get("v1", "Secret", "engine", "copy")) << "nothing is created";

  // A missing source secret gives the server's not-found error, not an empty copy.
  auto missing = CopySecretInCluster(client(), kOperatorNs, "nope", {}, "engine", "copy");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace kl::lookup
