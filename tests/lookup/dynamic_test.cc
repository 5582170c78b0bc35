// Dynamic resource access, DeleteResource and PatchKessaroService against the API server simulator.
#include "lookup/dynamic.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lookup/service_lookup.h"
#include "testing/sim_cluster.h"

namespace kl::lookup {
namespace {

using kl::testing::MustCreate;
using kl::testing::Namespace;

// Gives each test its own simulator, client and factory, so objects, denials and request counts
// never carry over from one test to the next. The steps in SetUp build on each other: the client
// needs the running server and the factory needs the client's rest handle.
class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = kl::testing::StartSim();
    client_.emplace(kl::testing::SimClient(*sim_));
    factory_ = std::make_unique<dynamicFactory>(kube::DynamicClient(client_->rest()));
    // Deployment() below places its objects in this namespace, so it is set up for every test.
    MustCreate(*sim_, Namespace("engine"));
  }

  // Members are destroyed in reverse order of declaration, so the factory and the client go before
  // the server they talk to. Keep the server first.
  std::unique_ptr<kubesim::TestServer> sim_;
  std::optional<kube::Client> client_;
  std::unique_ptr<dynamicFactory> factory_;
};

// Builds a Deployment whose name also serves as the app label in both the selector and the pod
// template, which have to match for a Deployment to be valid. The component=kessaro label is the
// same on all of them, so one selector can match several.
nlohmann::json Deployment(const std::string& name) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", name}, {"namespace", "engine"}, {"labels", {{"component", "kessaro"}}}}},
          {"spec",
           {{"selector", {{"matchLabels", {{"app", name}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", name}}}}},
              {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}}}}}};
}

// Takes an installer client and a plugin client from the same factory and checks that both stay
// within the namespace they were asked for.
TEST_F(DynamicTest, FactoryClientsReachTheResourceInTheirNamespace) {
  installer::ApiResource deployments{.name = "deployments", .namespaced = true};
  auto installer_client = factory_->ClientForGroupVersionResource("apps", "v1", deployments, "engine");
  ASSERT_TRUE(installer_client);
  auto created = (*installer_client)->Create(Deployment("one"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)["metadata"]["namespace"], "engine");
  ASSERT_TRUE((*installer_client)->Create(Deployment("two")));
  MustCreate(*sim_, Namespace("elsewhere"));
  // The third Deployment carries the same component label but lives elsewhere. A client that
  // ignored its namespace would list three items below instead of two, and would delete this one
  // too.
  auto other = Deployment("three");
  other["metadata"]["namespace"] = "elsewhere";
  MustCreate(*sim_, other);

  auto plugin_client = factory_->PluginClientForGroupVersionResource("apps", "v1", deployments, "engine");
  ASSERT_TRUE(plugin_client);
  auto& c = **plugin_client;
  auto listed = c.List({.label_selector = "component=kessaro"});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ((*listed)["items"].size(), 2U) << "narrowed to its namespace";

  // A merge patch combines objects key by key: the stored {component: kessaro} and the sent
  // {patched: yes} give both labels.
  auto patched = c.Patch("one", R"({"metadata":{"labels":{"patched":"yes"}}})");
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ((*patched)["metadata"]["labels"], (nlohmann::json{{"component", "kessaro"}, {"patched", "yes"}}))
      << "a merge patch keeps the other labels";

  auto got = c.Get("one", {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["metadata"]["labels"]["patched"], "yes");

  // The selector matches all three Deployments, so only the client's namespace keeps "three"
  // alive.
  ASSERT_TRUE(c.DeleteCollection({}, {.label_selector = "component=kessaro"}));
  EXPECT_TRUE(sim_->store().List("apps/v1", "Deployment", "engine").empty());
  EXPECT_EQ(sim_->store().List("apps/v1", "Deployment", "elsewhere").size(), 1U);

  // "one" went with the collection, so a second delete has to fail with an error that IsNotFound
  // recognises.
  auto gone = c.Delete("one", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(DynamicTest, WatchDeliversEventsOfTheResource) {
  installer::ApiResource deployments{.name = "deployments", .namespaced = true};
  auto c = factory_->PluginClientForGroupVersionResource("apps", "v1", deployments, "engine");
  ASSERT_TRUE(c);
  // Created before the watch opens. The watch names no resource version, so it starts with an
  // added event for what already exists. The timeout bounds the stream if no event comes.
  MustCreate(*sim_, Deployment("watched"));
  auto stream = (*c)->Watch({.timeout_seconds = 5});
  ASSERT_TRUE(stream) << stream.error().Message();
  // The result has two layers: the outer one holds a possible error, the inner one may hold no
  // event. Both are checked before the event is read.
  auto ev = (*stream)->Next();
  ASSERT_TRUE(ev) << ev.error().Message();
  ASSERT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->type, installer::WatchEventType::kAdded);
  EXPECT_EQ((*ev)->object["metadata"]["name"], "watched");
  (*stream)->Stop();
}

TEST(KindToResourceTest, CoversTheResourceSetKindsOnly) {
  const auto& table = KindToResource();
  // The exact size makes this test fail when a kind is added or dropped, so the table cannot
  // change unnoticed.
  EXPECT_EQ(table.size(), 9U);
  EXPECT_EQ(table.at("BackupStorageLocation"), "backupstoragelocations");
  EXPECT_EQ(table.count("ConfigMap"), 0U);
}

TEST_F(DynamicTest, DeleteResourceWritesItsProgress) {
  MustCreate(*sim_, Deployment("kessaro"));
  MustCreate(*sim_, {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                     {"kind", "ClusterRoleBinding"},
                     {"metadata", {{"name", "kessaro"}}},
                     {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "x"}}},
                     {"subjects", nlohmann::json::array()}});
  struct Case {
    nlohmann::json object;
    std::string want;
  };
  // The rows share one cluster and run in order. The first deletes the Deployment, so the second,
  // with the same object, meets the not-found path. That path still ends with "deleted".
  const Case cases[] = {
      {Deployment("kessaro"), "Deployment/kessaro: attempting to delete resource\nDeployment/kessaro: deleted\n"},
      {Deployment("kessaro"),
       "Deployment/kessaro: attempting to delete resource\nDeployment/kessaro: not found, proceeding\n"
       "Deployment/kessaro: deleted\n"},
      {{{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRoleBinding"}, {"metadata", {{"name", "kessaro"}}}},
       "ClusterRoleBinding/kessaro: attempting to delete resource\nClusterRoleBinding/kessaro: deleted\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = DeleteResource(c.object, *factory_, out);
    // A missing object counts as success, so this holds for the second row as well.
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(out.str(), c.want);
  }
  EXPECT_FALSE(sim_->store().Get("apps/v1", "Deployment", "engine", "kessaro"));
  EXPECT_FALSE(sim_->store().Get("rbac.authorization.k8s.io/v1", "ClusterRoleBinding", "", "kessaro"));
  // The cluster-scoped object was found without a namespace: no "not found" line for it above.
}

TEST_F(DynamicTest, DeleteResourceReturnsOtherFailuresWrapped) {
  MustCreate(*sim_, Deployment("kessaro"));
  // Makes the delete fail for a reason other than not found, the one failure that DeleteResource
  // passes over.
  sim_->Deny({.verb = "delete", .resource = "deployments"});
  std::ostringstream out;
  auto r = DeleteResource(Deployment("kessaro"), *factory_, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsForbidden(r.error()));
  // rfind with position 0 tests for a prefix, which leaves the server's own text after it open.
  EXPECT_EQ(r.error().Message().rfind("Error deleting resource Deployment/kessaro: ", 0), 0U) << r.error().Message();
  // Output stops after the attempt: no "deleted" line may follow a failed delete.
  EXPECT_EQ(out.str(), "Deployment/kessaro: attempting to delete resource\n");
  EXPECT_TRUE(sim_->store().Get("apps/v1", "Deployment", "engine", "kessaro"));
}

class PatchKessaroServiceTest : public DynamicTest {
 protected:
  void SetUp() override {
    // Has to run first, because it creates sim_ and client_ used below.
    DynamicTest::SetUp();
    MustCreate(*sim_, Namespace("svc"));
    // guestcbtenabled starts as true so that a later change to false has a stored key to remove.
    MustCreate(*sim_, {{"apiVersion", "operator.kessaro.lumora/v1alpha1"},
                       {"kind", "KessaroService"},
                       {"metadata", {{"name", "default"}, {"namespace", "svc"}}},
                       {"spec",
                        {{"plugins", {"a"}}, {"version", "v1.14.0"}, {"bucket", "b1"}, {"guestcbtenabled", true}}}});
    auto svc = GetDefaultKessaroServiceForOperation(*client_, "svc", "test");
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = *svc;
  }
  api::KessaroService svc_;
};

TEST_F(PatchKessaroServiceTest, SendsOnlyTheChangeAsAMergePatch) {
  // Someone else changes another field after our read; a merge patch of our change leaves it be.
  auto stored = *sim_->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", "svc", "default");
  // svc_ still says b1 here. A patch built from the whole spec would write b1 back over this
  // value.
  stored["spec"]["bucket"] = "changed-elsewhere";
  ASSERT_TRUE(sim_->store().Update(stored));

  // Drops the requests made so far, so the counts below cover the patch alone.
  sim_->ClearRequests();
  // Saved before the call, because PatchKessaroService refreshes svc_ from the answer.
  auto before_rv = svc_.ResourceVersion();
  // The callback edits the object and the patch is the difference. Here it has to carry the new
  // version and a null for guestcbtenabled, since a merge patch removes a key only through null.
  auto r = PatchKessaroService(*client_, svc_, [](api::KessaroService& s) {
    s.Spec.Version = "v1.15.2_zentavo.1";
    s.Spec.GuestCBTEnabled = false;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(kl::testing::WaitFor([this] { return sim_->Writes() >= 1; }));
  EXPECT_EQ(sim_->Count("patch", "kessaroservices"), 1);
  // Together with the count above, this rules out a second write of another kind.
  EXPECT_EQ(sim_->Writes(), 1);
  EXPECT_EQ(r->Spec.Bucket, "changed-elsewhere") << "the answer refreshes the object";
  EXPECT_EQ(svc_.Spec.Bucket, "changed-elsewhere");
  EXPECT_NE(r->ResourceVersion(), before_rv);

  auto now = *sim_->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", "svc", "default");
  EXPECT_EQ(now["spec"]["version"], "v1.15.2_zentavo.1");
  EXPECT_EQ(now["spec"]["bucket"], "changed-elsewhere");
  EXPECT_FALSE(now["spec"].contains("guestcbtenabled")) << "false is not serialised, so the key is removed";
}

// An empty callback leaves no difference, yet exactly one request must still reach the server.
TEST_F(PatchKessaroServiceTest, AChangeThatEditsNothingStillSendsAPatch) {
  sim_->ClearRequests();
  auto r = PatchKessaroService(*client_, svc_, [](api::KessaroService&) {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(kl::testing::WaitFor([this] { return sim_->Count("patch", "kessaroservices") == 1; }));
}

TEST_F(PatchKessaroServiceTest, PatchFailuresAreWrapped) {
  sim_->Deny({.verb = "patch", .resource = "kessaroservices"});
  auto r = PatchKessaroService(*client_, svc_, [](api::KessaroService& s) { s.Spec.Version = "x"; });
  ASSERT_FALSE(r);
  // The added prefix must not hide the kind of error: callers can still tell a forbidden patch
  // from others.
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_EQ(r.error().Message().rfind("Failed to patch KessaroService: ", 0), 0U) << r.error().Message();
}

}  // namespace
}  // namespace kl::lookup
