// The preparation of the engine's resource set from a KessaroService, against the API server
// simulator: options from the object's fields, the object-store credentials, the private-registry edit.
#include <gtest/gtest.h>

#include "api/names.h"
#include "controllers/install_preparation.h"
#include "installer/options.h"
#include "installer/resources.h"
#include "kube/base64.h"
#include "testing/sim_cluster.h"

namespace kl::controllers {
namespace {

using nlohmann::json;
using testing::kOperatorNs;

// Puts `data` into the manifest as given, so callers must base64-encode the values themselves, as
// the API expects under a Secret's `data`. Only the registry credentials need a type other than
// the default.
json Secret(const std::string& ns, const std::string& name, const json& data, const std::string& type = "Opaque") {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"type", type},
          {"data", data}};
}

// A complete baseline from which each test changes only the fields it is about. The object's own
// namespace (kServiceNs) differs from Spec.Namespace (kOperatorNs), so an assertion on either one
// shows which was used.
api::KessaroService Service() {
  api::KessaroService s;
  s.SetTypeMeta();
  s.SetName("default");
  s.SetNamespace(testing::kServiceNs);
  s.Spec.Namespace = kOperatorNs;
  s.Spec.Image = testing::kEngineImage;
  s.Spec.Plugins = std::vector<std::string>{testing::kAwsPlugin, testing::kLumoraPlugin};
  s.Spec.ObjectStoreProvider = "aws";
  s.Spec.Bucket = "backups";
  s.Spec.Version = "v1.15.2_zentavo.1";
  return s;
}

// Each test gets its own simulator holding the platform objects but neither Secret. Tests seed
// those themselves, because a missing Secret is one of the cases under test.
class InstallPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testing::StartSim();
    testing::SeedPlatform(*sim_);
    client_ = std::make_unique<kube::Client>(testing::SimClient(*sim_));
  }
  // The `cloud` entry is the one the preparation looks for. Passing other data gives a Secret that
  // exists but lacks it.
  void SeedObjectStoreSecret(const json& data = {{"cloud", kube::Base64Encode("[default]\nkey=1\n")}}) {
    testing::MustCreate(*sim_, Secret(kOperatorNs, std::string(api::ObjectStoreSecretName), data));
  }
  void SeedRegcred() {
    testing::MustCreate(*sim_, Secret(kOperatorNs, std::string(api::OperatorRegcredSecretName),
                                      {{".dockerconfigjson", kube::Base64Encode("{}")}},
                                      "kubernetes.io/dockerconfigjson"));
  }

  std::unique_ptr<kubesim::TestServer> sim_;
  std::unique_ptr<kube::Client> client_;
  log::Logger log_;
};

// Needs no simulator: the options are derived from the object alone, without a client.
TEST(InstallOptionsTest, EverySpecFieldReplacesItsDefaultEvenWhenEmpty) {
  api::KessaroService s = Service();
  // An empty image must come through as empty and not fall back to the default image. The same
  // goes for the plugin list that is reset below.
  s.Spec.Image = "";
  s.Spec.Plugins.reset();
  s.Spec.NoSecret = true;
  s.Spec.UseVolumeSnapshots = true;
  s.Spec.NoDefaultBackupLocation = true;
  s.Spec.BackupLocationConfig = "region=us-east-1,s3ForcePathStyle=true";
  s.Spec.SnapshotLocationConfig = "region=eu";
  auto o = getKessaroInstallOptions(log::Logger(), s);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Image, "");
  EXPECT_EQ(o->Namespace, kOperatorNs);
  EXPECT_EQ(o->ProviderName, "aws");
  EXPECT_EQ(o->BucketName, "backups");
  EXPECT_TRUE(o->Plugins.empty());
  EXPECT_TRUE(o->NoSecret);
  EXPECT_TRUE(o->UseVolumeSnapshots);
  EXPECT_TRUE(o->NoDefaultBackupLocation);
  // The comma separates pairs and the equals sign splits each one, so
  // "region=us-east-1,s3ForcePathStyle=true" becomes two entries, both with string values.
  EXPECT_EQ(o->BackupStorageConfig.Data(),
            (installer::StringMap{{"region", "us-east-1"}, {"s3ForcePathStyle", "true"}}));
  EXPECT_EQ(o->VolumeSnapshotConfig.Data(), (installer::StringMap{{"region", "eu"}}));
  // Options the KessaroService does not carry keep their defaults.
  installer::Options defaults = installer::NewInstallOptions();
  EXPECT_EQ(o->KessaroPodCPURequest, defaults.KessaroPodCPURequest);
  EXPECT_EQ(o->UploaderType, defaults.UploaderType);
}

TEST(InstallOptionsTest, UnreadableLocationConfigsAreWrapped) {
  struct Case {
    bool backup;
    std::string want;
  };
  // "a" has no equals sign and so is not a key=value pair. Each case spoils only one of the two
  // configs, so the prefix of the message shows which one was being read.
  for (const Case& c : {Case{true, "WARNING: Error reading backup location config: error parsing \"a\""},
                        Case{false, "WARNING: Error reading snapshot location config: error parsing \"a\""}}) {
    api::KessaroService s = Service();
    (c.backup ? s.Spec.BackupLocationConfig : s.Spec.SnapshotLocationConfig) = "a";
    auto o = getKessaroInstallOptions(log::Logger(), s);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.want);
  }
}

// The order matters: the read of the missing Secret must come before the seeding, since both
// halves share one simulator.
TEST_F(InstallPreparationTest, ObjectStoreSecretFailures) {
  auto missing = getObjectStoreSecretData(*client_, kOperatorNs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // rfind with position 0 can match only at the start, so this is a prefix check. The API server's
  // own text follows the prefix and is left open.
  EXPECT_EQ(missing.error().Message().rfind(
                "The expected secret, kessaro-operator/kessaro-lumora-operator-object-store-secret, for object store "
                "not found: ",
                0),
            0U)
      << missing.error().Message();

  // Here the Secret is found but has no `cloud` entry, which gives a different error from a
  // missing Secret.
  SeedObjectStoreSecret({{"other", kube::Base64Encode("x")}});
  auto no_entry = getObjectStoreSecretData(*client_, kOperatorNs);
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().Message(), "The expected secret data not found");

  // The preparation of the set adds its context once.
  auto set = generateKessaroResources(*client_, log_, Service());
  // Comparing the whole message, not just a prefix, is what would reveal the context being added
  // twice.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(),
            "WARNING: Error parsing kessaro install options into kessaro service options: The expected secret data "
            "not found");
}

TEST_F(InstallPreparationTest, SecretDataBecomesTheEngineCredentialsUnlessNoSecret) {
  SeedObjectStoreSecret();
  auto with = generateKessaroResources(*client_, log_, Service());
  ASSERT_TRUE(with) << with.error().Message();
  bool found = false;
  for (const auto& item : (*with)["items"]) {
    if (item["kind"] == "Secret" && item["metadata"]["name"] == "cloud-credentials") {
      found = true;
      EXPECT_EQ(item["data"]["cloud"], kube::Base64Encode("[default]\nkey=1\n"));
    }
  }
  EXPECT_TRUE(found);

  sim_->ClearRequests();
  api::KessaroService no_secret = Service();
  no_secret.Spec.NoSecret = true;
  auto without = generateKessaroResources(*client_, log_, no_secret);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(sim_->Count("get", "secrets"), 0);
  for (const auto& item : (*without)["items"]) EXPECT_NE(item["kind"], "Secret") << item.dump();
}

TEST_F(InstallPreparationTest, PrivateRegistryPointsTheEngineAtTheRegcredCopy) {
  SeedObjectStoreSecret();
  SeedRegcred();
  api::KessaroService s = Service();
  s.Spec.UsePrivateRegistry = true;
  // The set before the registry edit, kept as the baseline for the item count and for the full
  // comparison at the end.
  auto generated = generateKessaroResources(*client_, log_, s);
  ASSERT_TRUE(generated);
  auto set = prepareKessaroResources(*client_, log_, s, kOperatorNs, testing::kServiceNs);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ((*set)["items"].size(), (*generated)["items"].size() + 1);

  // The copy is expected as the last item. This is a reference into the set, so it must not be
  // used after that item is erased further down.
  const json& copy = (*set)["items"].back();
  EXPECT_EQ(copy["kind"], "Secret");
  EXPECT_EQ(copy["metadata"]["name"], "kessaro-regcred");
  // The source Secret was seeded in kOperatorNs; the copy belongs in the namespace passed as the
  // last argument.
  EXPECT_EQ(copy["metadata"]["namespace"], testing::kServiceNs);
  EXPECT_EQ(copy["metadata"]["labels"], (json{{"component", "kessaro"}}));
  EXPECT_EQ(copy["type"], "kubernetes.io/dockerconfigjson");
  EXPECT_EQ(copy["data"][".dockerconfigjson"], kube::Base64Encode("{}"));

  json* deployment = findKessaroDeployment(*set);
  // The result points into the set and is null when there is no engine Deployment, hence the fatal
  // check before it is dereferenced. Writing through such a pointer changes the set itself, which
  // the baseline edit below relies on.
  ASSERT_NE(deployment, nullptr);
  EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["imagePullSecrets"], json::parse(R"([{"name":"kessaro-regcred"}])"));
  // Nothing else of the set changed, the Namespace item included.
  json* original = findKessaroDeployment(*generated);
  (*original)["spec"]["template"]["spec"]["imagePullSecrets"] = json::parse(R"([{"name":"kessaro-regcred"}])");
  (*set)["items"].erase((*set)["items"].size() - 1);
  // By now the baseline has received the pull secret and the prepared set has lost its appended
  // copy. Any other difference between the two makes this fail.
  EXPECT_EQ(*set, *generated);
}

// A regcred Secret that is not found is tolerated: the Deployment still names the pull secret, but
// no copy is appended, so the item count stays equal to the baseline's.
TEST_F(InstallPreparationTest, PrivateRegistryWithoutOperatorRegcredKeepsTheReferenceOnly) {
  SeedObjectStoreSecret();
  api::KessaroService s = Service();
  s.Spec.UsePrivateRegistry = true;
  auto generated = generateKessaroResources(*client_, log_, s);
  auto set = prepareKessaroResources(*client_, log_, s, kOperatorNs, testing::kServiceNs);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ((*set)["items"].size(), (*generated)["items"].size());
  EXPECT_EQ((*findKessaroDeployment(*set))["spec"]["template"]["spec"]["imagePullSecrets"],
            json::parse(R"([{"name":"kessaro-regcred"}])"));

  // Another failure reading the regcred Secret is returned with its context.
  sim_->InjectFault({.verb = "get", .resource = "secrets", .name = "kessaro-lumora-regcred", .status = 500});
  // With status 500 in place of not-found, the same read ends the preparation. The target
  // namespace "x" appears in no expectation, because no copy is produced.
  auto failed = prepareDeploymentForPrivateRegistry(*generated, *client_, log_, kOperatorNs, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind(
                "WARNING: Error retrieving operator regcred secret, kessaro-operator/kessaro-lumora-regcred: ", 0),
            0U)
      << failed.error().Message();
}

// No regcred Secret is seeded, and its absence is not an error in itself, so both failures here
// come from the content of the set.
TEST_F(InstallPreparationTest, PrivateRegistryNeedsTheEngineDeployment) {
  json set = installer::NewResourceList();
  auto missing = prepareDeploymentForPrivateRegistry(set, *client_, log_, kOperatorNs, kOperatorNs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "WARNING: Error finding deployment resource from unstructured list of kessaro resources");

  // The name and kind are enough for the item to be found as the engine Deployment, so the search
  // succeeds and the conversion is what fails, on a template that is a string.
  set["items"].push_back({{"apiVersion", "apps/v1"},
                          {"kind", "Deployment"},
                          {"metadata", {{"name", "kessaro"}}},
                          {"spec", {{"template", "broken"}}}});
  auto broken = prepareDeploymentForPrivateRegistry(set, *client_, log_, kOperatorNs, kOperatorNs);
  ASSERT_FALSE(broken);
  // The message gives the path of the bad field and the type found there.
  EXPECT_EQ(broken.error().Message(),
            "error converting deployment from unstructured: spec.template: expected an object, got string");
}

}  // namespace
}  // namespace kl::controllers
