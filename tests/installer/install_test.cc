/*
 * Runs Install against an in-memory cluster and checks what is stored, what is printed and which
 * error comes back. The factory hands out clients that write into a FakeCluster, and the getter
 * reads definitions back from the same cluster, adding conditions chosen by its mode. The order
 * under test is definitions, then the wait, then the other objects; a failure in one stage keeps
 * the later ones from starting. A fake clock lets the sixty-second timeout pass without real
 * waiting. The last tests call the readiness, grouping and kind helpers directly.
 */
#include "installer/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installer/resources.h"

namespace kl::installer {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An in-memory cluster: objects keyed by resource, namespace and name.
struct FakeCluster {
  // The defaulted comparison orders keys member by member, group first, which std::map needs.
  // Cluster-scoped objects have an empty ns, and core objects such as config maps have an empty
  // group and so sort before the definitions.
  struct Key {
    std::string group, version, resource, ns, name;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, json> objects;
  std::vector<ApiResource> resources_asked;  // every description the factory was given
  std::set<std::string> refuse;              // names whose creation is Forbidden
  std::set<std::string> no_client_for;       // resources the factory has no client for
  // Counts attempts, not stored objects: refused and duplicate creations are included.
  int creates = 0;
};

// A client bound to one resource and one namespace. It holds a reference to the cluster, which
// must outlive it.
class FakeDynamic final : public Dynamic {
 public:
  FakeDynamic(FakeCluster& cluster, std::string group, std::string version, std::string resource, std::string ns)
      : cluster_(cluster),
        group_(std::move(group)),
        version_(std::move(version)),
        resource_(std::move(resource)),
        ns_(std::move(ns)) {}

  Result<json> Create(const json& object) override {
    // Counted before either check, so a test can tell an attempt that was refused from one that
    // was never made.
    ++cluster_.creates;
    const std::string name = object["metadata"]["name"];
    if (cluster_.refuse.count(name) > 0) {
      return Fail(Error::FromStatus({403, "Forbidden", resource_ + " \"" + name + "\" is forbidden"}));
    }
    // The namespace comes from the client, not from the object's metadata, so the stored key shows
    // which namespace the installer asked the factory for.
    FakeCluster::Key key{group_, version_, resource_, ns_, name};
    if (cluster_.objects.count(key) > 0) {
      // Returns before the assignment below, so the object already stored stays as it was.
      return Fail(Error::FromStatus({409, "AlreadyExists", resource_ + " \"" + name + "\" already exists"}));
    }
    cluster_.objects[key] = object;
    return object;
  }
  // Creation is the one call these tests expect on a client. The others return an error, so a new
  // use of one would surface as a failure instead of passing silently.
  Result<void> Delete(std::string_view, const DeleteOptions&) override { return Fail("not used"); }
  Result<json> Get(std::string_view, const GetOptions&) override { return Fail("not used"); }
  Result<json> List(const ListOptions&) override { return Fail("not used"); }
  Result<json> Patch(std::string_view, PatchType, std::string_view) override { return Fail("not used"); }
  Result<json> UpdateStatus(const json&, const UpdateOptions&) override { return Fail("not used"); }
  Result<std::unique_ptr<WatchStream>> Watch(const WatchOptions&) override { return Fail("not used"); }

 private:
  FakeCluster& cluster_;
  std::string group_, version_, resource_, ns_;
};

class FakeFactory final : public DynamicFactory {
 public:
  explicit FakeFactory(FakeCluster& cluster) : cluster_(cluster) {}
  Result<std::unique_ptr<Dynamic>> ClientForGroupVersionResource(std::string_view group, std::string_view version,
                                                                 const ApiResource& resource,
                                                                 std::string_view ns) override {
    // Recorded before the refusal below, so a resource without a client still shows up as the last
    // one asked for.
    cluster_.resources_asked.push_back(resource);
    if (cluster_.no_client_for.count(resource.name) > 0) return Fail("no client for " + resource.name);
    // The views are copied into strings because the client keeps them after this call returns.
    return std::make_unique<FakeDynamic>(cluster_, std::string(group), std::string(version), resource.name,
                                         std::string(ns));
  }
  std::shared_ptr<DynamicInformerFactory> DynamicSharedInformerFactory() override { return nullptr; }

 private:
  FakeCluster& cluster_;
};

// Serves the created definitions with the conditions a real API server sets, or not at all.
class FakeCrdGetter final : public CrdGetter {
 public:
  // kEstablished reports both conditions as True. kNeverStored answers NotFound even for a
  // definition that was created. kNamesRejected leaves Established True and turns only
  // NamesAccepted to False. kReadFails answers every read with a server error.
  enum class Mode { kEstablished, kNeverStored, kNamesRejected, kReadFails };
  FakeCrdGetter(FakeCluster& cluster, Mode mode) : cluster_(cluster), mode_(mode) {}

  Result<json> Get(std::string_view version, std::string_view name) override {
    // Reads and versions are noted before the mode is looked at, so failed reads count as well.
    ++reads;
    versions.emplace(version);
    if (mode_ == Mode::kReadFails) return Fail(Error::FromStatus({500, "InternalError", "etcd is gone"}));
    for (const auto& [key, object] : cluster_.objects) {
      // The match is on resource and name alone, whatever version the definition was stored under;
      // the version asked for is checked through the versions set instead.
      if (key.resource != "customresourcedefinitions" || key.name != name || mode_ == Mode::kNeverStored) continue;
      // The conditions go into a copy, so the stored object stays exactly what the installer sent.
      json crd = object;
      crd["status"]["conditions"] =
          json::array({{{"type", "NamesAccepted"}, {"status", mode_ == Mode::kNamesRejected ? "False" : "True"}},
                       {{"type", "Established"}, {"status", "True"}}});
      return crd;
    }
    // The wait treats NotFound as not ready yet and polls again, whereas the server error above
    // ends it at once.
    return Fail(
        Error::FromStatus({404, "NotFound", "customresourcedefinitions \"" + std::string(name) + "\" not found"}));
  }
  int reads = 0;
  std::set<std::string> versions;

 private:
  FakeCluster& cluster_;
  Mode mode_;
};

// The smallest definition the installer can work with: it has no spec, and no status until the
// getter adds one.
json Crd(const std::string& name, const std::string& api_version = "apiextensions.k8s.io/v1") {
  return {{"apiVersion", api_version}, {"kind", "CustomResourceDefinition"}, {"metadata", {{"name", name}}}};
}

json ConfigMap(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
}

// Starts from the installer's own empty list, so the tests use the same envelope as the generated
// sets.
json List(std::vector<json> items) {
  json list = NewResourceList();
  for (auto& item : items) list["items"].push_back(std::move(item));
  return list;
}

// Drops the newlines, and a final newline adds no empty last line, so the size equals the number
// of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InstallTest : public ::testing::Test {
 protected:
  // Polls once a second for up to sixty seconds, measured on the fixture's fake clock.
  PollSettings Poll() { return {std::chrono::milliseconds(1000), std::chrono::milliseconds(60000), clock}; }
  FakeCluster cluster;
  // Declared after cluster, because it is built from a reference to it.
  FakeFactory factory{cluster};
  // Time moves only when the poller sleeps.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(/*sleep_advances=*/true);
  // Taken when the fixture is built, so it must stay below clock; the timeout test measures
  // elapsed time from here.
  const FakeClock::TimePoint start = clock->Now();
  std::ostringstream out;
};

TEST_F(InstallTest, CreatesDefinitionsWaitsThenCreatesTheRest) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  // The config map stands between the two definitions on purpose: the expected output has both
  // definitions created before it, and each group keeps its list order.
  json list =
      List({Crd("backups.engine.kessaro.lumora"), ConfigMap("kessaro", "cm"), Crd("restores.engine.kessaro.lumora")});
  ASSERT_TRUE(Install(factory, getter, list, out, Poll()));
  EXPECT_THAT(
      Lines(out.str()),
      ElementsAre("CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to create resource",
                  "CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to create resource client",
                  "CustomResourceDefinition/backups.engine.kessaro.lumora: created",
                  "CustomResourceDefinition/restores.engine.kessaro.lumora: attempting to create resource",
                  "CustomResourceDefinition/restores.engine.kessaro.lumora: attempting to create resource client",
                  "CustomResourceDefinition/restores.engine.kessaro.lumora: created",
                  "Waiting for resources to be ready in cluster...", "ConfigMap/cm: attempting to create resource",
                  "ConfigMap/cm: attempting to create resource client", "ConfigMap/cm: created"));
  // The first readiness check comes before any sleep, so definitions that are ready at once cost
  // no waiting.
  EXPECT_EQ(clock->Sleeps(), 0);
  EXPECT_THAT(getter.versions, ElementsAre("v1"));
  EXPECT_EQ(cluster.objects.size(), 3U);
  // One client is requested per object, in creation order, which puts the config map at index 2
  // although it is second in the list. The size is asserted first because the indexing below
  // relies on it.
  ASSERT_EQ(cluster.resources_asked.size(), 3U);
  EXPECT_EQ(cluster.resources_asked[0].name, "customresourcedefinitions");
  EXPECT_FALSE(cluster.resources_asked[0].namespaced);
  EXPECT_EQ(cluster.resources_asked[2].name, "configmaps");
  EXPECT_TRUE(cluster.resources_asked[2].namespaced);
}

// A stream buffer that notes everything written so far each time it is flushed.
class FlushLog : public std::stringbuf {
 public:
  std::vector<std::string> flushed;

 protected:
  // The stream calls this on a flush. The buffer is not emptied, so each snapshot holds all the
  // text so far; returning 0 reports success, while -1 would put the stream in a failed state.
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

// Every progress line reaches the stream's destination as soon as it is written: an operator's
// standard output is read while the installation runs.
TEST_F(InstallTest, EachProgressLineIsFlushedAsWritten) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  FlushLog buf;
  std::ostream flushed_out(&buf);
  ASSERT_TRUE(Install(factory, getter, List({Crd("backups.engine.kessaro.lumora"), ConfigMap("kessaro", "cm")}),
                      flushed_out, Poll()));
  auto lines = Lines(buf.str());
  // Two objects with three lines each, plus the line announcing the wait.
  ASSERT_EQ(lines.size(), 7U);
  ASSERT_EQ(buf.flushed.size(), lines.size());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
    EXPECT_EQ(buf.flushed[i], text) << "after line " << i;
  }
}

TEST_F(InstallTest, TheGeneratedSetInstallsIntoItsResourcesAndNamespaces) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  KessaroOptions o = *NewInstallOptions().AsKessaroOptions();
  o.SecretData = "creds";
  json list = AllResources(o);
  ASSERT_TRUE(Install(factory, getter, list, out, Poll()));
  EXPECT_EQ(cluster.objects.size(), 20U);
  // A Namespace and a ClusterRoleBinding are cluster-scoped, so their keys have an empty
  // namespace; the namespaced objects below are filed under kessaro.
  EXPECT_EQ(cluster.objects.count({"", "v1", "namespaces", "", "kessaro"}), 1U);
  EXPECT_EQ(cluster.objects.count({"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "", "kessaro"}), 1U);
  EXPECT_EQ(cluster.objects.count({"apps", "v1", "deployments", "kessaro", "kessaro"}), 1U);
  EXPECT_EQ(cluster.objects.count({"engine.kessaro.lumora", "v1", "backupstoragelocations", "kessaro", "default"}), 1U);
  EXPECT_EQ(Lines(out.str())[0],
            "CustomResourceDefinition/backuprepositories.engine.kessaro.lumora: attempting to "
            "create resource");
  // Each of the 13 definitions prints three lines, filling indexes 0 to 38, so the wait is
  // announced at index 39. The other 7 of the 20 objects come after it.
  EXPECT_EQ(Lines(out.str())[13 * 3], "Waiting for resources to be ready in cluster...");
}

TEST_F(InstallTest, ExistingObjectsAreReportedAndKept) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  json list = List({Crd("backups.engine.kessaro.lumora"), ConfigMap("ns", "cm")});
  ASSERT_TRUE(Install(factory, getter, list, out, Poll()));
  // The first key is the config map's, since its group is empty. The marker exists only in the
  // cluster, so a second run that overwrote the object would lose it.
  cluster.objects.begin()->second["marker"] = "kept";
  std::ostringstream again;
  ASSERT_TRUE(Install(factory, getter, list, again, Poll()));
  // An existing object counts as success: the notice is followed by the usual "created" line and
  // the run goes on to the next object.
  EXPECT_THAT(
      Lines(again.str()),
      ElementsAre("CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to create resource",
                  "CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to create resource client",
                  "CustomResourceDefinition/backups.engine.kessaro.lumora: already exists, proceeding",
                  "CustomResourceDefinition/backups.engine.kessaro.lumora: created",
                  "Waiting for resources to be ready in cluster...", "ConfigMap/cm: attempting to create resource",
                  "ConfigMap/cm: attempting to create resource client", "ConfigMap/cm: already exists, proceeding",
                  "ConfigMap/cm: created"));
  EXPECT_EQ(cluster.objects.begin()->second["marker"], "kept");
}

TEST_F(InstallTest, RefusedDefinitionStopsBeforeTheWait) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  cluster.refuse.insert("b.engine.kessaro.lumora");
  json list = List({Crd("a.engine.kessaro.lumora"), Crd("b.engine.kessaro.lumora"), Crd("c.engine.kessaro.lumora"),
                    ConfigMap("ns", "cm")});
  auto r = Install(factory, getter, list, out, Poll());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Error creating resource CustomResourceDefinition/b.engine.kessaro.lumora: customresourcedefinitions "
            "\"b.engine.kessaro.lumora\" is forbidden");
  // The added context changes the message but keeps the status reason, so callers can still
  // recognise the cause.
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_EQ(cluster.objects.size(), 1U);
  // Definition a was stored and b was refused; c and the config map were never attempted.
  EXPECT_EQ(cluster.creates, 2);
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Waiting")));
  EXPECT_EQ(getter.reads, 0);
}

TEST_F(InstallTest, DefinitionsThatNeverSettleTimeOut) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kNeverStored);
  json list = List({Crd("a.engine.kessaro.lumora"), ConfigMap("ns", "cm")});
  auto r = Install(factory, getter, list, out, Poll());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout reached, CRDs not ready");
  // The clock moves only by the poller's sleeps, so the elapsed time is exact and not merely at
  // least the timeout.
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(60));
  EXPECT_EQ(getter.reads, 60);  // at 0 s, then once a second until the 60 s are up
  // Only the definition is there. It is not rolled back after the timeout, and the config map is
  // never reached.
  EXPECT_EQ(cluster.objects.size(), 1U);
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("ConfigMap")));
}

TEST_F(InstallTest, NamesNotAcceptedIsNotReady) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kNamesRejected);
  json list = List({Crd("a.engine.kessaro.lumora")});
  // Established is True here, so the timeout shows that the rejected names alone hold the wait
  // back. Four intervals of 5 ms fill the 20 ms limit.
  auto r = Install(factory, getter, list, out, {std::chrono::milliseconds(5), std::chrono::milliseconds(20), clock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout reached, CRDs not ready");
}

TEST_F(InstallTest, ReadFailureEndsTheWaitWithItsCause) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kReadFails);
  json list = List({Crd("a.engine.kessaro.lumora")});
  auto r = Install(factory, getter, list, out, Poll());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Error polling for CRDs: error waiting for a.engine.kessaro.lumora to be ready: etcd is gone");
  // A failed read is not retried, although almost the whole timeout was left.
  EXPECT_EQ(getter.reads, 1);
  // Keeps a failed read distinguishable from a wait that ran out of time.
  EXPECT_FALSE(IsKind(r.error(), ErrorKind::kPollTimeout));
}

TEST_F(InstallTest, EmptyListOnlyWaitsForNothing) {
  // In this mode any definition polled for would time out, so success also shows that nothing was
  // waited for.
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kNeverStored);
  ASSERT_TRUE(Install(factory, getter, NewResourceList(), out, Poll()));
  EXPECT_EQ(out.str(), "Waiting for resources to be ready in cluster...\n");
  EXPECT_EQ(getter.reads, 0);
}

TEST_F(InstallTest, ListWithoutDefinitionsDoesNotPoll) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kNeverStored);
  ASSERT_TRUE(Install(factory, getter, List({ConfigMap("ns", "a"), ConfigMap("ns", "b")}), out, Poll()));
  EXPECT_EQ(getter.reads, 0);
  EXPECT_EQ(Lines(out.str())[0], "Waiting for resources to be ready in cluster...");
  EXPECT_EQ(cluster.objects.size(), 2U);
}

TEST_F(InstallTest, ClientFailureIsWrapped) {
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  // Widget is not a known kind, so its resource name is the empty string, and that is the name the
  // factory has to refuse.
  cluster.no_client_for.insert("");
  json odd = {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}};
  auto r = Install(factory, getter, List({ConfigMap("ns", "a"), odd, ConfigMap("ns", "b")}), out, Poll());
  ASSERT_FALSE(r);
  // The text ends after "for " because the resource name is empty.
  EXPECT_EQ(r.error().Message(), "Error creating client for resource Widget/w: no client for ");
  EXPECT_EQ(cluster.resources_asked.back().name, "");
  // The config map before the odd object stays created, and the one after it is not attempted.
  EXPECT_EQ(cluster.objects.size(), 1U);
}

TEST(CrdsAreReadyTest, UnsupportedVersionIsNotPrefixed) {
  FakeCluster cluster;
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  json crd = Crd("a", "apiextensions.k8s.io/v2");
  auto r = CrdsAreReady(getter, {&crd});
  ASSERT_FALSE(r);
  // Other failures name the definition, as in "error waiting for a.engine.kessaro.lumora to be
  // ready"; this one comes back bare.
  EXPECT_EQ(r.error().Message(), "unsupported CRD version \"v2\"");
}

TEST(CrdsAreReadyTest, V1Beta1DefinitionsAreReadThroughV1Beta1) {
  FakeCluster cluster;
  FakeFactory factory(cluster);
  std::ostringstream out;
  json crd = Crd("a", "apiextensions.k8s.io/v1beta1");
  // Puts the definition into the cluster first; otherwise the getter would answer NotFound and the
  // check would report not ready.
  ASSERT_TRUE(CreateResource(crd, factory, out));
  FakeCrdGetter getter(cluster, FakeCrdGetter::Mode::kEstablished);
  auto r = CrdsAreReady(getter, {&crd});
  // Two separate answers: whether the check could be made at all, and then whether the definitions
  // are ready.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_THAT(getter.versions, ElementsAre("v1beta1"));
}

TEST(CrdReadyTest, NeedsBothConditionsTrueInAnyOrder) {
  // Wraps a list of conditions in the status object where the readiness checks look for it.
  auto with = [](json conditions) { return json{{"status", {{"conditions", std::move(conditions)}}}}; };
  EXPECT_TRUE(IsV1CRDReady(with(json::parse(R"([{"type":"Established","status":"True"},
      {"type":"NamesAccepted","status":"True"}])"))));
  // An unrelated condition that is False does not count against readiness.
  EXPECT_TRUE(IsV1Beta1CRDReady(with(json::parse(R"([{"type":"Other","status":"False"},
      {"type":"NamesAccepted","status":"True"},{"type":"Established","status":"True"}])"))));
  EXPECT_FALSE(IsV1CRDReady(with(json::parse(R"([{"type":"Established","status":"True"},
      {"type":"NamesAccepted","status":"False"}])"))));
  // A missing condition weighs the same as a False one, and an object with no status at all is
  // simply not ready rather than an error.
  EXPECT_FALSE(IsV1CRDReady(with(json::parse(R"([{"type":"Established","status":"True"}])"))));
  EXPECT_FALSE(IsV1CRDReady(json::object()));
}

// A condition whose type or status is not text (null included) is no condition at all.
TEST(CrdReadyTest, ConditionFieldsOfTheWrongTypeAreAbsent) {
  auto with = [](json conditions) { return json{{"status", {{"conditions", std::move(conditions)}}}}; };
  const json established = {{"type", "Established"}, {"status", "True"}};
  // The expected status is the text "True", so a JSON true does not match. The last two entries
  // are not even objects.
  const json odd[] = {
      {{"type", nullptr}, {"status", "True"}},  {{"type", "NamesAccepted"}, {"status", nullptr}},
      {{"type", 5}, {"status", true}},          {{"type", "NamesAccepted"}, {"status", true}},
      json(nullptr),                            json("NamesAccepted"),
  };
  for (const json& condition : odd) {
    // Every odd entry is tried twice. Beside Established alone it must not stand in for
    // NamesAccepted; placed ahead of two valid conditions, it must not stop the search from
    // reaching them.
    EXPECT_FALSE(IsV1CRDReady(with(json::array({established, condition})))) << condition.dump();
    EXPECT_TRUE(IsV1CRDReady(with(json::array({condition, established,
                                               {{"type", "NamesAccepted"}, {"status", "True"}}}))))
        << condition.dump();
  }
}

TEST(GroupResourcesTest, SplitsAndKeepsOrder) {
  json list = List({ConfigMap("n", "a"), Crd("x"), ConfigMap("n", "b"), Crd("y")});
  ResourceGroup g = GroupResources(list);
  ASSERT_EQ(g.CRDResources.size(), 2U);
  ASSERT_EQ(g.OtherResources.size(), 2U);
  // Addresses are compared, not contents: the groups point into the list without copying. The list
  // must therefore outlive them, and adding items to it could leave the pointers dangling.
  EXPECT_EQ(g.CRDResources[0], &list["items"][1]);
  EXPECT_EQ(g.CRDResources[1], &list["items"][3]);
  EXPECT_EQ(g.OtherResources[0], &list["items"][0]);
  EXPECT_EQ(g.OtherResources[1], &list["items"][2]);
}

TEST(KindToResourceTest, KnownKindsOnly) {
  EXPECT_EQ(KindToResource("BackupStorageLocation"), "backupstoragelocations");
  EXPECT_EQ(KindToResource("ClusterRoleBinding"), "clusterrolebindings");
  // An unknown kind gives an empty name rather than an error; the failure then appears when a
  // client is requested for it.
  EXPECT_EQ(KindToResource("Pod"), "");
}

}  // namespace
}  // namespace kl::installer
