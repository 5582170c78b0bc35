// kubesim facing peers rather than bodies: oversized headers, and watchers that hang up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/kubesim/api_client.h"
#include "testing/raw_socket.h"

namespace kl::kubesim::testing {
namespace {

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(KubesimHostileConnectionsTest, OversizedHeaderIs431AndNeedsNoToken) {
  TestServer::Options options;
  options.plain_http = true;
  auto ts = TestServer::Start(options);
  kl::testing::RawSocket s(PortOf(ts->HttpUrl()));
  // No Authorization header goes out, so a 431 instead of a 401 shows that the size is judged
  // before the token.
  s.Send("GET /api HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n");
  std::string answer = s.ReadAll();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 100);
  // An ordinary request must still succeed after the refused one.
  Api api(*ts);
  EXPECT_EQ(api.Get("/api/v1/namespaces/default/configmaps").status, 200);
}

TEST(KubesimHostileConnectionsTest, WatchersThatHangUpFreeTheirConnections) {
  TestServer::Options options;
  options.plain_http = true;
  auto ts = TestServer::Start(options);
  const std::uint16_t port = PortOf(ts->HttpUrl());
  const std::string watch = "GET /api/v1/namespaces/default/configmaps?watch=true HTTP/1.1\r\nHost: x\r\n"
                            "Authorization: Bearer " + ts->AdminToken() + "\r\n\r\n";
  constexpr std::size_t kWatchers = 600;
  {
    std::vector<kl::testing::RawSocket> watchers;
    for (std::size_t i = 0; i < kWatchers; ++i) {
      watchers.emplace_back(port);
      ASSERT_TRUE(watchers.back().Send(watch));
    }
    // Send returns before the server has registered the watch, so the count is polled, for up to
    // 600 x 50 ms = 30 s.
    for (int i = 0; i < 600 && ts->store().WatcherCount() < kWatchers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Without this check the zero expected further down could also mean that no watch was ever
    // opened.
    ASSERT_EQ(ts->store().WatcherCount(), kWatchers);
  }  // every watcher hangs up
  for (int i = 0; i < 600 && ts->store().WatcherCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ts->store().WatcherCount(), 0U) << "watches outlive their clients";
  // A new client must still get in after 600 connections have come and gone.
  Api api(*ts);
  EXPECT_EQ(api.Get("/api/v1/namespaces/default/configmaps").status, 200);
}

}  // namespace
}  // namespace kl::kubesim::testing
