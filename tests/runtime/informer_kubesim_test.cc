// The informer against the API server simulator through the real client: each object shape (what
// the server is asked for, what is kept, which events arrive) with a selector and lists in pages, a
// list whose continue token expires, resume after a server restart, relist after 410 (from a watch
// ERROR event and from the watch request's own status), and the manager's cache and client with a
// keys-only watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kubesim/testing/test_server.h"
#include "runtime/informer.h"
#include "runtime/kube_api_client.h"
#include "runtime/builder.h"
#include "runtime/manager.h"
#include "runtime/metrics.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using testing::Eventually;

const GroupVersionKind kDeploy{"apps", "v1", "Deployment"};

// Records handler calls as "add:<key>", "update:<key>", "delete:<key>".
struct Recorder {
  // Guards `events`, which the informer's handlers append to while the test thread polls Get().
  std::mutex mu;
  std::vector<std::string> events;
  std::function<void(const std::string& event)> also;  // runs in the handler, after recording
  ResourceEventHandler Handler() {
    ResourceEventHandler h;
    h.on_add = [this](const ObjectPtr& o, bool) { Push("add:" + ObjectKey(*o)); };
    h.on_update = [this](const ObjectPtr&, const ObjectPtr& n) { Push("update:" + ObjectKey(*n)); };
    h.on_delete = [this](const ObjectPtr& o) { Push("delete:" + ObjectKey(*o)); };
    return h;
  }
  void Push(const std::string& s) {
    {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(s);
    }
    // Called after the lock is released, so the hook may take its time or call Get() itself;
    // std::mutex is not recursive, and a Get() under the lock would deadlock.
    if (also) also(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

// The smallest Deployment the tests need. The label app=x belongs to the pod template and its
// selector; the Deployment itself has no labels, so a label selector on Deployments matches
// nothing here until Create adds some.
nlohmann::json Deployment(const std::string& name) {
  auto d = nlohmann::json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"namespace":"default"},
    "spec":{"selector":{"matchLabels":{"app":"x"}},
            "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
  d["metadata"]["name"] = name;
  return d;
}

// Owns one simulator, one client and at most one running informer. `thread_` is declared last so
// that it is destroyed first: the informer's thread is joined before the informer, client,
// registry and simulator it uses go away.
class InformerKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  // A fresh simulator and a client for it.
  void Connect() {
    sim_ = kubesim::TestServer::Start();
    auto kc = kube::LoadKubeconfigFile(sim_->KubeconfigPath());
    ASSERT_TRUE(kc) << kc.error().Message();
    auto cfg = kube::ResolveRestConfig(*kc);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto scheme = std::make_shared<kube::Scheme>();
    kube::AddBuiltinKinds(*scheme);
    auto client = kube::Client::New(*cfg, scheme);
    ASSERT_TRUE(client) << client.error().Message();
    // The client gets the address of `reg_`, a fixture member that stays in place when Connect is
    // called again. The host given here is the one that appears as a label in the request metrics.
    api_ = std::make_shared<KubeApiClient>(*client, cfg->host, &reg_);
  }
  // Sets the kind and back-off over whatever `o` carries, so callers choose only shape, selector
  // and paging. The back-off can double once: 20 ms, then 40 ms from there on. Returns after the
  // first list is complete, or fails after ten seconds.
  void StartInformer(Duration backoff, InformerOptions o = {}, ResourceEventHandler handler = {}) {
    o.gvk = kDeploy;
    o.backoff_initial = backoff;
    o.backoff_max = backoff * 2;
    informer_ = std::make_unique<Informer>(api_, o);
    // Added before the thread starts, so that the adds of the very first list reach the handler
    // too.
    informer_->AddEventHandler(std::move(handler));
    thread_ = std::jthread([this](std::stop_token st) { informer_->Run(st); });
    ASSERT_TRUE(informer_->WaitForSync({}, std::chrono::seconds(10)));
  }
  void TearDown() override { Stop(); }
  int Requests(const std::string& verb) {
    int n = 0;
    for (const auto& r : sim_->Requests()) {
      if (r.verb == verb && r.resource == "deployments") n++;
    }
    return n;
  }
  // Writes straight into the simulator's store instead of going through the client under test. An
  // empty `app` leaves the object without labels.
  void Create(const std::string& name, const std::string& app = "") {
    auto d = Deployment(name);
    if (!app.empty()) d["metadata"]["labels"] = {{"app", app}};
    ASSERT_TRUE(sim_->store().Create(d));
  }
  // The requests for Deployments of one verb, in order.
  std::vector<kubesim::RequestRecord> RequestsOf(const std::string& verb) {
    std::vector<kubesim::RequestRecord> out;
    for (const auto& r : sim_->Requests()) {
      if (r.verb == verb && r.resource == "deployments") out.push_back(r);
    }
    return out;
  }
  void Stop() {
    // The check lets this run before an informer was started and again after it was stopped: the
    // shape test calls it at the top of each round, and TearDown calls it once more.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  std::unique_ptr<kubesim::TestServer> sim_;
  metrics::Registry reg_;
  std::shared_ptr<KubeApiClient> api_;
  std::unique_ptr<Informer> informer_;
  std::jthread thread_;
};

TEST_F(InformerKubesimTest, ResumesAfterAServerRestartWithoutRelisting) {
  Create("one");
  StartInformer(std::chrono::milliseconds(20));
  EXPECT_NE(informer_->store().Get("default/one"), nullptr);
  // Waiting for the watch request makes the restart hit an informer that has finished its list and
  // moved on to watching.
  ASSERT_TRUE(Eventually([&] { return Requests("watch") == 1; }));
  sim_->Restart(/*keep_store=*/true);
  Create("two");
  ASSERT_TRUE(Eventually([&] { return informer_->store().Get("default/two") != nullptr; }));
  // "two" was written after the restart, yet there is still a single list: it can have arrived
  // only through a watch resumed from the last seen version.
  EXPECT_EQ(Requests("list"), 1);
  EXPECT_GE(Requests("watch"), 1);
  EXPECT_EQ(informer_->ListCount(), 1);
  std::string text = reg_.Render();
  // Lists and watches are both GET requests. The host label was fixed in Connect, so this also
  // needs the simulator to come back at the same URL.
  EXPECT_NE(text.find("rest_client_requests_total{code=\"200\",method=\"GET\",host=\"" + sim_->Url() + "\"}"),
            std::string::npos)
      << text;
}

TEST_F(InformerKubesimTest, RelistsAfterTheHistoryWasCompacted) {
  Create("one");
  // The long back-off leaves time for the Create and Compact below. With a few milliseconds the
  // informer could resume before the compaction and receive "missed" from the history, and the
  // list count would stay at 1.
  StartInformer(std::chrono::milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return sim_->store().WatcherCount() == 1; }));
  // While the informer waits to reconnect: a change, then the history goes.
  sim_->DropWatches();
  Create("missed");
  sim_->store().Compact();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
  EXPECT_NE(informer_->store().Get("default/missed"), nullptr);
}

TEST_F(InformerKubesimTest, RelistsWhenTheWatchRequestAnswers410) {
  StartInformer(std::chrono::milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return sim_->store().WatcherCount() == 1; }));
  // Armed before the watches are dropped, because the informer reconnects within milliseconds. A
  // count of 1 spends the fault on that one request, so the watch after the relist succeeds.
  sim_->InjectFault({.verb = "watch", .group = "apps", .resource = "deployments", .count = 1, .status = 410});
  sim_->DropWatches();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
  // Shows that the informer goes on delivering after the relist instead of stopping at the 410.
  Create("after");
  ASSERT_TRUE(Eventually([&] { return informer_->store().Get("default/after") != nullptr; }));
}

// For every shape: the form asked of the server, what the store keeps, and the events of a label
// selection read in pages of two.
TEST_F(InformerKubesimTest, EachShapeWithASelectorInPages) {
  const std::string whole = "application/json";
  struct Case {
    ObjectShape shape;
    std::string list_accept;
    std::string watch_accept;
    // JSON pointers that must be present in the stored object; `not_kept` lists those that must be
    // absent.
    std::vector<std::string> kept;
    std::vector<std::string> not_kept;
  };
  // Metadata and keys are requested as partial objects, while named spec fields need the whole
  // object from the server and are cut down in the client. The last case leaves /spec/replicas out
  // of `kept` because Deployment() sets none; the update further down adds it.
  const std::vector<Case> cases = {
      {ObjectShape::Whole(), whole, whole, {"/spec/selector", "/spec/template", "/metadata/labels"}, {}},
      {ObjectShape::Metadata(), kube::kAcceptPartialObjectMetadataList, kube::kAcceptPartialObjectMetadata,
       {"/metadata/labels", "/metadata/uid", "/metadata/creationTimestamp"}, {"/spec", "/status"}},
      {ObjectShape::Keys(), kube::kAcceptPartialObjectMetadataList, kube::kAcceptPartialObjectMetadata,
       {"/metadata/name", "/metadata/namespace", "/metadata/resourceVersion"},
       {"/spec", "/metadata/labels", "/metadata/uid", "/metadata/creationTimestamp"}},
      {ObjectShape::Fields({"/spec/replicas", "/spec/selector"}), whole, whole,
       {"/spec/selector", "/metadata/labels", "/metadata/uid"}, {"/spec/template", "/metadata/creationTimestamp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.String());
    // The old informer must stop before Connect and StartInformer replace the members, since its
    // thread reaches the informer through `informer_`. The fresh simulator also starts the request
    // log anew for the exact counts below.
    Stop();
    Connect();
    for (const char* n : {"web-1", "web-2", "web-3"}) Create(n, "web");
    Create("other", "db");
    Recorder rec;
    InformerOptions o;
    o.shape = c.shape;
    o.label_selector = "app=web";
    // Three objects match the selector, so pages of two give two list requests: web-1 and web-2,
    // then web-3.
    o.page_size = 2;
    StartInformer(std::chrono::milliseconds(20), o, rec.Handler());
    EXPECT_EQ(informer_->store().Keys(), (std::vector<std::string>{"default/web-1", "default/web-2", "default/web-3"}));
    auto lists = RequestsOf("list");
    ASSERT_EQ(lists.size(), 2u);
    for (const auto& l : lists) {
      EXPECT_EQ(l.accept, c.list_accept);
      EXPECT_NE(l.path.find("limit=2"), std::string::npos) << l.path;
      EXPECT_NE(l.path.find("labelSelector=app%3Dweb"), std::string::npos) << l.path;
    }
    // The first page's continue token has to come back in the second request, together with the
    // same limit and selector checked above.
    EXPECT_NE(lists[1].path.find("continue="), std::string::npos) << lists[1].path;
    ASSERT_TRUE(Eventually([&] { return RequestsOf("watch").size() == 1; }));
    EXPECT_EQ(RequestsOf("watch")[0].accept, c.watch_accept);

    auto obj = informer_->store().Get("default/web-1");
    ASSERT_NE(obj, nullptr);
    // A partial answer names its kind PartialObjectMetadata; the stored object must carry the real
    // kind and version in every shape.
    EXPECT_EQ(obj->value("kind", ""), "Deployment");
    EXPECT_EQ(obj->value("apiVersion", ""), "apps/v1");
    for (const auto& f : c.kept) EXPECT_TRUE(obj->contains(Json::json_pointer(f))) << f << " in " << obj->dump();
    for (const auto& f : c.not_kept) EXPECT_FALSE(obj->contains(Json::json_pointer(f))) << f << " in " << obj->dump();

    // Changes inside and outside the selection.
    auto web1 = sim_->store().Get("apps/v1", "Deployment", "default", "web-1");
    ASSERT_TRUE(web1);
    (*web1)["spec"]["replicas"] = 3;
    ASSERT_TRUE(sim_->store().Update(*web1));
    // Outside the selection, so no event may come of it. It is written between the update and the
    // relabelling: a stray event would land in the middle of the sequence compared below.
    Create("late", "db");
    auto other = sim_->store().Get("apps/v1", "Deployment", "default", "other");
    ASSERT_TRUE(other);
    (*other)["metadata"]["labels"]["app"] = "web";
    // The new label moves the object into the selection, and the watch reports that as an add
    // although the object has existed since before the list.
    ASSERT_TRUE(sim_->store().Update(*other));
    ASSERT_TRUE(sim_->store().Delete("apps/v1", "Deployment", "default", "web-2"));
    // Three adds from the list, then one update, one add and one delete from the watch.
    ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 6; }));
    EXPECT_EQ(rec.Get(), (std::vector<std::string>{"add:default/web-1", "add:default/web-2", "add:default/web-3",
                                                    "update:default/web-1", "add:default/other",
                                                    "delete:default/web-2"}));
    auto updated = informer_->store().Get("default/web-1");
    ASSERT_NE(updated, nullptr);
    // The replica change is invisible in the metadata and keys shapes, but the new resource
    // version must be stored there as well.
    EXPECT_EQ(ResourceVersionOf(*updated),
              ResourceVersionOf(*sim_->store().Get("apps/v1", "Deployment", "default", "web-1")));
    if (c.shape.kind == ObjectShape::Kind::kWhole || c.shape.kind == ObjectShape::Kind::kFields) {
      EXPECT_EQ(updated->value("/spec/replicas"_json_pointer, 0), 3);
    }
    EXPECT_EQ(informer_->store().Get("default/late"), nullptr);
  }
}

// The history goes while the first page is handled: the next page's token has expired, so the list
// starts over; the object deleted meanwhile leaves at the end of the list.
TEST_F(InformerKubesimTest, ListStartsOverWhenItsContinueTokenExpired) {
  for (const char* n : {"d1", "d2", "d3", "d4"}) Create(n);
  Recorder rec;
  bool compacted = false;
  // Runs inside the add handler for d2, the last object of the first page, so the deletion and
  // compaction happen before the second page is requested. `compacted` limits it to one run.
  rec.also = [&](const std::string& event) {
    if (event != "add:default/d2" || compacted) return;
    compacted = true;
    ASSERT_TRUE(sim_->store().Delete("apps/v1", "Deployment", "default", "d1"));
    sim_->store().Compact();
  };
  InformerOptions o;
  o.shape = ObjectShape::Keys();
  o.page_size = 2;
  StartInformer(std::chrono::milliseconds(20), o, rec.Handler());
  // Page one gives d1 and d2, and the second request answers 410. The restarted list gives d2 and
  // d3, then d4: d2 is already stored and becomes an update. d1 was in neither new page, so it is
  // deleted once the list is complete.
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"add:default/d1", "add:default/d2", "update:default/d2",
                                                  "add:default/d3", "add:default/d4", "delete:default/d1"}));
  std::vector<int> codes;
  for (const auto& l : RequestsOf("list")) codes.push_back(l.code);
  EXPECT_EQ(codes, (std::vector<int>{200, 410, 200, 200}));
  // Counts completed lists, not requests: four requests and one restart still make one list.
  EXPECT_EQ(informer_->ListCount(), 1);
  EXPECT_EQ(informer_->store().Keys(), (std::vector<std::string>{"default/d2", "default/d3", "default/d4"}));
}

// The manager with a whole-object primary watch and a keys-only Deployment watch: Deployment events
// enqueue, reads of Deployments go to the server (no informer holds them whole) while reads of the
// primary kind come from the cache.
TEST_F(InformerKubesimTest, KeysOnlyWatchThroughTheManager) {
  const GroupVersionKind cm{"", "v1", "ConfigMap"};
  ASSERT_TRUE(sim_->store().Create(
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "primary"}, {"namespace", "default"}}}}));
  Create("one");
  ManagerOptions mo;
  mo.informer_defaults.backoff_initial = std::chrono::milliseconds(5);
  mo.cache_sync_timeout = std::chrono::seconds(30);
  auto mgr = Manager::New(api_, mo);
  ASSERT_TRUE(mgr) << mgr.error().Message();
  std::mutex mu;
  std::vector<std::string> seen;
  auto client = (*mgr)->GetClient();
  // Runs for keys from both watches. It reads the primary by its fixed name and then tries a
  // Deployment under the request's own key: default/one is recorded with the suffix " deployment",
  // default/primary without it, and a missing Deployment is no error.
  auto reconciler = ReconcilerFromFunc([&](const ReconcileContext&, const Request& r) -> Result<ReconcileResult> {
    auto primary = client->Get(cm, "default", "primary");
    if (!primary) return Fail(primary.error());
    std::lock_guard<std::mutex> l(mu);
    auto d = client->Get(kDeploy, r.namespace_name, r.name);
    seen.push_back(r.Key() + (d ? " deployment" : ""));
    return ReconcileResult{};
  });
  // The Deployment watch enqueues the Deployment's own key rather than that of a ConfigMap, which
  // is why the reconciler sees default/one and default/two.
  auto built = Builder(**mgr)
                   .For(cm)
                   .Watches(kDeploy, EnqueueRequestForObject(), {Predicate::Fixed(true, true, false, false)},
                            ObjectShape::Keys())
                   .Complete(reconciler);
  ASSERT_TRUE(built) << built.error().Message();
  std::stop_source stop;
  std::jthread run([&] { ASSERT_TRUE((*mgr)->Start(stop.get_token())); });
  auto has = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  };
  ASSERT_TRUE(Eventually([&] { return has("default/one deployment") && has("default/primary"); }));
  Create("two");
  ASSERT_TRUE(Eventually([&] { return has("default/two deployment"); }));
  // The thread's lambda takes its token from `stop`, not from the jthread, so the stop must be
  // requested here before join() can return.
  stop.request_stop();
  run.join();

  EXPECT_NE((*mgr)->GetCache().FindInformer(kDeploy, ObjectShape::Keys()), nullptr);
  // Without a shape the lookup finds whole-object informers only. There is none for Deployments,
  // which is what sends their reads to the server.
  EXPECT_EQ((*mgr)->GetCache().FindInformer(kDeploy), nullptr);
  // At least one get each for "one" and "two"; the lookup made for default/primary can add more.
  EXPECT_GE(Requests("get"), 2) << "Deployments are read from the server";
  EXPECT_EQ(sim_->Count("get", "configmaps"), 0) << "the primary kind is read from the cache";
  for (const auto& r : RequestsOf("list")) EXPECT_EQ(r.accept, kube::kAcceptPartialObjectMetadataList);
}

}  // namespace
}  // namespace kl::runtime
