// Many clients and watchers at once against one kubesim (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

// Races many threads against one in-process server and then checks that no write was lost. The
// first test has writers create, patch and list while watch streams are open, and compares the
// events each stream delivers with the writes made. The other two aim at a single object, once
// with versioned PUTs that retry on conflict and once with merge patches that must not conflict.
// In each test the threads only bump atomics or record failures, and final state is read after all
// of them are joined.
TEST(KubesimConcurrencyTest, WritersAndWatchersAgreeOnEveryEvent) {
  auto ts = TestServer::Start();
  Api api(*ts);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 10;
  constexpr int kWatchers = 3;
  auto stream_options = api.StreamOptions();
  stream_options.timeout_ms = 120000;  // slow under sanitizers; the streams are ended explicitly below
  std::vector<std::unique_ptr<kl::testing::LineStream>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    // Each watch starts from the store's current revision, before any writer runs, so the writers'
    // events all fall after its starting point.
    watchers.push_back(std::make_unique<kl::testing::LineStream>(
        ts->Url() + "/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" +
            std::to_string(ts->store().CurrentRevision()),
        stream_options));
  }
  // Opening a stream does not mean the server has registered the watch yet. Wait up to 200 * 20 ms
  // = 4 s for all three before writing.
  for (int i = 0; i < 200 && static_cast<int>(ts->store().WatcherCount()) < kWatchers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(static_cast<int>(ts->store().WatcherCount()), kWatchers);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while earlier threads are still running.
    // The shared api is only read: Call is const and builds its own options each time.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = "cm-" + std::to_string(w) + "-" + std::to_string(i);
        if (api.Post("/api/v1/namespaces/default/configmaps", ConfigMap(name)).status != 201) ++failures;
        // Concurrent merge patches on one shared object never lose an update.
        if (api.Patch("/api/v1/namespaces/default/configmaps/" + name, {{"data", {{"w", std::to_string(w)}}}}).status != 200) {
          ++failures;
        }
        if (api.Get("/api/v1/namespaces/default/configmaps?limit=5").status != 200) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // 4 writers * 10 objects * 2 events = 80 per watcher.
  const int expected = kWriters * kPerWriter * 2;  // ADDED + MODIFIED each
  for (auto& w : watchers) {
    std::set<std::string> rvs;
    std::string line;
    // Ends once 80 distinct versions are seen, or when no line arrives within 10 s, so a missing
    // event fails the check below and does not hang the test.
    while (static_cast<int>(rvs.size()) < expected && w->Next(&line, std::chrono::seconds(10))) {
      auto ev = json::parse(line);
      rvs.insert(ev["object"]["metadata"]["resourceVersion"].get<std::string>());
    }
    EXPECT_EQ(static_cast<int>(rvs.size()), expected) << "every write reaches every watcher once";
  }
  EXPECT_EQ(ts->store().List("v1", "ConfigMap", "default").size(), static_cast<size_t>(kWriters * kPerWriter));
  for (auto& w : watchers) w->Stop();
}

// Each client reads the counter, adds one and PUTs it back with the resourceVersion it read, so of
// two clients holding the same version only one succeeds. 4 clients * 10 successes must end at
// "40".
TEST(KubesimConcurrencyTest, OptimisticUpdatesFromManyClientsSerialise) {
  auto ts = TestServer::Start();
  Api api(*ts);
  ASSERT_EQ(api.Post("/api/v1/namespaces/default/configmaps", {{"metadata", {{"name", "counter"}}}, {"data", {{"n", "0"}}}}).status, 201);
  std::atomic<int> conflicts{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      // done advances only on a 200. After a 409 the loop starts again with a fresh GET, since
      // resending the old version would conflict again.
      for (int done = 0; done < 10;) {
        auto cur = api.Get("/api/v1/namespaces/default/configmaps/counter").object;
        // ConfigMap data values are strings, hence the conversion to a number and back.
        cur["data"]["n"] = std::to_string(std::stoi(cur["data"]["n"].get<std::string>()) + 1);
        auto r = api.Put("/api/v1/namespaces/default/configmaps/counter", cur);
        if (r.status == 200) {
          ++done;
        } else if (r.status == 409) {
          ++conflicts;
        } else {
          ADD_FAILURE() << r.body;
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ((*ts->store().Get("v1", "ConfigMap", "default", "counter"))["data"]["n"], "40")
      << "no lost update despite " << conflicts << " conflicts";
}

TEST(KubesimConcurrencyTest, MergePatchesWithoutResourceVersionNeverConflict) {
  auto ts = TestServer::Start();
  Api api(*ts);
  ASSERT_EQ(api.Post("/api/v1/namespaces/default/configmaps", ConfigMap("shared")).status, 201);
  constexpr int kThreads = 40;
  constexpr int kPerThread = 25;  // 1,000 patches racing for one object
  std::atomic<int> conflicts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kl::testing::HttpOptions o;
      o.ca_pem = ts->CaPem();
      o.bearer_token = ts->AdminToken();
      o.content_type = "application/merge-patch+json";
      o.timeout_ms = 60000;
      // A curl easy handle must not be used by two threads at once, so each thread owns one,
      // reuses it for its 25 patches and frees it after the last.
      CURL* handle = curl_easy_init();
      o.reuse = handle;
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread counts in its own key, so the object stays small and a lost write shows.
        auto r = kl::testing::Http("PATCH", ts->Url() + "/api/v1/namespaces/default/configmaps/shared",
                                   json({{"data", {{"t" + std::to_string(t), std::to_string(i)}}}}).dump(), o);
        if (r.status == 409) ++conflicts;
        if (r.status != 200) ++failures;
      }
      curl_easy_cleanup(handle);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto stored = api.Get("/api/v1/namespaces/default/configmaps/shared");
  for (int t = 0; t < kThreads; ++t) {
    // A thread sends its patches one after another, so its key must end at the last index, "24". A
    // key that was never stored reads as empty and fails too.
    EXPECT_EQ(stored.object["data"].value("t" + std::to_string(t), ""), std::to_string(kPerThread - 1))
        << "each thread's last patch is the one stored";
  }
}

}  // namespace
}  // namespace kl::kubesim::testing
