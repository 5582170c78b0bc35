// The server facing malformed requests, silent and trickling peers, more clients than slots, and
// repeated stops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/cert_gen.h"
#include "net/http_server.h"
#include "testing/http_client.h"
#include "testing/raw_socket.h"

namespace kl::net {
namespace {

using kl::testing::Http;
using kl::testing::HttpOptions;
using kl::testing::RawSocket;
using namespace std::chrono_literals;

// Answers with the size of the body, so a test can tell that the whole body arrived.
Handler Ok() {
  return [](const Request& req, ResponseWriter& w) { w.Send({200, {}, "ok " + std::to_string(req.body.size())}); };
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A server that
// failed to start is therefore still returned, and the caller's requests will fail as well.
std::unique_ptr<HttpServer> StartServer(ServerOptions options, Handler handler = Ok()) {
  auto server = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  auto started = server->Start();
  EXPECT_TRUE(started) << (started ? "" : started.error().Message());
  return server;
}

std::string Url(const HttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/"; }

// One bad request and its expected answer. The status line is compared as a prefix, and an empty
// body_has matches every answer.
struct Malformed {
  std::string name;
  std::string request;
  std::string status_line;
  std::string body_has;
};

TEST(HttpServerHostileTest, MalformedRequestsAreAnsweredAndTheServerKeepsServing) {
  ServerOptions options;
  options.max_body_bytes = 1024;
  auto server = StartServer(options);
  // The header block is left open, so each case adds its own framing field and the blank line that
  // ends it.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  std::string many_fields;
  // 300 values of 4,000 bytes make about 1.2 million bytes, more than 1 MiB, while each field
  // stays far below the size of the single oversized value. Only the total can trigger the
  // refusal.
  for (int i = 0; i < 300; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
  // The chunked case announces no total length. Its chunk size 800 is hexadecimal for 2,048, so
  // the 1,024-byte limit has to be applied while the chunks are decoded.
  const std::vector<Malformed> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400", "Bad Request"},
      {"unknown version", "GET / HTTP/9.x\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"negative content length", head + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400", ""},
      {"20-digit content length", head + "Content-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400", ""},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400", ""},
      {"header value of 65,534 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"header name of 70,000 bytes", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "HTTP/1.1 431", ""},
      {"body over the limit", head + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'b'), "HTTP/1.1 413",
       "limit is 1024 bytes"},
      {"chunked body over the limit", head + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') +
       "\r\n0\r\n\r\n", "HTTP/1.1 413", "limit is 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(server->port());
    ASSERT_TRUE(s.connected());
    // The result is not checked, because the server may refuse and close before a large request
    // has been written in full.
    s.Send(c.request);
    bool closed = false;
    std::string answer = s.ReadAll(&closed);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.body_has), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    // The in-memory connection the fuzzer drives reads and rejects exactly as a socket does.
    EXPECT_EQ(server->ServeBytes(c.request), answer);
    // A valid request after each bad one shows that the damage stayed within its own connection;
    // "fine" has four bytes, hence "ok 4".
    auto good = Http("POST", Url(*server), "fine", {});
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "ok 4");
  }
}

TEST(HttpServerHostileTest, SilentAndTricklingPeersAreCutOffAndDoNotStarveOthers) {
  ServerOptions options;
  options.read_header_timeout = 500ms;
  auto server = StartServer(options);
  // More silent peers than the old fixed slot count.
  std::vector<RawSocket> silent;
  // Both ends of each connection live in this process, so 600 peers can take about 1,200 file
  // descriptors.
  for (int i = 0; i < 600; ++i) {
    silent.emplace_back(server->port());
    ASSERT_TRUE(silent.back().connected());
  }
  RawSocket trickle(server->port());
  // The blank line is left out, so this header never completes. Each later line arrives about 100
  // ms after the last, well within 500 ms, so a limit that restarted on every read would never
  // fire; the time must cover the header as a whole.
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto good = Http("GET", Url(*server), "", {});
  EXPECT_EQ(good.status, 200) << "client starved by silent peers";

  bool cut_off = false;
  for (int i = 0; i < 100 && !cut_off; ++i) {  // 10 s at most
    // A send can still succeed just after the peer has closed, since the local kernel merely
    // queues the bytes. The failure shows on a later send, so the loop keeps trying.
    cut_off = !trickle.Send("X-T: " + std::to_string(i) + "\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut_off) << "a header trickled a line at a time was never cut off";
  for (auto& s : silent) {
    bool closed = false;
    std::string answer = s.ReadAll(&closed);
    EXPECT_TRUE(closed) << "silent connection kept open";
    // A peer that sent nothing gets no error response, just the close.
    EXPECT_EQ(answer, "");
  }
}

TEST(HttpServerHostileTest, TlsPeersThatNeverHandshakeAreCutOff) {
  auto ca = MakeCa("hostile-ca");
  auto cert = IssueServerCert(*ca);
  ServerOptions options;
  options.handshake_timeout = 500ms;
  options.tls = TlsOptions{};
  options.tls->cert_chain_pem = cert->cert_pem;
  options.tls->key_pem = cert->key_pem;
  auto server = StartServer(options);
  RawSocket half(server->port());
  // The explicit length is needed because the fifth byte is zero; built from the pointer alone,
  // the string would stop after four bytes.
  ASSERT_TRUE(half.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello that never finishes
  bool closed = false;
  half.ReadAll(&closed);
  EXPECT_TRUE(closed);
  HttpOptions o;
  o.ca_pem = ca->cert_pem;
  auto good = Http("GET", "https://127.0.0.1:" + std::to_string(server->port()) + "/", "", o);
  EXPECT_EQ(good.status, 200);
}

TEST(HttpServerHostileTest, ClientsBeyondTheLimitWaitInsteadOfBeingDropped) {
  ServerOptions options;
  options.max_connections = 4;
  options.read_header_timeout = 300ms;
  auto server = StartServer(options);
  std::vector<RawSocket> silent;
  // These four take every slot and send nothing, so the next client can be served only after the
  // 300 ms header limit has removed one of them.
  for (int i = 0; i < 4; ++i) silent.emplace_back(server->port());
  // Queued until the silent peers time out, then served: never closed unanswered.
  auto queued = Http("GET", Url(*server), "", {});
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.curl_code, CURLE_OK);
}

TEST(HttpServerHostileTest, IdleKeepAliveConnectionsMakeRoomForNewClients) {
  ServerOptions options;
  options.max_connections = 2;  // idle time-out stays at 90 s: only eviction can free a slot in time
  auto server = StartServer(options);
  CURL* a = curl_easy_init();
  CURL* b = curl_easy_init();
  HttpOptions oa, ob;
  // A reused handle keeps its connection open after the request, so the two handles together fill
  // both slots.
  oa.reuse = a;
  ob.reuse = b;
  ASSERT_EQ(Http("GET", Url(*server), "", oa).status, 200);
  ASSERT_EQ(Http("GET", Url(*server), "", ob).status, 200);
  // Both stay connected and idle; a third client must not wait for the idle time-out.
  auto third = Http("GET", Url(*server), "", {});
  EXPECT_EQ(third.status, 200);
  // The handles are released only after the third request, because cleanup closes their
  // connections and would free the slots without any eviction.
  curl_easy_cleanup(a);
  curl_easy_cleanup(b);
}

TEST(HttpServerHostileTest, HandlerExceptionsAnswer500AndTheServerGoesOn) {
  auto server = StartServer({}, [](const Request& req, ResponseWriter& w) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    w.Send({200, {}, "fine"});
  });
  // Url ends in a slash, so adding "throw" gives the path /throw that the handler looks for.
  EXPECT_EQ(Http("GET", Url(*server) + "throw", "", {}).status, 500);
  EXPECT_EQ(Http("GET", Url(*server), "", {}).status, 200);
}

TEST(HttpServerHostileTest, StopReturnsAfterIdleTimesOfEveryLength) {
  // The reaper's tick can be due exactly when Stop cancels it; 50 cycles with idle times spread over
  // more than one tick hit that moment, and each must end.
  for (int i = 0; i < 50; ++i) {
    ServerOptions options;
    auto server = StartServer(options);
    RawSocket idle(server->port());
    // Every fifth cycle also serves a complete request, so Stop is tried both on a server that has
    // only an idle peer and on one that has done work.
    if (i % 5 == 0) {
      EXPECT_EQ(Http("GET", Url(*server), "", {}).status, 200);
    }
    // 37 and 250 share no factor, so the 50 waits all differ: 0, 37, 74 and so on up to 222, then
    // 259 wraps to 9.
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 250));
    server->Stop();
  }
}

}  // namespace
}  // namespace kl::net
