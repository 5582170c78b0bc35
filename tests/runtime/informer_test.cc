/*
 * Checks the informer, its object shapes, the store and the cached client against FakeApi, an
 * in-process API that logs each call and fails on request. The informer tests put objects into it,
 * run an Informer on its own thread and compare the recorded handler events, the store's content
 * and the logged list and watch calls. Objects put before the start arrive through the list, later
 * ones through the watch. The order of steps matters: a failure is queued before the call it
 * should hit, and a test waits for the watch to be open before disturbing it.
 */
#include "runtime/informer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "fake_api.h"
#include "runtime/cache.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using testing::Eventually;
using testing::FakeApi;

const GroupVersionKind kDeploy{"apps", "v1", "Deployment"};
const GroupVersionKind kSecret{"", "v1", "Secret"};

// Carries managedFields and a pod template so that the shape tests have something to see dropped.
// It names no kind or apiVersion, yet stored objects are expected to have both.
Json Deployment(const std::string& ns, const std::string& name, int replicas = 1) {
  return {{"metadata", {{"namespace", ns}, {"name", name}, {"managedFields", Json::array({{{"manager", "x"}}})}}},
          {"spec", {{"replicas", replicas}, {"template", {{"spec", {{"containers", Json::array()}}}}}}}};
}

// The back-off of 1 to 5 ms keeps tests that force retries quick; the default starts at 800 ms.
InformerOptions FastOptions(ObjectShape shape = {}) {
  InformerOptions o;
  o.gvk = kDeploy;
  o.shape = std::move(shape);
  o.backoff_initial = std::chrono::milliseconds(1);
  o.backoff_max = std::chrono::milliseconds(5);
  return o;
}

// Records handler calls as "add:<key>", "update:<key>:<replicas>", "delete:<key>".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  ResourceEventHandler Handler() {
    ResourceEventHandler h;
    h.on_add = [this](const ObjectPtr& o, bool) { Push("add:" + ObjectKey(*o)); };
    h.on_update = [this](const ObjectPtr&, const ObjectPtr& n) {
      // A shape that drops the spec has no replicas, and the fallback then shows in the event: a
      // keys-only update of a/o2 is recorded as "update:a/o2:-1".
      Push("update:" + ObjectKey(*n) + ":" + std::to_string(n->value("/spec/replicas"_json_pointer, -1)));
    };
    h.on_delete = [this](const ObjectPtr& o) { Push("delete:" + ObjectKey(*o)); };
    return h;
  }
  void Push(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  bool Has(const std::string& s) {
    // Searches a copy, so the lock is held for the copying alone and the informer's handlers are
    // not kept waiting.
    auto e = Get();
    return std::find(e.begin(), e.end(), s) != e.end();
  }
};

// Holds one fake API, one informer and one recorder per test. `thread_` comes last so that it is
// joined before the members its handlers use are destroyed.
class InformerTest : public ::testing::Test {
 protected:
  void Start(ObjectShape shape = {}, std::int64_t page_size = 500) {
    auto o = FastOptions(std::move(shape));
    o.page_size = page_size;
    informer_ = std::make_unique<Informer>(api_, o);
    // Has to precede the thread, or the adds of the first list could be missed.
    informer_->AddEventHandler(rec_.Handler());
    thread_ = std::jthread([this](std::stop_token st) { informer_->Run(st); });
    // Start returns once the first list is complete; the watch may not be open yet, so tests that
    // depend on it call WaitForWatches as well.
    ASSERT_TRUE(informer_->WaitForSync({}, std::chrono::seconds(10)));
  }
  void TearDown() override {
    // The shape test calls this between its rounds, so it must accept being run more than once.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::unique_ptr<Informer> informer_;
  Recorder rec_;
  std::jthread thread_;
};

TEST_F(InformerTest, ListsThenWatchesFromTheListResourceVersion) {
  api_->Put(kDeploy, Deployment("a", "one"));
  api_->Put(kDeploy, Deployment("b", "two"));
  // Taken after the last write and before the start, so it is the version the list will report. A
  // watch from exactly there neither misses a change made after the list nor repeats one already
  // in it.
  std::string list_rv = std::to_string(api_->CurrentResourceVersion());
  Start();
  EXPECT_TRUE(informer_->HasSynced());
  EXPECT_EQ(informer_->store().Size(), 2u);
  EXPECT_EQ(informer_->store().List("a").size(), 1u);
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  auto watches = api_->CallsOf("watch", "Deployment");
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(watches[0].resource_version, list_rv);
  // The latest state in pages of 500, whole objects.
  auto list = api_->CallsOf("list", "Deployment")[0];
  EXPECT_EQ(list.resource_version, "");
  EXPECT_EQ(list.body, Json({{"limit", 500}, {"continue", ""}, {"metadataOnly", false}}));

  api_->Put(kDeploy, Deployment("a", "one", 3));
  api_->Delete(kDeploy, "b", "two");
  api_->Put(kDeploy, Deployment("c", "three"));
  // Waits for the last of the three writes; the earlier two must then be recorded already, and the
  // full sequence can be compared.
  ASSERT_TRUE(Eventually([&] { return rec_.Has("add:c/three"); }));
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"add:a/one", "add:b/two", "update:a/one:3", "delete:b/two",
                                                   "add:c/three"}));
  EXPECT_EQ(informer_->store().Get("b/two"), nullptr);
  EXPECT_EQ(informer_->store().Get("a/one")->value("/spec/replicas"_json_pointer, 0), 3);
}

TEST_F(InformerTest, ResumesFromTheLastResourceVersionAfterADroppedConnection) {
  api_->Put(kDeploy, Deployment("a", "one"));
  Start();
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  api_->Put(kDeploy, Deployment("a", "one", 2));
  ASSERT_TRUE(Eventually([&] { return rec_.Has("update:a/one:2"); }));
  // Read after the update was delivered, so it is the last version the informer has seen. Without
  // that wait the drop could come first, and the second watch would rightly ask for an older
  // version.
  std::string seen_rv = std::to_string(api_->CurrentResourceVersion());
  api_->DropWatches();
  // Written while no watch is open: must arrive through the resumed watch.
  api_->Put(kDeploy, Deployment("a", "two"));
  ASSERT_TRUE(Eventually([&] { return rec_.Has("add:a/two"); }));
  auto watches = api_->CallsOf("watch", "Deployment");
  ASSERT_GE(watches.size(), 2u);
  EXPECT_EQ(watches[1].resource_version, seen_rv);
  EXPECT_EQ(api_->CallsOf("list", "Deployment").size(), 1u) << "a dropped connection must not cause a relist";
}

TEST_F(InformerTest, RelistsWhenTheWatchReportsExpiredHistory) {
  api_->Put(kDeploy, Deployment("a", "keep"));
  api_->Put(kDeploy, Deployment("a", "gone"));
  Start();
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  // Unseen by the watch: one object deleted, one added, then the history is compacted away.
  api_->PauseWatches(true);
  api_->Delete(kDeploy, "a", "gone");
  api_->Put(kDeploy, Deployment("a", "new"));
  api_->Compact();
  api_->ExpireWatches();
  api_->PauseWatches(false);
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
  // Both events come from comparing the new list with the store: "gone" is stored but not listed,
  // "new" is listed but not stored.
  ASSERT_TRUE(Eventually([&] { return rec_.Has("delete:a/gone") && rec_.Has("add:a/new"); }));
  auto lists = api_->CallsOf("list", "Deployment");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].resource_version, "") << "after 410 the relist is a consistent read";
  EXPECT_EQ(informer_->store().Keys(), (std::vector<std::string>{"a/keep", "a/new"}));
}

// An ERROR event is the server's Status; one whose members have the wrong types (a server fault or a
// hostile one) is a watch error like any other: the informer watches again and keeps delivering.
TEST_F(InformerTest, SurvivesAnErrorEventWithMalformedStatus) {
  Start();
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  // In turn: members of the wrong type, a code too large for 32 bits, the largest unsigned 64-bit
  // number with a null reason, and a status that is a bare string.
  for (const Json& status : {Json{{"code", "410"}, {"reason", 410}, {"message", {1}}}, Json{{"code", 99999999999}},
                             Json{{"code", 18446744073709551615u}, {"reason", nullptr}}, Json("not an object")}) {
    // Counted before the error is sent, so a larger number afterwards proves that a new watch was
    // opened because of it.
    auto watches = api_->CallsOf("watch", "Deployment").size();
    api_->ExpireWatches(status);
    ASSERT_TRUE(Eventually([&] { return api_->CallsOf("watch", "Deployment").size() > watches; })) << status.dump();
  }
  api_->Put(kDeploy, Deployment("a", "after"));
  ASSERT_TRUE(Eventually([&] { return rec_.Has("add:a/after"); }));
}

TEST_F(InformerTest, RelistsWhenTheWatchRequestItselfAnswers410) {
  Start();
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  // Queued before the drop, since the informer reconnects almost at once. The 410 here is the
  // answer to the watch request; no ERROR event is involved.
  api_->FailNext("watch", Error::FromStatus({410, "Gone", "too old resource version"}));
  api_->DropWatches();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
}

TEST_F(InformerTest, RetriesAFailedListWithBackoff) {
  api_->FailNext("list", Error::FromStatus({500, "InternalError", "etcd down"}));
  api_->Put(kDeploy, Deployment("a", "one"));
  Start();
  EXPECT_EQ(informer_->store().Size(), 1u);
  // One failed call and one good one; the failure must not reach the handlers or end the informer.
  EXPECT_EQ(api_->CallsOf("list", "Deployment").size(), 2u);
}

// The back-off between failed lists, on the fake clock: 800 ms doubling, stretched by the jitter
// (here a fixed half), and nothing listed before a wait has passed.
TEST(InformerBackoffTest, FailedListsWaitTheJitteredDoublingBackOff) {
  auto api = std::make_shared<FakeApi>();
  // The first three lists fail and the fourth succeeds, which gives exactly three waits to
  // measure.
  for (int i = 0; i < 3; ++i) api->FailNext("list", Error::FromStatus({500, "InternalError", "etcd down"}));
  api->Put(kDeploy, Deployment("a", "one"));
  auto clock = std::make_shared<FakeClock>();
  InformerOptions o;
  o.gvk = kDeploy;
  o.clock = clock;
  // A random value of 0.5 stretches each wait by half: 800 ms becomes 1200, 1600 becomes 2400 and
  // 3200 becomes 4800.
  o.random = [] { return 0.5; };
  Informer informer(api, o);
  std::jthread run([&](std::stop_token st) { informer.Run(st); });
  auto lists = [&] { return api->CallsOf("list", "Deployment").size(); };
  // Each wait: the list count it follows, and its length (backoff x 1.5).
  const std::pair<std::size_t, std::chrono::milliseconds> waits[] = {{1, std::chrono::milliseconds(1200)},
                                                                     {2, std::chrono::milliseconds(2400)},
                                                                     {3, std::chrono::milliseconds(4800)}};
  for (auto [listed, wait] : waits) {
    // The informer must already be waiting on the clock. Advancing earlier would use up time
    // before its wait began, and the wait would then end later than the test expects.
    ASSERT_TRUE(testing::AwaitClockWaiters(*clock, 1)) << "after list " << listed;
    EXPECT_EQ(lists(), listed);
    // Stops one millisecond short, at 1199 ms in the first round: the informer must still be
    // waiting and must not have listed. The last millisecond then releases it.
    clock->Advance(wait - std::chrono::milliseconds(1));
    ASSERT_TRUE(testing::AwaitClockWaiters(*clock, 1));
    EXPECT_EQ(lists(), listed) << "listed again before " << wait.count() << " ms";
    clock->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return lists() == listed + 1; })) << "after " << wait.count() << " ms";
  }
  ASSERT_TRUE(informer.WaitForSync({}, std::chrono::seconds(10)));
  EXPECT_EQ(informer.store().Size(), 1u);
}

// What each shape asks of the server and keeps: whole objects, metadata, keys, named fields.
TEST_F(InformerTest, EachShapeAsksForAndKeepsOnlyItsPart) {
  Json source = Deployment("a", "one");
  source["metadata"]["labels"] = {{"app", "x"}};
  source["metadata"]["annotations"] = {{"note", "n"}};
  source["metadata"]["uid"] = "u-1";
  source["spec"]["infrastructureRef"] = {{"name", "infra"}};
  struct Case {
    ObjectShape shape;
    bool metadata_only;                   // asked of the server
    std::vector<std::string> kept;        // JSON pointers present in the stored object
    std::vector<std::string> not_kept;
  };
  // Named fields need whole objects from the server as soon as one lies outside the metadata; with
  // /metadata/annotations alone, metadata is enough. Labels and uid are kept without being named,
  // annotations are not, and managedFields survives only in whole objects.
  const std::vector<Case> cases = {
      {ObjectShape::Whole(), false, {"/spec/replicas", "/metadata/managedFields", "/metadata/annotations"}, {}},
      {ObjectShape::Metadata(), true, {"/metadata/annotations", "/metadata/labels", "/metadata/uid"},
       {"/spec", "/metadata/managedFields"}},
      {ObjectShape::Keys(), true, {"/metadata/name", "/metadata/namespace", "/metadata/resourceVersion"},
       {"/spec", "/metadata/labels", "/metadata/uid", "/metadata/annotations"}},
      {ObjectShape::Fields({"/spec/infrastructureRef"}), false,
       {"/spec/infrastructureRef/name", "/metadata/labels", "/metadata/uid", "/metadata/resourceVersion"},
       {"/spec/replicas", "/spec/template", "/metadata/annotations", "/metadata/managedFields"}},
      {ObjectShape::Fields({"/metadata/annotations"}), true, {"/metadata/annotations", "/metadata/labels"},
       {"/spec", "/metadata/managedFields"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.String());
    TearDown();
    // A new fake gives each round an empty call log, so index 0 below is this round's first call.
    api_ = std::make_shared<FakeApi>();
    // Needs no lock, as the informer's thread was joined just above.
    rec_.events.clear();
    api_->Put(kDeploy, source);
    Start(c.shape);
    // Sent after the first list, so it arrives through the watch. That covers the second way into
    // the store and guarantees a logged watch call to inspect.
    api_->Put(kDeploy, Deployment("a", "two"));
    ASSERT_TRUE(Eventually([&] { return rec_.Has("add:a/two"); }));
    EXPECT_EQ(api_->CallsOf("list", "Deployment")[0].body["metadataOnly"], c.metadata_only);
    EXPECT_EQ(api_->CallsOf("watch", "Deployment")[0].body["metadataOnly"], c.metadata_only);
    auto obj = informer_->store().Get("a/one");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->value("kind", ""), "Deployment");
    EXPECT_EQ(obj->value("apiVersion", ""), "apps/v1");
    EXPECT_EQ(NameOf(*obj), "one");
    EXPECT_EQ(NamespaceOf(*obj), "a");
    EXPECT_EQ(ResourceVersionOf(*obj), ResourceVersionOf(api_->Objects("Deployment").at("a/one")));
    for (const auto& f : c.kept) EXPECT_TRUE(obj->contains(Json::json_pointer(f))) << f << " in " << obj->dump();
    for (const auto& f : c.not_kept) EXPECT_FALSE(obj->contains(Json::json_pointer(f))) << f << " in " << obj->dump();
    EXPECT_EQ(informer_->store().List("a").size(), 2u);
  }
}

// Pages of two: the handlers see each page's objects as they come. The continue token expires half
// way (an object already listed was deleted meanwhile): the list starts over, the objects seen
// again arrive as updates, and the deleted one goes at the end of the list.
TEST_F(InformerTest, ListsInPagesAndStartsOverWhenTheContinueTokenExpires) {
  for (const char* n : {"o1", "o2", "o3", "o4", "o5"}) api_->Put(kDeploy, Deployment("a", n));
  // Armed before Start, because the whole paged list, restart included, runs before Start returns.
  api_->DeleteAndCompactBeforeNextContinue("a/o1");
  Start(ObjectShape::Keys(), /*page_size=*/2);
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"add:a/o1", "add:a/o2", "update:a/o2:-1", "add:a/o3", "add:a/o4",
                                                   "add:a/o5", "delete:a/o1"}));
  std::vector<std::string> continues;
  for (const auto& call : api_->CallsOf("list", "Deployment")) {
    EXPECT_EQ(call.body["limit"], 2);
    EXPECT_EQ(call.body["metadataOnly"], true);
    // The tokens are opaque, so the test records just whether one was sent.
    continues.push_back(call.body["continue"].get<std::string>().empty() ? "first" : "next");
  }
  // o1 o2 | (expired) || o2 o3 | o4 o5
  EXPECT_EQ(continues, (std::vector<std::string>{"first", "next", "first", "next"}));
  EXPECT_EQ(informer_->store().Keys(), (std::vector<std::string>{"a/o2", "a/o3", "a/o4", "a/o5"}));
  // Four requests were made, but the restart belongs to the same list and is not counted on its
  // own.
  EXPECT_EQ(informer_->ListCount(), 1);
}

TEST(ObjectShapeTest, ReducesWholeAndPartialObjectsAlike) {
  Json whole = {{"apiVersion", "apps/v1"},
                {"kind", "Deployment"},
                {"metadata",
                 {{"name", "x"},
                  {"namespace", "n"},
                  {"resourceVersion", "7"},
                  {"uid", "u"},
                  {"labels", {{"a", "b"}}},
                  {"finalizers", {"f"}},
                  {"managedFields", Json::array({{{"manager", "m"}}})}}},
                {"spec", {{"ref", {{"name", "r"}}}, {"list", {1, 2}}}}};
  // The same metadata as the server sends it in a partial answer, under a kind of its own. Reduce
  // must put back the kind it is given, so both forms give equal results.
  Json partial = {{"apiVersion", "meta.k8s.io/v1"}, {"kind", "PartialObjectMetadata"}, {"metadata", whole["metadata"]}};
  Json meta = whole["metadata"];
  meta.erase("managedFields");
  struct Case {
    ObjectShape shape;
    Json want;
  };
  // In the last case /spec/missing leaves no trace, and /spec/list/1 picks the second element of
  // [1, 2]: it keeps its index, with null filling the place before it.
  const std::vector<Case> cases = {
      {ObjectShape::Metadata(), {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", meta}}},
      {ObjectShape::Keys(),
       {{"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "x"}, {"namespace", "n"}, {"resourceVersion", "7"}}}}},
      {ObjectShape::Fields({"/metadata/finalizers", "/spec/missing", "/spec/list/1"}),
       {{"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata",
         {{"name", "x"}, {"namespace", "n"}, {"resourceVersion", "7"}, {"uid", "u"}, {"labels", {{"a", "b"}}},
          {"finalizers", {"f"}}}},
        {"spec", {{"list", {nullptr, 2}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.String());
    EXPECT_EQ(c.shape.Reduce(Json(whole), kDeploy), c.want);
    // The partial form has no spec, so it is tried only with shapes that metadata alone can
    // satisfy; the last case is reduced from the whole object only.
    if (c.shape.FromMetadata()) {
      EXPECT_EQ(c.shape.Reduce(Json(partial), kDeploy), c.want);
    }
  }
  EXPECT_TRUE(ObjectShape::Fields({"/spec/ref"}).Validate());
  auto bad = ObjectShape::Fields({"/spec/ok", "spec/ref"}).Validate();
  ASSERT_FALSE(bad);
  // The message names the path at fault, here the second one, which lacks its leading slash.
  EXPECT_EQ(bad.error().Message(), "invalid field path \"spec/ref\": not a JSON pointer");
  // Order and repetition do not count: b, a, b asks for the same fields as a, b.
  EXPECT_EQ(ObjectShape::Fields({"/b", "/a", "/b"}), ObjectShape::Fields({"/a", "/b"}));
  EXPECT_FALSE(ObjectShape::Fields({"/metadata/labels", "/spec"}).FromMetadata());
}

// Readers keep what they derived from a store until its generation moves: every change must move it,
// and reads must not.
TEST(StoreTest, TheGenerationMovesOnWithEveryChangeOnly) {
  Store store(ObjectShape::Kind::kMetadata, kDeploy);
  auto object = [](const std::string& rv) {
    return std::make_shared<const Json>(Json{{"metadata", {{"name", "x"}, {"namespace", "n"}, {"resourceVersion", rv}}}});
  };
  // The checks are relative to this value, so the generation may start at whatever number the
  // store chooses.
  const auto start = store.Generation();
  store.Upsert("n/x", object("1"));
  EXPECT_EQ(store.Generation(), start + 1);
  store.Upsert("n/x", object("2"));  // replaced
  EXPECT_EQ(store.Generation(), start + 2);
  (void)store.Get("n/x");
  (void)store.List();
  // Removing an absent key returns null and changes nothing, so readers may keep what they
  // derived.
  EXPECT_EQ(store.Remove("n/absent"), nullptr);
  EXPECT_EQ(store.Generation(), start + 2);
  EXPECT_NE(store.Remove("n/x"), nullptr);
  EXPECT_EQ(store.Generation(), start + 3);
}

TEST(CachedClientTest, ReadsWatchedKindsFromTheCacheAndOthersFromTheServer) {
  auto api = std::make_shared<FakeApi>();
  api->Put(kDeploy, Deployment("a", "one"));
  api->Put(kSecret, {{"metadata", {{"namespace", "a"}, {"name", "s"}}}, {"data", {{"k", "dg=="}}}});
  InformerOptions defaults = FastOptions();
  Cache cache(api, CacheOptions{defaults, {}});
  cache.GetInformer(kDeploy);
  std::stop_source stop;
  std::jthread runner([&] { cache.Start(stop.get_token()); });
  ASSERT_TRUE(cache.WaitForCacheSync({}, std::chrono::seconds(10)));
  CachedClient client(api, &cache);

  auto gets_before = api->CallsOf("get", "Deployment").size();
  auto d = client.Get(kDeploy, "a", "one");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(api->CallsOf("get", "Deployment").size(), gets_before) << "cached kinds are not fetched";
  // The cache answers for a name it does not hold, with an error worded like the API server's:
  // plural resource, group and quoted name.
  auto missing = client.Get(kDeploy, "a", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "deployments.apps \"nope\" not found");
  // An empty namespace lists across all namespaces.
  ASSERT_TRUE(client.List(kDeploy, "", {}));
  EXPECT_EQ(client.List(kDeploy, "", {})->items.size(), 1u);

  // No informer was registered for Secrets, so this read goes to the server and must leave no list
  // or watch behind.
  auto s = client.Get(kSecret, "a", "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(api->CallsOf("get", "Secret").size(), 1u);
  EXPECT_EQ(cache.FindInformer(kSecret), nullptr) << "a read must not start a cache of Secrets";
  EXPECT_TRUE(api->CallsOf("list", "Secret").empty());
  EXPECT_TRUE(api->CallsOf("watch", "Secret").empty());

  // Informers of reduced shapes cannot answer whole-object reads.
  cache.GetInformer(kSecret, ObjectShape::Metadata());
  cache.GetInformer(kSecret, ObjectShape::Keys());
  EXPECT_NE(cache.FindInformer(kSecret, ObjectShape::Keys()), cache.FindInformer(kSecret, ObjectShape::Metadata()));
  EXPECT_EQ(cache.FindInformer(kSecret), nullptr);
  ASSERT_TRUE(cache.WaitForCacheSync({}, std::chrono::seconds(10)));
  auto full = client.Get(kSecret, "a", "s");
  ASSERT_TRUE(full);
  // Both Secret informers drop `data`, so its presence shows that the object came from the server.
  EXPECT_TRUE(full->contains("data"));
  // The runner waits on this source, not on its own jthread token; without the request, its
  // destructor would join forever.
  stop.request_stop();
}

// The benchmark's reference: every watch, whatever shape it asks for, shares one informer of whole
// objects, and reads of the kind are served from it.
TEST(CachedClientTest, WholeObjectCachesIgnoreTheShapeAsked) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole objects" : "shapes as asked");
    auto api = std::make_shared<FakeApi>();
    api->Put(kDeploy, Deployment("a", "one", 3));
    CacheOptions options{FastOptions(), {}};
    options.whole_objects = whole;
    Cache cache(api, options);
    Informer& keys = cache.GetInformer(kDeploy, ObjectShape::Keys());
    Informer& fields = cache.GetInformer(kDeploy, ObjectShape::Fields({"/spec/replicas"}));
    // One informer for both requests in whole-object mode, two separate ones otherwise.
    EXPECT_EQ(&keys == &fields, whole);
    // A lookup without a shape wants whole objects. It finds the informer requested with the keys
    // shape only when that informer really holds them.
    EXPECT_EQ(cache.FindInformer(kDeploy) == &keys, whole);
    std::stop_source stop;
    std::jthread runner([&] { cache.Start(stop.get_token()); });
    ASSERT_TRUE(cache.WaitForCacheSync({}, std::chrono::seconds(10)));
    auto stored = keys.store().Get("a/one");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->contains("spec"), whole);
    // The default is a null value, which is not an array, so a dropped managedFields gives false
    // here.
    EXPECT_EQ(stored->value("/metadata/managedFields"_json_pointer, Json()).is_array(), whole);

    CachedClient client(api, &cache);
    auto gets_before = api->CallsOf("get", "Deployment").size();
    auto got = client.Get(kDeploy, "a", "one");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)["spec"]["replicas"], 3);
    // The answer has three replicas either way; the difference is its source: no get when the
    // shared informer holds whole objects, one get when only reduced ones are cached.
    EXPECT_EQ(api->CallsOf("get", "Deployment").size() - gets_before, whole ? 0u : 1u);
    stop.request_stop();
  }
}

}  // namespace
}  // namespace kl::runtime
