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

Json Deployment(const std::string& ns, const std::string& name, int replicas = 1) {
  return {{"metadata", {{"namespace", ns}, {"name", name}, {"managedFields", Json::array({{{"manager", "x"}}})}}},
          {"spec", {{"replicas", replicas}, {"template", {{"spec", {{"containers", Json::array()}}}}}}}};
}

InformerOptions FastOptions(bool metadata_only = false) {
  InformerOptions o;
  o.gvk = kDeploy;
  o.metadata_only = metadata_only;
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
    auto e = Get();
    return std::find(e.begin(), e.end(), s) != e.end();
  }
};

class InformerTest : public ::testing::Test {
 protected:
  void Start(bool metadata_only = false) {
    informer_ = std::make_unique<Informer>(api_, FastOptions(metadata_only));
    informer_->AddEventHandler(rec_.Handler());
    thread_ = std::jthread([this](std::stop_token st) { informer_->Run(st); });
    ASSERT_TRUE(informer_->WaitForSync({}, std::chrono::seconds(10)));
  }
  void TearDown() override {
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
  std::string list_rv = std::to_string(api_->CurrentResourceVersion());
  Start();
  EXPECT_TRUE(informer_->HasSynced());
  EXPECT_EQ(informer_->store().Size(), 2u);
  EXPECT_EQ(informer_->store().List("a").size(), 1u);
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  auto watches = api_->CallsOf("watch", "Deployment");
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(watches[0].resource_version, list_rv);
  EXPECT_EQ(api_->CallsOf("list", "Deployment")[0].resource_version, "0");

  api_->Put(kDeploy, Deployment("a", "one", 3));
  api_->Delete(kDeploy, "b", "two");
  api_->Put(kDeploy, Deployment("c", "three"));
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
  ASSERT_TRUE(Eventually([&] { return rec_.Has("delete:a/gone") && rec_.Has("add:a/new"); }));
  auto lists = api_->CallsOf("list", "Deployment");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].resource_version, "") << "after 410 the relist is a consistent read";
  EXPECT_EQ(informer_->store().Keys(), (std::vector<std::string>{"a/keep", "a/new"}));
}

TEST_F(InformerTest, RelistsWhenTheWatchRequestItselfAnswers410) {
  Start();
  ASSERT_TRUE(api_->WaitForWatches(1, std::chrono::seconds(5)));
  api_->FailNext("watch", Error::FromStatus({410, "Gone", "too old resource version"}));
  api_->DropWatches();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
}

TEST_F(InformerTest, RetriesAFailedListWithBackoff) {
  api_->FailNext("list", Error::FromStatus({500, "InternalError", "etcd down"}));
  api_->Put(kDeploy, Deployment("a", "one"));
  Start();
  EXPECT_EQ(informer_->store().Size(), 1u);
  EXPECT_EQ(api_->CallsOf("list", "Deployment").size(), 2u);
}

TEST_F(InformerTest, MetadataOnlyKeepsNoSpec) {
  api_->Put(kDeploy, Deployment("a", "one"));
  Start(/*metadata_only=*/true);
  api_->Put(kDeploy, Deployment("a", "two"));
  ASSERT_TRUE(Eventually([&] { return informer_->store().Size() == 2; }));
  for (const auto& key : {"a/one", "a/two"}) {
    auto obj = informer_->store().Get(key);
    ASSERT_NE(obj, nullptr) << key;
    EXPECT_FALSE(obj->contains("spec")) << key;
    EXPECT_FALSE(obj->at("metadata").contains("managedFields")) << key;
    EXPECT_EQ(obj->value("kind", ""), "Deployment");
    EXPECT_EQ(obj->value("apiVersion", ""), "apps/v1");
  }
  EXPECT_TRUE(api_->CallsOf("list", "Deployment").size() == 1);
}

TEST(StripToMetadataTest, PartialObjectMetadataGetsTheWatchedKind) {
  Json partial = {{"apiVersion", "meta.k8s.io/v1"},
                  {"kind", "PartialObjectMetadata"},
                  {"metadata", {{"name", "x"}, {"namespace", "n"}}}};
  Json out = StripToMetadata(std::move(partial), kDeploy);
  EXPECT_EQ(out, Json({{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "x"}, {"namespace", "n"}}}}));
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
  auto missing = client.Get(kDeploy, "a", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "deployments.apps \"nope\" not found");
  ASSERT_TRUE(client.List(kDeploy, {}));
  EXPECT_EQ(client.List(kDeploy, {})->items.size(), 1u);

  auto s = client.Get(kSecret, "a", "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(api->CallsOf("get", "Secret").size(), 1u);
  EXPECT_EQ(cache.FindInformer(kSecret), nullptr) << "a read must not start a cache of Secrets";
  EXPECT_TRUE(api->CallsOf("list", "Secret").empty());
  EXPECT_TRUE(api->CallsOf("watch", "Secret").empty());

  // A metadata-only informer cannot answer whole-object reads.
  cache.GetInformer(kSecret, /*metadata_only=*/true);
  ASSERT_TRUE(cache.WaitForCacheSync({}, std::chrono::seconds(10)));
  auto full = client.Get(kSecret, "a", "s");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->contains("data"));
  stop.request_stop();
}

}  // namespace
}  // namespace kl::runtime
