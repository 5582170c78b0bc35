// The manager as a whole: its endpoints on real sockets, start and stop.
#include "runtime/manager.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_api.h"
#include "runtime/builder.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using testing::Eventually;

// A status of 0 means that the transfer itself failed, as no HTTP answer has that code.
struct Fetched {
  long status = 0;
  std::string body;
  std::string content_type;
};

Fetched Fetch(const std::string& url) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Bounds a request to a server that accepts but never answers, so the test fails instead of
  // hanging.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. libcurl may deliver a body in several pieces, hence the append, and it
  // aborts the transfer if the returned count differs from s * n.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    // The string belongs to the handle and is null when no Content-Type was sent, so it is copied
    // before the cleanup.
    if (ct != nullptr) f.content_type = ct;
  }
  curl_easy_cleanup(h);
  return f;
}

TEST(ManagerTest, ServesMetricsAndHealth) {
  auto api = std::make_shared<testing::FakeApi>();
  ManagerOptions o;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; the chosen
  // one is read back through metrics_port().
  o.metrics_bind_address = "127.0.0.1:0";
  o.health_probe_bind_address = "127.0.0.1:0";
  o.informer_defaults.backoff_initial = std::chrono::milliseconds(1);
  auto mgr = *Manager::New(api, o);
  std::atomic<int> reconciles{0};
  ASSERT_TRUE(Builder(*mgr)
                  .For({"apps", "v1", "Deployment"})
                  .Complete(ReconcilerFromFunc([&](const ReconcileContext&, const Request&) {
                    reconciles++;
                    return Result<ReconcileResult>{};
                  })));
  std::atomic<bool> ready{false};
  // Registered before Start. The lambda reads ready on each call, so the test can change the
  // outcome while the manager runs.
  mgr->AddReadyzCheck("informers", [&]() -> Result<void> {
    if (!ready) return Fail("not synced");
    return {};
  });
  api->Put({"apps", "v1", "Deployment"}, {{"metadata", {{"namespace", "n"}, {"name", "d"}}}});
  std::stop_source stop;
  std::jthread run([&] { ASSERT_TRUE(mgr->Start(stop.get_token())); });
  // The ports are needed to build the URLs, and a single reconcile gives the counters below their
  // exact values.
  ASSERT_TRUE(Eventually([&] { return mgr->metrics_port() != 0 && mgr->health_port() != 0 && reconciles == 1; }));

  std::string base = "http://127.0.0.1:" + std::to_string(mgr->metrics_port());
  Fetched m;
  // Polled because the reconciler raises its own counter before it returns, so the manager may not
  // have recorded the success yet.
  ASSERT_TRUE(Eventually([&] {
    m = Fetch(base + "/metrics");
    return m.body.find("controller_runtime_reconcile_total{controller=\"deployment\",result=\"success\"} 1\n") !=
           std::string::npos;
  })) << m.body;
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The error series is expected at 0 although no reconcile failed, so it has to be exported
  // before its first use.
  for (const char* needle :
       {"controller_runtime_reconcile_total{controller=\"deployment\",result=\"error\"} 0\n",
        "controller_runtime_reconcile_time_seconds_bucket{controller=\"deployment\",le=\"0.005\"}",
        "workqueue_adds_total{name=\"deployment\",controller=\"deployment\"} 1\n",
        "# TYPE process_cpu_seconds_total counter\n", "process_resident_memory_bytes "}) {
    EXPECT_NE(m.body.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(Fetch(base + "/other").status, 404);

  std::string health = "http://127.0.0.1:" + std::to_string(mgr->health_port());
  auto h = Fetch(health + "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  auto r = Fetch(health + "/readyz");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "[-]informers failed: reason withheld\nhealthz check failed\n");
  EXPECT_EQ(Fetch(health + "/readyz?exclude=informers").status, 200);
  auto single = Fetch(health + "/readyz/informers");
  EXPECT_EQ(single.status, 500);
  EXPECT_EQ(single.body, "internal server error: not synced\n");
  // The next request must see the change without a restart, so a check's result may not be cached.
  ready = true;
  auto v = Fetch(health + "/readyz?verbose");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "[+]informers ok\nhealthz check passed\n");
  // The thread does not use its own stop token, so without this request its join at the end of the
  // test would wait for a Start that is never told to stop.
  stop.request_stop();
}

TEST(ManagerTest, BadAddressesAreRefusedAtConstruction) {
  auto api = std::make_shared<testing::FakeApi>();
  ManagerOptions o;
  o.metrics_bind_address = "localhost:http";
  // The port has to be a number, so the service name "http" is refused by New, before Start is
  // ever called.
  auto m = Manager::New(api, o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "invalid bind address localhost:http");
  EXPECT_EQ(*ParseBindAddress(":8080"), std::make_pair(std::string("0.0.0.0"), 8080));
}

}  // namespace
}  // namespace kl::runtime
