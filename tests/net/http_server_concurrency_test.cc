/*
 * Runs the HTTP server under parallel load, once over TLS with short requests and once in plain
 * text with endless streams. The first test holds handlers at a gate until four are inside
 * together, which can only happen if connections are served in parallel. The second stops the
 * server while eight handlers are still writing and checks that no connection is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/cert_gen.h"
#include "net/http_server.h"
#include "testing/http_client.h"

namespace kl::net {
namespace {

TEST(HttpServerConcurrencyTest, SlowHandlersRunInParallelOverTls) {
  auto ca = *MakeCa("ca");
  auto cert = *IssueServerCert(ca);
  ServerOptions options;
  options.tls = TlsOptions{cert.cert_pem, cert.key_pem};
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpServer server(options, [&](const Request&, ResponseWriter& w) {
    int now = ++inside;
    int seen = peak.load();
    // Raises peak to now without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread stores its value or another has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    {
      // Hold every request until four are inside at once (or give up after a bound).
      std::unique_lock lock(mu);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release || inside.load() >= 4; });
      // The gate stays open from here on; otherwise a waiter waking after others had left could
      // see fewer than four inside and sit out its five seconds.
      release = true;
      cv.notify_all();
    }
    --inside;
    w.Send({200, {}, "ok"});
  });
  ASSERT_TRUE(server.Start());
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      kl::testing::HttpOptions o;
      o.ca_pem = ca.cert_pem;
      for (int j = 0; j < 5; ++j) {
        if (kl::testing::Http("GET", url, "", o).status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_GE(peak, 4) << "requests on different connections must be served concurrently";
  server.Stop();
}

TEST(HttpServerConcurrencyTest, StopWhileClientsAreBusyJoinsCleanly) {
  HttpServer server({}, [](const Request&, ResponseWriter& w) {
    w.StartStream(200, {});
    while (w.WriteChunk("tick\n") && !w.WaitClosed(std::chrono::milliseconds(5))) {
    }
  });
  ASSERT_TRUE(server.Start());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::vector<std::unique_ptr<kl::testing::LineStream>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(std::make_unique<kl::testing::LineStream>(url, kl::testing::HttpOptions{}));
  std::string line;
  // One line from each stream proves that all eight handlers are running before Stop is called.
  for (auto& s : streams) ASSERT_TRUE(s->Next(&line));
  server.Stop();
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnded(std::chrono::seconds(5)));
  EXPECT_EQ(server.open_connections(), 0u);
}

}  // namespace
}  // namespace kl::net
