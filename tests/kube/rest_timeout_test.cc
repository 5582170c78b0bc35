// Connect and read time-outs of the REST client against loopback servers that misbehave: a closed
// port, a listener that accepts and never sends a byte, one that stalls mid-body, and a watch that
// stays quiet for longer than the read time-out (which a watch must survive).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kube/rest_client.h"

namespace kl::kube {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 whose connections are handed to `serve` on their own threads. Every
// connection is closed after at most `hang_up`, so a client without a working time-out ends with a
// different error instead of hanging the test.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, std::stop_token stop)>;
  explicit LoopbackServer(Serve serve, std::chrono::milliseconds hang_up = 20s)
      : serve_(std::move(serve)), hang_up_(hang_up) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 16), 0);
    acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~LoopbackServer() {
    acceptor_.request_stop();
    acceptor_.join();
    for (auto& t : connections_) t.request_stop();
    connections_.clear();
    close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

  // Sleeps in small steps until `d` passed or the connection is to end.
  static void Idle(std::chrono::milliseconds d, std::stop_token stop) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      connections_.emplace_back([this, c](std::stop_token st) {
        std::stop_source hang;
        std::jthread serving([&](std::stop_token) { serve_(c, hang.get_token()); });
        Idle(hang_up_, st);
        hang.request_stop();
        serving.join();
        close(c);
      });
    }
  }

  Serve serve_;
  std::chrono::milliseconds hang_up_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread acceptor_;
  std::vector<std::jthread> connections_;
};

// Reads the request head so the client is done sending before the server (mis)behaves.
void ReadHead(int fd, std::stop_token stop) {
  std::string got;
  char buf[1024];
  while (!stop.stop_requested() && got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    auto n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
  }
}

void Write(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

std::shared_ptr<RestClient> ClientFor(const std::string& url, std::chrono::milliseconds connect,
                                      std::chrono::milliseconds read) {
  RestConfig config;
  config.host = url;
  config.insecure = true;
  config.qps = -1;
  config.connect_timeout = connect;
  config.read_timeout = read;
  auto c = RestClient::New(config);
  EXPECT_TRUE(c.has_value());
  return *c;
}

HttpRequest ListNamespaces() { return HttpRequest{.path = "/api/v1/namespaces"}; }

TEST(RestClientTimeoutTest, AClosedPortFailsAtOnceWithTheAddress) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);  // nothing listens there now

  std::string url = "https://127.0.0.1:" + std::to_string(port);
  auto r = ClientFor(url, 30s, 90s)->Do(ListNamespaces());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTransport));
  EXPECT_EQ(r.error().Message().rfind("Get \"" + url + "/api/v1/namespaces\": ", 0), 0U) << r.error().Message();
  EXPECT_NE(r.error().Message().find("onnect"), std::string::npos) << r.error().Message();
}

// Rows: what the listener does, the URL scheme, the expected end of the error.
struct SilentCase {
  const char* name;
  const char* scheme;
  LoopbackServer::Serve serve;
  const char* want;
};

TEST(RestClientTimeoutTest, ASilentServerEndsTheRequestWithTheTimeOutOfItsPhase) {
  const std::vector<SilentCase> cases = {
      // Accepts, never answers the TLS handshake: the connection never stands.
      {"tls-handshake", "https", [](int, std::stop_token) {}, ": no connection to the server within 300ms (connect time-out)"},
      // Reads the request and sends nothing.
      {"no-answer", "http", [](int fd, std::stop_token stop) { ReadHead(fd, stop); },
       ": timeout awaiting response headers: nothing received for 1s (read time-out)"},
      // Sends the head and a first byte of a longer body, then stalls.
      {"stalled-body", "http",
       [](int fd, std::stop_token stop) {
         ReadHead(fd, stop);
         Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
       },
       ": timeout reading the response body: nothing received for 1s (read time-out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.serve);
    std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port());
    auto r = ClientFor(url, 300ms, 1s)->Do(ListNamespaces());
    ASSERT_FALSE(r.has_value());
    const std::string msg = r.error().Message();
    EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTransport));
    EXPECT_EQ(msg, "Get \"" + url + "/api/v1/namespaces\"" + c.want);
    // A time-out is not a dropped connection: the request is not sent again.
    EXPECT_EQ(server.accepted(), 1);
  }
}

// A write that the server never answers is cut the same way (the body went out first).
TEST(RestClientTimeoutTest, AnUnansweredWriteFailsWithTheReadTimeOut) {
  LoopbackServer server([](int fd, std::stop_token stop) { ReadHead(fd, stop); });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  HttpRequest req{.method = "POST", .path = "/api/v1/namespaces", .body = R"({"metadata":{"name":"x"}})",
                  .content_type = "application/json"};
  auto r = ClientFor(url, 300ms, 1s)->Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Post \"" + url +
                                     "/api/v1/namespaces\": timeout awaiting response headers: nothing received "
                                     "for 1s (read time-out)");
}

// The read time-out is a limit on silence, not on the whole request: a body that keeps coming,
// slowly, for longer than the limit is read to its end.
TEST(RestClientTimeoutTest, ASlowButSteadyAnswerIsReadWhole) {
  const std::string body = R"({"kind":"NamespaceList","items":[]})";
  LoopbackServer server([&body](int fd, std::stop_token stop) {
    ReadHead(fd, stop);
    Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
    for (size_t i = 0; i < body.size() && !stop.stop_requested(); i += 6) {
      LoopbackServer::Idle(300ms, stop);
      Write(fd, body.substr(i, 6));
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = ClientFor(url, 300ms, 1s)->Do(ListNamespaces());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, body);
}

// Watches keep their own time-outs: a stream quiet for longer than the read time-out goes on.
TEST(RestClientTimeoutTest, AWatchOutlivesTheReadTimeOut) {
  LoopbackServer server([](int fd, std::stop_token stop) {
    ReadHead(fd, stop);
    Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    LoopbackServer::Idle(2500ms, stop);
    const std::string line = R"({"type":"ADDED","object":{}})"
                             "\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    Write(fd, size + line + "\r\n0\r\n\r\n");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  HttpRequest req{.path = "/api/v1/namespaces", .query = {{"watch", "true"}}};
  auto stream = ClientFor(url, 300ms, 1s)->Stream(req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  auto line = (*stream)->NextLine();
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  ASSERT_TRUE(line->has_value());
  EXPECT_EQ(**line, R"({"type":"ADDED","object":{}})");
}

// Without any setting the client uses client-go's 30 s dial time-out and a read time-out longer
// than an API server's own 60 s request time-out.
TEST(RestClientTimeoutTest, Defaults) {
  RestConfig config;
  EXPECT_EQ(config.connect_timeout, 30s);
  EXPECT_GT(config.read_timeout, 60s);
}

}  // namespace
}  // namespace kl::kube
