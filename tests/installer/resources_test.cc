/*
 * Checks the list of Kubernetes objects that installing the backup engine produces, from the CRD
 * definitions alone up to the full set for given options. OperatorOptions builds a typical
 * configuration, tests change a few of its fields, and AllResources turns the result into one JSON
 * list that Ids and Find inspect by order, kind and name. Passing a stream lets a test see that
 * nothing was reported. The last tests go below that layer and check how gzipped YAML manifests
 * are decoded, including the failure texts and the variant that ends the process.
 */
#include "installer/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "installer/constants.h"
#include "installer/crd_store.h"

namespace kl::installer {
namespace {

using nlohmann::json;

// Compresses text in memory, so that a test can give DecodeCrdManifests data that passes the gzip
// stage and fails at a later one.
std::vector<unsigned char> GzipForTest(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream, so a single deflate call with Z_FINISH
  // can complete without growing the buffer.
  std::vector<unsigned char> out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives kind/name for each item in list order, so one comparison covers presence, order and count.
// The list is const, and operator[] on a const json requires the key to exist, so every item must
// have kind and metadata.name.
std::vector<std::string> Ids(const json& list) {
  std::vector<std::string> ids;
  for (const json& item : list["items"]) {
    ids.push_back(item["kind"].get<std::string>() + "/" + item["metadata"]["name"].get<std::string>());
  }
  return ids;
}

// Returns the first item of the kind, or nullptr; an empty name matches any. The pointer refers
// into the list, so the list must stay alive and unmodified while it is used. Tests therefore
// store the result of AllResources in a local first.
const json* Find(const json& list, std::string_view kind, std::string_view name = "") {
  for (const json& item : list["items"]) {
    if (item["kind"] == kind && (name.empty() || item["metadata"]["name"] == name)) return &item;
  }
  return nullptr;
}

// The order matters: callers compare with ElementsAreArray, and the first eleven definitions are
// at v1 while the last two are at v2alpha1.
std::vector<std::string> CrdIds() {
  std::vector<std::string> ids;
  for (const char* plural : {"backuprepositories", "backups", "backupstoragelocations", "deletebackuprequests",
                             "downloadrequests", "podvolumebackups", "podvolumerestores", "restores", "schedules",
                             "serverstatusrequests", "volumesnapshotlocations", "datadownloads", "datauploads"}) {
    ids.push_back(std::string("CustomResourceDefinition/") + plural + "." + std::string(kBackupEngineApiGroup));
  }
  return ids;
}

// What the operator produces for a service with a bucket, a provider, snapshots and credentials.
KessaroOptions OperatorOptions() {
  Options o = NewInstallOptions();
  o.Image = "registry.example/kessaro:v1.14.0";
  o.BucketName = "backups";
  o.ProviderName = "aws";
  o.Plugins.Items() = {"registry.example/kessaro-plugin-for-aws:v1.10.0",
                       "registry.example/kessaro-plugin-for-lumora:v1.6.0"};
  EXPECT_TRUE(o.BackupStorageConfig.Set("region=minio,s3ForcePathStyle=true,s3Url=http://minio:9000"));
  auto k = o.AsKessaroOptions();
  // EXPECT_TRUE is used because the fatal ASSERT macros need a function that returns void.
  EXPECT_TRUE(k.has_value());
  k->SecretData = "[default]\naws_access_key_id=x\n";
  return *k;
}

TEST(AllCRDsTest, ThirteenDefinitionsInTableOrderWithOnlyTheCommonLabel) {
  std::ostringstream out;
  json list = AllCRDs(out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(list["apiVersion"], "v1");
  EXPECT_EQ(list["kind"], "List");
  EXPECT_THAT(Ids(list), ElementsAreArray(CrdIds()));
  for (const json& crd : list["items"]) {
    EXPECT_EQ(crd["apiVersion"], "apiextensions.k8s.io/v1");
    EXPECT_EQ(crd["metadata"]["labels"], json::parse(R"({"component":"kessaro"})"));
    EXPECT_EQ(crd["spec"]["group"], kBackupEngineApiGroup);
    EXPECT_EQ(crd["spec"]["scope"], "Namespaced");
    EXPECT_EQ(crd["spec"]["names"]["listKind"], crd["spec"]["names"]["kind"].get<std::string>() + "List");
    ASSERT_EQ(crd["spec"]["versions"].size(), 1U);
    EXPECT_EQ(crd["spec"]["versions"][0]["served"], true);
    EXPECT_EQ(crd["spec"]["versions"][0]["storage"], true);
    EXPECT_FALSE(crd.contains("status"));
  }
  // The stored definitions are not touched by labelling the copies.
  EXPECT_FALSE(StoredCRDs().v1[0]["metadata"].contains("labels"));
}

TEST(AllCRDsTest, NamesVersionsAndShortNamesMatchTheEngineApi) {
  json list = AllCRDs();
  // The indexes follow CrdIds: 2 is backupstoragelocations, 9 serverstatusrequests, 10
  // volumesnapshotlocations, and 11 and 12 are datadownloads and datauploads.
  const json& items = list["items"];
  EXPECT_EQ(items[2]["spec"]["names"]["shortNames"], json::parse(R"(["bsl"])"));
  EXPECT_EQ(items[9]["spec"]["names"]["shortNames"], json::parse(R"(["ssr"])"));
  EXPECT_EQ(items[10]["spec"]["names"]["shortNames"], json::parse(R"(["vsl"])"));
  EXPECT_EQ(items[0]["spec"]["names"]["singular"], "backuprepository");
  EXPECT_EQ(items[0]["spec"]["names"]["kind"], "BackupRepository");
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(items[i]["spec"]["versions"][0]["name"], "v1") << i;
  EXPECT_EQ(items[11]["spec"]["versions"][0]["name"], "v2alpha1");
  EXPECT_EQ(items[12]["spec"]["names"]["kind"], "DataUpload");
  // The location schemas are typed where the installer writes fields.
  const json& bsl_spec = items[2]["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"];
  EXPECT_EQ(bsl_spec["properties"]["objectStorage"]["properties"]["caCert"]["format"], "byte");
  EXPECT_EQ(bsl_spec["properties"]["default"]["type"], "boolean");
}

TEST(AllResourcesTest, OperatorOptionsGiveTwentyItemsInOrder) {
  std::ostringstream out;
  json list = AllResources(OperatorOptions(), out);
  EXPECT_EQ(out.str(), "");
  // The 13 definitions and the seven objects after them make 20. Applied in this order, the
  // location types are defined before their instances, and the namespace comes before the objects
  // placed in it.
  std::vector<std::string> expected = CrdIds();
  for (const char* id :
       {"Namespace/kessaro", "ClusterRoleBinding/kessaro", "ServiceAccount/kessaro", "Secret/cloud-credentials",
        "BackupStorageLocation/default", "VolumeSnapshotLocation/default", "Deployment/kessaro"}) {
    expected.emplace_back(id);
  }
  EXPECT_THAT(Ids(list), ElementsAreArray(expected));
  for (const json& item : list["items"]) EXPECT_FALSE(item.contains("status")) << item["kind"];
}

TEST(AllResourcesTest, ObjectsHaveTheirTypedJsonForm) {
  json list = AllResources(OperatorOptions());
  // These comparisons cover whole objects and ignore key order, so an extra field fails the test
  // just as a missing null creationTimestamp does.
  EXPECT_EQ(*Find(list, "Namespace"), json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{
      "name":"kessaro","creationTimestamp":null,"labels":{"component":"kessaro",
      "pod-security.kubernetes.io/enforce":"privileged","pod-security.kubernetes.io/enforce-version":"latest",
      "pod-security.kubernetes.io/audit":"privileged","pod-security.kubernetes.io/audit-version":"latest",
      "pod-security.kubernetes.io/warn":"privileged","pod-security.kubernetes.io/warn-version":"latest"}},
      "spec":{}})"));
  EXPECT_EQ(*Find(list, "ClusterRoleBinding"), json::parse(R"({"apiVersion":"rbac.authorization.k8s.io/v1",
      "kind":"ClusterRoleBinding","metadata":{"name":"kessaro","creationTimestamp":null,
      "labels":{"component":"kessaro"}},
      "subjects":[{"kind":"ServiceAccount","namespace":"kessaro","name":"kessaro"}],
      "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"cluster-admin"}})"));
  EXPECT_EQ(*Find(list, "ServiceAccount"), json::parse(R"({"apiVersion":"v1","kind":"ServiceAccount",
      "metadata":{"name":"kessaro","namespace":"kessaro","creationTimestamp":null,"labels":{"component":"kessaro"}}})"));
  // The value under cloud is the base64 form of SecretData from OperatorOptions, because a
  // Secret's data field carries encoded bytes.
  EXPECT_EQ(*Find(list, "Secret"), json::parse(R"({"apiVersion":"v1","kind":"Secret","type":"Opaque",
      "metadata":{"name":"cloud-credentials","namespace":"kessaro","creationTimestamp":null,
      "labels":{"component":"kessaro"}},"data":{"cloud":"W2RlZmF1bHRdCmF3c19hY2Nlc3Nfa2V5X2lkPXgK"}})"));
  EXPECT_EQ(*Find(list, "BackupStorageLocation"), json::parse(R"({"apiVersion":"engine.kessaro.lumora/v1",
      "kind":"BackupStorageLocation","metadata":{"name":"default","namespace":"kessaro","creationTimestamp":null,
      "labels":{"component":"kessaro"}},"spec":{"provider":"aws","objectStorage":{"bucket":"backups"},
      "config":{"region":"minio","s3ForcePathStyle":"true","s3Url":"http://minio:9000"},"default":true}})"));
  EXPECT_EQ(*Find(list, "VolumeSnapshotLocation"), json::parse(R"({"apiVersion":"engine.kessaro.lumora/v1",
      "kind":"VolumeSnapshotLocation","metadata":{"name":"default","namespace":"kessaro","creationTimestamp":null,
      "labels":{"component":"kessaro"}},"spec":{"provider":"aws"}})"));

  const json& d = *Find(list, "Deployment");
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"], "kessaro");
  EXPECT_EQ(pod["initContainers"].size(), 2U);
  // The name comes from the image: the tag is dropped, and dots and slashes become dashes to suit
  // a container name. registry.example/kessaro-plugin-for-lumora:v1.6.0 gives the text below.
  EXPECT_EQ(pod["initContainers"][1]["name"], "registry-example-kessaro-plugin-for-lumora");  // one "/": the host stays
  EXPECT_EQ(pod["containers"][0]["resources"], json::parse(R"({"requests":{"cpu":"500m","memory":"128Mi"},
      "limits":{"cpu":"1","memory":"512Mi"}})"));
  EXPECT_EQ(pod["containers"][0]["args"], json::parse(R"(["server","--features=","--uploader-type=kopia"])"));
  EXPECT_EQ(d["spec"]["strategy"], json::object());
  EXPECT_EQ(d["spec"]["template"]["metadata"]["creationTimestamp"], nullptr);
}

TEST(AllResourcesTest, NoSecretLeavesOutTheSecretAndItsMounts) {
  KessaroOptions o = OperatorOptions();
  // An unset SecretData means no credentials, which differs from an empty string, as the next test
  // shows. 19 of the 20 items remain. The volume has to go along with the Secret, since a pod
  // cannot start while a required secret volume has no secret behind it.
  o.SecretData.reset();
  json list = AllResources(o);
  EXPECT_EQ(list["items"].size(), 19U);
  EXPECT_EQ(Find(list, "Secret"), nullptr);
  const json& pod = (*Find(list, "Deployment"))["spec"]["template"]["spec"];
  for (const json& v : pod["volumes"]) EXPECT_NE(v["name"], "cloud-credentials");
  EXPECT_EQ(pod["containers"][0]["env"].size(), 3U);
}

TEST(AllResourcesTest, EmptySecretDataStillGivesTheSecret) {
  KessaroOptions o = OperatorOptions();
  // The presence of a value decides, not its length: empty text still produces a Secret, with an
  // empty cloud entry.
  o.SecretData = "";
  json list = AllResources(o);
  ASSERT_NE(Find(list, "Secret"), nullptr);
  EXPECT_EQ((*Find(list, "Secret"))["data"], json::parse(R"({"cloud":""})"));
}

TEST(AllResourcesTest, NoLocations) {
  KessaroOptions o = OperatorOptions();
  // These two switches remove one location each, which leaves 18 of the 20 items.
  o.NoDefaultBackupLocation = true;
  o.UseVolumeSnapshots = false;
  json list = AllResources(o);
  EXPECT_EQ(Find(list, "BackupStorageLocation"), nullptr);
  EXPECT_EQ(Find(list, "VolumeSnapshotLocation"), nullptr);
  EXPECT_EQ(list["items"].size(), 18U);
}

TEST(AllResourcesTest, LocationOptionalFields) {
  KessaroOptions o = OperatorOptions();
  // Empty fields are not all treated alike. Bucket and provider are still written as empty
  // strings, while an empty config map is left out.
  o.Bucket.clear();
  o.ProviderName.clear();
  o.BSLConfig = std::make_shared<StringMap>();
  o.VSLConfig = std::make_shared<StringMap>(StringMap{{"region", "r1"}});
  o.Prefix = "cluster-a";
  // Given as raw text and written as base64, to match the byte format in the schema: the three
  // bytes PEM become UEVN.
  o.CACertData = "PEM";
  json list = AllResources(o);
  EXPECT_EQ((*Find(list, "BackupStorageLocation"))["spec"],
            json::parse(R"({"provider":"","objectStorage":{"bucket":"","prefix":"cluster-a","caCert":"UEVN"},
                "default":true})"));
  EXPECT_EQ((*Find(list, "VolumeSnapshotLocation"))["spec"],
            json::parse(R"({"provider":"","config":{"region":"r1"}})"));
}

TEST(AllResourcesTest, NamedServiceAccountIsUsedAndNotGenerated) {
  KessaroOptions o = OperatorOptions();
  // A named account is used as given, so neither an account nor a role binding is generated. The
  // node agent is switched on because the DaemonSet must refer to the same account as the
  // Deployment.
  o.ServiceAccountName = "backup-sa";
  o.UseNodeAgent = true;
  json list = AllResources(o);
  EXPECT_EQ(Find(list, "ClusterRoleBinding"), nullptr);
  EXPECT_EQ(Find(list, "ServiceAccount"), nullptr);
  EXPECT_EQ((*Find(list, "Deployment"))["spec"]["template"]["spec"]["serviceAccountName"], "backup-sa");
  EXPECT_EQ((*Find(list, "DaemonSet"))["spec"]["template"]["spec"]["serviceAccountName"], "backup-sa");
}

TEST(AllResourcesTest, ServiceAccountAnnotations) {
  KessaroOptions o = OperatorOptions();
  (*o.ServiceAccountAnnotations)["iam/role"] = "r";
  json list = AllResources(o);
  EXPECT_EQ((*Find(list, "ServiceAccount"))["metadata"]["annotations"], json::parse(R"({"iam/role":"r"})"));
}

TEST(AllResourcesTest, BindingNameFollowsTheNamespace) {
  KessaroOptions o = OperatorOptions();
  // In the namespace kessaro the binding is called just kessaro; here the namespace is appended,
  // giving kessaro-backup. A ClusterRoleBinding is cluster-wide, so installations in two
  // namespaces would otherwise compete for one name.
  o.Namespace = "backup";
  json list = AllResources(o);
  const json& binding = *Find(list, "ClusterRoleBinding");
  EXPECT_EQ(binding["metadata"]["name"], "kessaro-backup");
  EXPECT_FALSE(binding["metadata"].contains("namespace"));
  EXPECT_EQ(binding["subjects"], json::parse(R"([{"kind":"ServiceAccount","namespace":"backup","name":"kessaro"}])"));
  EXPECT_EQ((*Find(list, "Namespace"))["metadata"]["name"], "backup");
  EXPECT_EQ((*Find(list, "Deployment"))["metadata"]["namespace"], "backup");
}

TEST(AllResourcesTest, NodeAgents) {
  KessaroOptions o = OperatorOptions();
  o.UseNodeAgentWindows = true;
  std::vector<std::string> ids = Ids(AllResources(o));
  // Only the tail is compared: agents follow the Deployment, and the Linux one comes before the
  // Windows one when both are on.
  EXPECT_THAT(std::vector<std::string>(ids.end() - 2, ids.end()),
              ElementsAre("Deployment/kessaro", "DaemonSet/node-agent-windows"));
  o.UseNodeAgent = true;
  o.PrivilegedNodeAgent = true;
  json list = AllResources(o);
  ids = Ids(list);
  EXPECT_THAT(std::vector<std::string>(ids.end() - 3, ids.end()),
              ElementsAre("Deployment/kessaro", "DaemonSet/node-agent", "DaemonSet/node-agent-windows"));
  // Both agents are DaemonSets, so the Linux one is picked by position, second from the end.
  const json& linux_agent = list["items"][list["items"].size() - 2];
  EXPECT_EQ(linux_agent["spec"]["template"]["spec"]["containers"][0]["securityContext"]["privileged"], true);
  EXPECT_EQ(linux_agent["spec"]["template"]["spec"]["containers"][0]["resources"], json::object());
}

// Text that is not valid UTF-8 is encoded as Go's JSON encoder does (each invalid byte becomes
// U+FFFD), in values and keys alike, so no object is left out of the set.
TEST(AllResourcesTest, InvalidUtf8IsReplacedAndNothingIsLeftOut) {
  KessaroOptions o = OperatorOptions();
  // The byte 0xff never occurs in UTF-8, so it gives one U+FFFD, which is the three bytes ef bf bd
  // expected below.
  o.Image = "registry/kessaro:\xff";
  o.UseNodeAgent = true;
  (*o.PodAnnotations)["note"] = "caf\xe9";
  (*o.PodAnnotations)["k\xc3"] = "v";
  (*o.BSLConfig)["region"] = "eu\xe2\x82-\xf0\x9f\x98\x80";
  std::ostringstream out;
  json list = AllResources(o, out);
  EXPECT_EQ(out.str(), "");
  const json* deployment = Find(list, "Deployment");
  ASSERT_NE(deployment, nullptr);
  ASSERT_NE(Find(list, "DaemonSet"), nullptr);
  const json& pod = (*deployment)["spec"]["template"];
  EXPECT_EQ(pod["spec"]["containers"][0]["image"], "registry/kessaro:\xef\xbf\xbd");
  EXPECT_EQ(pod["metadata"]["annotations"]["note"], "caf\xef\xbf\xbd");
  EXPECT_EQ(pod["metadata"]["annotations"]["k\xef\xbf\xbd"], "v");
  // The raw key must be gone, not merely joined by the repaired one.
  EXPECT_FALSE(pod["metadata"]["annotations"].contains("k\xc3"));
  // A truncated sequence gives one U+FFFD per byte; valid runes stay.
  EXPECT_EQ((*Find(list, "BackupStorageLocation"))["spec"]["config"]["region"],
            "eu\xef\xbf\xbd\xef\xbf\xbd-\xf0\x9f\x98\x80");
  // By default dump throws on invalid UTF-8, so this shows that no bad byte is left anywhere in
  // the list.
  EXPECT_NO_THROW((void)list.dump());
}

TEST(AppendUnstructuredTest, DropsStatusAndRejectsMalformedObjects) {
  // The rejected inputs are an array, an object without kind and an object without metadata. A
  // rejection leaves the list as it was, hence the final size of 1.
  json list = NewResourceList();
  ASSERT_TRUE(AppendUnstructured(list, json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"a"},"status":{"x":1}})")));
  EXPECT_EQ(list["items"][0], json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}})"));
  EXPECT_FALSE(AppendUnstructured(list, json::array()));
  EXPECT_FALSE(AppendUnstructured(list, json::parse(R"({"apiVersion":"v1","metadata":{}})")));
  EXPECT_FALSE(AppendUnstructured(list, json::parse(R"({"apiVersion":"v1","kind":"X"})")));
  EXPECT_EQ(list["items"].size(), 1U);
}

TEST(CrdStoreTest, BadManifestsFailToDecode) {
  // Three bytes that do not start a gzip stream fail at the first decoding stage. The message
  // names the manifest as version/file and then the stage.
  const unsigned char not_gzip[] = {'n', 'o', 't'};
  std::vector<EmbeddedManifest> manifests{{"v1", "broken.yaml", not_gzip, sizeof not_gzip}};
  auto decoded = DecodeCrdManifests(manifests);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().Message(), HasSubstr("manifest v1/broken.yaml: gzip: "));

  struct Case {
    std::string yaml;
    std::string error;
  };
  // The rows fail at different checks. The first is readable YAML of the wrong kind, the second is
  // the right kind but belongs to the group other, and the third never closes its bracket, so the
  // YAML itself cannot be parsed.
  for (const Case& c : std::vector<Case>{
           {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n",
            "manifest v1/bad.yaml: decoded to apiVersion \"v1\", kind \"ConfigMap\", not a "
            "CustomResourceDefinition of apiextensions.k8s.io/v1"},
           {"apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: x.other}\n"
            "spec: {group: other, names: {plural: x}}\n",
            "manifest v1/bad.yaml: definition name, group or plural do not match the engine's group"},
           {"a: [1, 2", "manifest v1/bad.yaml: yaml: "},
       }) {
    // gz has to outlive the decode call, since the entry is given only its raw pointer and length.
    const std::vector<unsigned char> gz = GzipForTest(c.yaml);
    std::vector<EmbeddedManifest> bad{{"v1", "bad.yaml", gz.data(), gz.size()}};
    auto result = DecodeCrdManifests(bad);
    ASSERT_FALSE(result) << c.yaml;
    // A prefix is enough because the YAML row continues with text from the parser.
    EXPECT_THAT(result.error().Message(), ::testing::StartsWith(c.error));
  }
}

TEST(CrdStoreDeathTest, UndecodableStoredManifestStopsTheProgram) {
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<unsigned char> gz = GzipForTest("kind: ConfigMap\n");
  std::vector<EmbeddedManifest> bad{{"v1", "configmap.yaml", gz.data(), gz.size()}};
  // The manifest has no apiVersion, so the message reports it as an empty string. The text is a
  // regular expression matched against what the child writes to stderr, and the exit code must be
  // 1.
  EXPECT_EXIT(DecodeCrdManifestsOrDie(bad), ::testing::ExitedWithCode(1),
              "fatal: stored CustomResourceDefinitions: manifest v1/configmap.yaml: decoded to apiVersion \"\", "
              "kind \"ConfigMap\"");
}

TEST(CrdStoreTest, StoredManifestsDecode) {
  // Runs the built-in manifests through the decoder that returns errors, so a damaged one shows up
  // here as a failed test with its message.
  auto decoded = DecodeCrdManifests(EmbeddedCrdManifests());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->v1.size(), 11U);
  EXPECT_EQ(decoded->v2alpha1.size(), 2U);
  EXPECT_EQ(decoded->v1[0]["metadata"]["creationTimestamp"], nullptr);
}

TEST(CrdStoreTest, YamlScalarsResolveLikeKubernetesDecoding) {
  // Quoting decides the type: true and 12 become a boolean and a number, while their quoted forms
  // stay strings. A tilde and a missing value both become null. 0.5Gi stays text because it is not
  // a number, which keeps resource quantities intact.
  auto doc = YamlToJson("a: true\nb: \"true\"\nc: 12\nd: '12'\ne: 1.5\nf: ~\ng: text\nh: 0.5Gi\ni:\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, json::parse(R"({"a":true,"b":"true","c":12,"d":"12","e":1.5,"f":null,"g":"text","h":"0.5Gi",
      "i":null})"));
}

}  // namespace
}  // namespace kl::installer
