// Applies a generated resource set to the API server simulator through the operator's dynamic
// factory: what Install does against a real server, not a fake.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "installer/crd_store.h"
#include "installer/install.h"
#include "installer/options.h"
#include "installer/resources.h"
#include "kube/engine_client/factory.h"
#include "kubesim/testing/test_server.h"
#include "lookup/crd_reader.h"
#include "lookup/dynamic.h"
#include "testing/sim_cluster.h"

namespace kl::lookup {
namespace {

using nlohmann::json;

// Turns install options into the JSON resource set that Install takes, in two steps:
// AsKessaroOptions converts the options, then AllResources renders them. The namespace is a
// parameter because the tests later look objects up by it. The checks here are EXPECT and not
// ASSERT because gtest's ASSERT macros only compile in functions that return void.
json OperatorResourceSet(const std::string& ns) {
  installer::Options o = installer::NewInstallOptions();
  o.Namespace = ns;
  o.Image = "registry.example/kessaro:v1.15.2_zentavo.1";
  o.BucketName = "backups";
  o.ProviderName = "aws";
  o.Plugins.Items() = {"registry.example/kessaro-plugin-for-aws:v1.10.0",
                       "registry.example/kessaro-plugin-for-lumora:v1.6.0"};
  auto k = o.AsKessaroOptions();
  EXPECT_TRUE(k.has_value());
  // The credentials text is set on the converted options, so it has to come after AsKessaroOptions
  // and before AllResources reads *k.
  k->SecretData = "[default]\naws_access_key_id=x\n";
  std::ostringstream gen;
  json set = installer::AllResources(*k, gen);
  // AllResources also takes an output stream; text written to it fails the test, so a set that was
  // generated with messages does not go unnoticed.
  EXPECT_EQ(gen.str(), "");
  return set;
}

// Fixture that runs the real Install against an in-process API server. Tests call Start themselves
// instead of relying on SetUp, because one of them needs its own server options. Requests go from
// Install through factory_ and crds_ to dynamic_ and on to sim_, whose store and request log the
// tests then inspect directly.
class InstallAgainstSimTest : public ::testing::Test {
 protected:
  // The order is fixed: the server must be running before a client can be made for it, and
  // dynamic_ must exist before factory_ and crds_ are built from it. Install dereferences both, so
  // a test has to call Start first.
  void Start(kubesim::TestServer::Options options = {}) {
    sim_ = kubesim::TestServer::Start(std::move(options));
    auto client = testing::SimClient(*sim_);
    dynamic_ = std::make_unique<kube::DynamicClient>(client.rest());
    factory_ = std::make_unique<dynamicFactory>(*dynamic_);
    crds_ = std::make_unique<ClientCrdGetter>(*dynamic_);
  }

  // The default poll settings serve the tests in which definitions become ready or are refused;
  // only the timeout test passes its own, to keep the wait short.
  Result<void> Install(const json& set, std::ostringstream& out, installer::PollSettings poll = {}) {
    return installer::Install(*factory_, *crds_, set, out, poll);
  }

  // Members are destroyed in reverse order of declaration, so the two objects built from dynamic_
  // go before it and the server goes last. Keep this order when adding members.
  std::unique_ptr<kubesim::TestServer> sim_;
  std::unique_ptr<kube::DynamicClient> dynamic_;
  std::unique_ptr<dynamicFactory> factory_;
  std::unique_ptr<ClientCrdGetter> crds_;
};

TEST_F(InstallAgainstSimTest, FreshClusterGetsEveryObjectInOrder) {
  Start();
  json set = OperatorResourceSet("kessaro-operator");
  // The same count of 20 is the number of refused creates expected in the second-run test; a
  // resource added to the set changes both.
  ASSERT_EQ(set["items"].size(), 20U);
  std::ostringstream out;
  auto r = Install(set, out);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  std::string text = out.str();
  const std::string first = "CustomResourceDefinition/backuprepositories.engine.kessaro.lumora: ";
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the output
  // starts with these three lines. This pins the first object handled as well as the order of its
  // messages.
  EXPECT_EQ(text.rfind(first + "attempting to create resource\n" + first + "attempting to create resource client\n" +
                           first + "created\n",
                       0),
            0U)
      << text;
  // The position of the wait message splits the output into two phases: definitions have to be
  // created before it, and the namespace is attempted after it.
  auto wait = text.find("Waiting for resources to be ready in cluster...\n");
  ASSERT_NE(wait, std::string::npos);
  EXPECT_LT(text.find("CustomResourceDefinition/datauploads.engine.kessaro.lumora: created"), wait);
  EXPECT_GT(text.find("Namespace/kessaro-operator: attempting to create resource"), wait);
  EXPECT_NE(text.find("Deployment/kessaro: created\n"), std::string::npos);

  // Every object is in the cluster, in its namespace.
  auto& store = sim_->store();
  // The store is read directly, not through the client under test. Cluster-scoped kinds such as
  // Namespace and ClusterRoleBinding are looked up with an empty namespace argument.
  EXPECT_TRUE(store.Get("v1", "Namespace", "", "kessaro-operator").has_value());
  EXPECT_TRUE(store.Get("apps/v1", "Deployment", "kessaro-operator", "kessaro").has_value());
  EXPECT_TRUE(store.Get("v1", "Secret", "kessaro-operator", "cloud-credentials").has_value());
  auto bsl = store.Get("engine.kessaro.lumora/v1", "BackupStorageLocation", "kessaro-operator", "default");
  ASSERT_TRUE(bsl.has_value());
  EXPECT_EQ((*bsl)["spec"]["objectStorage"]["bucket"], "backups");
  EXPECT_TRUE((*bsl)["spec"]["default"].get<bool>());
  EXPECT_TRUE(store.Get("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "", "kessaro-kessaro-operator")
                  .has_value());
}

// Text that is not UTF-8 in an option reaches the cluster as U+FFFD; the set stays whole.
TEST_F(InstallAgainstSimTest, InvalidUtf8InOptionsStillInstallsEveryObject) {
  Start();
  installer::Options o = installer::NewInstallOptions();
  o.Namespace = "kessaro-operator";
  o.BucketName = "backups";
  o.ProviderName = "aws";
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but nothing follows it, so the value is
  // invalid. By default nlohmann's dump throws on such text, so the byte has to be replaced before
  // the set is serialized. The four bytes of "caf\xe9" come back as six: "caf" plus EF BF BD.
  ASSERT_TRUE(o.PodAnnotations.Set("note=caf\xe9"));
  auto k = o.AsKessaroOptions();
  ASSERT_TRUE(k.has_value());
  std::ostringstream gen;
  json set = installer::AllResources(*k, gen);
  EXPECT_EQ(gen.str(), "");
  std::ostringstream out;
  auto r = Install(set, out);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto deployment = sim_->store().Get("apps/v1", "Deployment", "kessaro-operator", "kessaro");
  ASSERT_TRUE(deployment.has_value()) << out.str();
  EXPECT_EQ((*deployment)["spec"]["template"]["metadata"]["annotations"]["note"], "caf\xef\xbf\xbd");
}

// The engine client's controller-framework clients know the engine's kinds: what Install wrote
// reads back through them, and every stored definition is registered with its plural and scope.
TEST_F(InstallAgainstSimTest, TheEngineClientsReadEngineKinds) {
  Start();
  std::ostringstream out;
  ASSERT_TRUE(Install(OperatorResourceSet("kessaro-operator"), out).has_value()) << out.str();
  auto& store = sim_->store();
  // The upload is put straight into the store, because Install delivers the definition of this
  // kind but no object of it. It has to follow Install, which brings the definition, and it is the
  // single item the List below expects.
  ASSERT_TRUE(store
                  .Create({{"apiVersion", "engine.kessaro.lumora/v2alpha1"},
                           {"kind", "DataUpload"},
                           {"metadata", {{"name", "up-1"}, {"namespace", "kessaro-operator"}}},
                           {"spec", {{"snapshotType", "CSI"}}}})
                  .has_value());

  // This factory finds the simulator the way a command line would: its flags are bound to the app
  // first, so that parsing --kubeconfig reaches it.
  auto factory = kube::engine::NewFactory("kessaro", kube::engine::KessaroConfig());
  CLI::App app;
  factory->BindFlags(app);
  // The string is a named variable because argv keeps a pointer into it, which must stay valid
  // until parse returns.
  std::string flag = "--kubeconfig=" + sim_->KubeconfigPath();
  const char* argv[] = {"prog", flag.c_str()};
  app.parse(2, argv);

  // The plain and the watch client are built by separate factory calls, so the same reads and
  // scheme checks run on both.
  for (const bool watch : {false, true}) {
    auto client = watch ? factory->KubebuilderWatchClient() : factory->KubebuilderClient();
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto bsl = client->Get({"engine.kessaro.lumora", "v1", "BackupStorageLocation"}, "kessaro-operator", "default");
    ASSERT_TRUE(bsl.has_value()) << bsl.error().Message();
    EXPECT_EQ((*bsl)["spec"]["objectStorage"]["bucket"], "backups");
    auto uploads = client->List({"engine.kessaro.lumora", "v2alpha1", "DataUpload"}, "kessaro-operator");
    ASSERT_TRUE(uploads.has_value()) << uploads.error().Message();
    ASSERT_EQ((*uploads)["items"].size(), 1U);
    EXPECT_EQ((*uploads)["items"][0]["spec"]["snapshotType"], "CSI");

    const auto& scheme = client->scheme();
    const auto& crds = installer::StoredCRDs();
    for (const auto* group : {&crds.v1, &crds.v2alpha1}) {
      // The expected registration is derived from the stored definition itself, so a definition
      // added to either list is checked here without editing the test.
      for (const json& crd : *group) {
        const json& spec = crd["spec"];
        // The lookup key is the definition's group, the name of its first listed version and its
        // kind. Later versions in the list are not looked up.
        const kube::ResourceInfo* info = scheme.ForGvk(
            {spec["group"], spec["versions"][0]["name"], spec["names"]["kind"].get<std::string>()});
        // Stops here on an unregistered kind, since the next lines dereference info.
        ASSERT_NE(info, nullptr) << crd["metadata"]["name"];
        EXPECT_EQ(info->resource, spec["names"]["plural"]);
        EXPECT_EQ(info->namespaced, spec["scope"] == "Namespaced");
      }
    }
    // The kinds from here on do not come from the loop over stored definitions, so they are named
    // one by one.
    EXPECT_NE(scheme.ForGvk({"apiextensions.k8s.io", "v1beta1", "CustomResourceDefinition"}), nullptr);
    EXPECT_NE(scheme.ForGvk({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}), nullptr);
    for (const char* kind : {"VolumeSnapshot", "VolumeSnapshotContent", "VolumeSnapshotClass"}) {
      EXPECT_NE(scheme.ForGvk({"snapshot.storage.k8s.io", "v1", kind}), nullptr) << kind;
    }
    EXPECT_NE(scheme.ForGvk({"apps", "v1", "Deployment"}), nullptr);
  }
}

TEST_F(InstallAgainstSimTest, SecondRunFindsEverythingAndCreatesNothingNew) {
  Start();
  json set = OperatorResourceSet("kessaro-operator");
  std::ostringstream first;
  ASSERT_TRUE(Install(set, first).has_value());
  EXPECT_TRUE(sim_->store().Get("apps/v1", "Deployment", "kessaro-operator", "kessaro").has_value()) << first.str();
  // Forgets the first run's requests, so the counts below cover the second run alone.
  sim_->ClearRequests();
  std::ostringstream second;
  auto r = Install(set, second);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The "created" line is printed even when the object already existed, so the output cannot show
  // whether anything new was made. The 409 codes checked below do.
  EXPECT_NE(second.str().find("CustomResourceDefinition/backups.engine.kessaro.lumora: already exists, proceeding\n"
                              "CustomResourceDefinition/backups.engine.kessaro.lumora: created\n"),
            std::string::npos);
  EXPECT_NE(second.str().find("Deployment/kessaro: already exists, proceeding\n"), std::string::npos);
  // One refused create per object is all the second run writes.
  int creates = 0;
  for (const auto& req : sim_->Requests()) {
    if (req.verb != "create") continue;
    ++creates;
    EXPECT_EQ(req.code, 409) << req.path;
  }
  EXPECT_EQ(creates, 20);
  // The number of writes equals the number of creates, which rules out an additional update, patch
  // or delete by the second run.
  EXPECT_EQ(sim_->Writes(), 20);
}

TEST_F(InstallAgainstSimTest, RefusedDefinitionStopsBeforeWaiting) {
  Start();
  // Refuses creation of definitions only. The set begins with a definition, so Install fails on
  // its first object, and the error names backuprepositories.
  sim_->Deny({"", "create", "apiextensions.k8s.io", "customresourcedefinitions", ""});
  std::ostringstream out;
  auto r = Install(OperatorResourceSet("kessaro-operator"), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_EQ(r.error().Message().rfind(
                "Error creating resource CustomResourceDefinition/backuprepositories.engine.kessaro.lumora: ", 0),
            0U)
      << r.error().Message();
  EXPECT_EQ(out.str().find("Waiting for resources"), std::string::npos);
  // The namespace comes after the definitions, so its absence shows that Install stopped instead
  // of skipping the refused object.
  EXPECT_FALSE(sim_->store().Get("v1", "Namespace", "", "kessaro-operator").has_value());
}

TEST_F(InstallAgainstSimTest, DefinitionsThatNeverSettleTimeOut) {
  kubesim::TestServer::Options o;
  o.crd_establish_delay = std::chrono::milliseconds(-1);  // never established
  Start(o);
  std::ostringstream out;
  installer::PollSettings poll;
  // A timeout of 200 ms at a 20 ms interval leaves room for about ten polls, enough to exercise
  // repeated polling while the test stays fast.
  poll.interval = std::chrono::milliseconds(20);
  poll.timeout = std::chrono::milliseconds(200);
  auto r = Install(OperatorResourceSet("kessaro-operator"), out, poll);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timeout reached, CRDs not ready");
  EXPECT_NE(out.str().find("Waiting for resources to be ready in cluster...\n"), std::string::npos);
  // The wait message was printed but the namespace is missing: the timeout ends the run between
  // the two phases, before objects that follow the definitions are created.
  EXPECT_FALSE(sim_->store().Get("v1", "Namespace", "", "kessaro-operator").has_value());
}

}  // namespace
}  // namespace kl::lookup
