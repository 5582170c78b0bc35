/*
 * Runs the HTTP server on loopback and checks what clients get back, over plain HTTP and over TLS.
 * Most tests start a server through one helper, with a handler that echoes the request into the
 * body, and then compare that body with what was sent. Ordinary traffic goes through a curl-based
 * client; tests that care how bytes are cut or joined use a raw socket, with an in-memory TLS
 * client on top when encryption is involved. The TLS tests share one lazily made CA and server
 * certificate. Handlers capture locals by reference, so those locals are declared before the
 * server and outlive it.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/cert_gen.h"
#include "net/url.h"
#include "testing/http_client.h"
#include "testing/raw_socket.h"

namespace kl::net {
namespace {

using kl::testing::Http;
using kl::testing::HttpOptions;
using kl::testing::LineStream;

// A CA and a server certificate signed by it. They are made on the first call to Get and then
// shared for the life of the process, so tests don't pay for key generation again, and a client
// given this CA accepts servers built by ServerTls.
struct Pki {
  CertKey ca;
  CertKey server;
  static const Pki& Get() {
    static const Pki pki = [] {
      Pki p;
      p.ca = *MakeCa("test-ca");
      p.server = *IssueServerCert(p.ca);
      return p;
    }();
    return pki;
  }
};

// The body is one line the tests can match exactly: GET /x without a query gives "GET /x q=-
// body=". The "-" tells a missing q from an empty one, and " cn=" is added only when the
// connection has a peer certificate.
Handler Echo() {
  return [](const Request& req, ResponseWriter& w) {
    std::string body = req.method + " " + req.path + " q=" + req.Query("q").value_or("-") + " body=" + req.body;
    if (req.peer) body += " cn=" + req.peer->subject_cn;
    w.Send(Response{200, {{"Content-Type", "text/plain"}, {"X-Echo", req.HeaderValue("x-in")}}, body});
  };
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
// failed start is therefore reported, but the caller still gets the server object and runs on.
std::unique_ptr<HttpServer> StartServer(ServerOptions options, Handler handler) {
  auto server = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  auto started = server->Start();
  EXPECT_TRUE(started) << (started ? "" : started.error().Message());
  return server;
}

TlsOptions ServerTls() {
  TlsOptions tls;
  tls.cert_chain_pem = Pki::Get().server.cert_pem;
  tls.key_pem = Pki::Get().server.key_pem;
  return tls;
}

// Reads the port from the running server, so it is meaningful only after Start has succeeded; the
// scheme follows whether the server has TLS.
std::string BaseUrl(const HttpServer& s) {
  return std::string(s.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port());
}

TEST(HttpServerTest, PlainRequestsDecodePathQueryHeadersAndBody) {
  auto server = StartServer({}, Echo());
  ASSERT_NE(server->port(), 0);
  HttpOptions o;
  o.headers = {"X-In: hello"};
  // The path is expected decoded: %2F becomes a plain slash, so /a%2Fb/c reaches the handler as
  // /a/b/c, and q=x%20y as "x y".
  auto r = Http("POST", BaseUrl(*server) + "/a%2Fb/c?q=x%20y&z=1", "payload", o);
  ASSERT_TRUE(r.ok()) << curl_easy_strerror(r.curl_code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a/b/c q=x y body=payload");
  EXPECT_EQ(r.headers["x-echo"], "hello");
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  std::set<std::string> remotes;
  // The handler inserts under this lock before it sends. By the time the client has its fifth
  // answer the inserts are done, so the test reads the set afterwards without locking.
  std::mutex mu;
  auto server = StartServer({}, [&](const Request& req, ResponseWriter& w) {
    ++calls;
    std::lock_guard lock(mu);
    remotes.insert(req.remote_address);
    w.Send({200, {}, "ok"});
  });
  // One curl handle is passed to the five requests because curl keeps its open connections with
  // the handle; a fresh handle per request would connect anew and defeat the test.
  CURL* curl = curl_easy_init();
  HttpOptions o;
  o.reuse = curl;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Http("GET", BaseUrl(*server) + "/", "", o).status, 200);
  curl_easy_cleanup(curl);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(remotes.size(), 1u) << "all requests should share one connection";
}

TEST(HttpServerTest, OversizedBodyIsRefusedWith413) {
  ServerOptions options;
  options.max_body_bytes = 1024;
  std::atomic<int> calls{0};
  auto server = StartServer(options, [&](const Request&, ResponseWriter& w) {
    ++calls;
    w.Send({200, {}, "ok"});
  });
  auto r = Http("POST", BaseUrl(*server) + "/", std::string(4096, 'x'));
  EXPECT_EQ(r.status, 413);
  // Checked before the next request, which does reach the handler and would raise the count. The
  // 4096-byte body must be refused without the handler running, while one of exactly 1024 bytes
  // passes: the limit is inclusive.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Http("POST", BaseUrl(*server) + "/", std::string(1024, 'x')).status, 200);
}

TEST(HttpServerTest, HandlerWithoutResponseGives500) {
  // The handler returns without sending or starting a stream, and the client must still get an
  // answer rather than a hanging connection.
  auto server = StartServer({}, [](const Request&, ResponseWriter&) {});
  EXPECT_EQ(Http("GET", BaseUrl(*server) + "/").status, 500);
}

TEST(HttpServerTest, BusyPortAndBadAddressFailToStart) {
  auto first = StartServer({}, Echo());
  ServerOptions same;
  same.port = first->port();
  // Built directly instead of through StartServer, which would report the expected failure as a
  // test failure. The first server is still alive here and holds the port.
  HttpServer second(same, Echo());
  EXPECT_FALSE(second.Start());
  ServerOptions bad;
  bad.address = "not-an-address";
  HttpServer third(bad, Echo());
  EXPECT_FALSE(third.Start());
}

TEST(HttpServerTest, StreamingSendsChunksAsTheyAreWritten) {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  auto server = StartServer({}, [&](const Request&, ResponseWriter& w) {
    w.StartStream(200, {{"Content-Type", "application/json"}});
    for (int i = 0; i < 3; ++i) {
      std::unique_lock lock(mu);
      // Line i waits until released exceeds i, so line0 needs a count of 1 and line2 a count of 3.
      // Counting, rather than a flag, means a release made before the handler gets here is not
      // lost.
      cv.wait(lock, [&] { return released > i; });
      // Unlocked before writing, so that a slow write can't block the test thread when it needs
      // the mutex to release the next line.
      lock.unlock();
      w.WriteChunk("line" + std::to_string(i) + "\n");
    }
  });
  LineStream stream(BaseUrl(*server) + "/watch", {});
  std::string line;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(stream.Next(&line, std::chrono::milliseconds(50))) << "no line before it is released";
    {
      std::lock_guard lock(mu);
      ++released;
    }
    cv.notify_all();
    ASSERT_TRUE(stream.Next(&line));
    EXPECT_EQ(line, "line" + std::to_string(i));
  }
  // The handler returns after its third line, and that return is what ends the stream.
  EXPECT_TRUE(stream.WaitEnded(std::chrono::seconds(5)));
  EXPECT_EQ(stream.status(), 200);
}

TEST(HttpServerTest, StopUnblocksStreamingHandlersAndClosesConnections) {
  std::atomic<bool> handler_saw_close{false};
  auto server = StartServer({}, [&](const Request&, ResponseWriter& w) {
    w.StartStream(200, {});
    w.WriteChunk("start\n");
    // A wait that times out returns false and loops again, so the handler leaves only once the
    // connection is reported closed.
    while (!w.WaitClosed(std::chrono::seconds(30))) {
    }
    handler_saw_close = true;
  });
  LineStream stream(BaseUrl(*server) + "/", {});
  std::string line;
  // Receiving the first line proves the handler is running and streaming before Stop is called;
  // otherwise Stop might come before there is a stream to unblock.
  ASSERT_TRUE(stream.Next(&line));
  server->Stop();
  // Checked right after Stop with no wait, so Stop has to return only after the handler has
  // finished.
  EXPECT_TRUE(handler_saw_close);
  EXPECT_TRUE(stream.WaitEnded(std::chrono::seconds(5)));
  EXPECT_EQ(server->open_connections(), 0u);
}

TEST(HttpServerTest, TlsServesWithTheConfiguredChain) {
  ServerOptions options;
  options.tls = ServerTls();
  auto server = StartServer(options, Echo());
  HttpOptions o;
  o.ca_pem = Pki::Get().ca.cert_pem;
  auto r = Http("GET", BaseUrl(*server) + "/x", "", o);
  ASSERT_TRUE(r.ok()) << curl_easy_strerror(r.curl_code);
  EXPECT_EQ(r.body, "GET /x q=- body=");
  // A client trusting another CA refuses the server.
  HttpOptions other;
  other.ca_pem = MakeCa("other")->cert_pem;
  EXPECT_FALSE(Http("GET", BaseUrl(*server) + "/x", "", other).ok());
}

// A TLS client whose records are written to memory, so that the test decides how they go out.
class MemoryTlsClient {
 public:
  explicit MemoryTlsClient(kl::testing::RawSocket& socket)
      : socket_(socket), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    // The SSL object takes ownership of both memory BIOs, so SSL_free releases them too. The first
    // holds bytes received from the server, the second those waiting to be sent.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
  }
  ~MemoryTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryTlsClient(const MemoryTlsClient&) = delete;
  MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

  // Each round sends what the TLS layer has produced before waiting for the server's reply; the
  // other way round, both sides would wait. The send after the loop is needed because the step
  // that completes the handshake can itself leave a last message in the write BIO.
  bool Handshake() {
    int ret = 0;
    while ((ret = SSL_do_handshake(ssl_)) != 1) {
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ || !socket_.Send(TakeWire()) || !Pull()) return false;
    }
    return socket_.Send(TakeWire());
  }
  // Seals `text` in one record, kept until TakeWire.
  bool Write(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Empties the write BIO, so a second call returns nothing until more is written. Several Write
  // calls followed by one TakeWire give their records joined in order.
  std::string TakeWire() {
    char buf[16384];
    std::string wire;
    int n = 0;
    while ((n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(n));
    return wire;
  }
  // Reads answers until `until` is among them, or until the server closes (or 10 s of silence).
  std::string Read(const std::string& until = "") {
    std::string answers;
    // With an empty `until` there is no text to stop at, so reading goes on until the connection
    // ends or falls silent. That suits requests sent with Connection: close; on a kept-alive
    // connection, pass the text to wait for.
    while (until.empty() || answers.find(until) == std::string::npos) {
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        answers.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Pull()) break;
    }
    return answers;
  }

 private:
  // Moves one recv's worth of bytes into the read BIO. They may hold only part of a record;
  // SSL_read then asks for more and Read calls this again. False covers a closed connection, an
  // error and a timeout alike.
  bool Pull() {
    char buf[16384];
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n > 0) BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
    return n > 0;
  }

  // Held by reference, so the socket must outlive this client.
  kl::testing::RawSocket& socket_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// The echoing server over TLS, and a connection to it whose client writes its records to memory.
struct MemoryTlsConnection {
  explicit MemoryTlsConnection(ServerOptions options = {})
      : server(StartServer(WithTls(std::move(options)), Echo())), socket(server->port()), client(socket) {}
  static ServerOptions WithTls(ServerOptions options) {
    options.tls = ServerTls();
    return options;
  }
  // True once connected and through the handshake.
  bool Open() { return socket.connected() && client.Handshake(); }

  // The member order matters: the socket needs the port of a started server, and the client needs
  // the socket. Destruction runs in reverse, so the client goes first and the server last.
  std::unique_ptr<HttpServer> server;
  kl::testing::RawSocket socket;
  MemoryTlsClient client;
};

// `last` adds Connection: close, so the server closes after answering; without it the connection
// stays open for further requests.
std::string GetRequest(const std::string& path, bool last) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
}

// Requests that arrive together, each in its own TLS record, are all answered: the server reads
// ahead, so the later records sit decrypted-or-not inside the TLS layer, where waiting for the socket
// to become readable again would never see them.
TEST(HttpServerTest, TlsRequestsArrivingInOneSegmentAreAllAnswered) {
  MemoryTlsConnection c;
  ASSERT_TRUE(c.Open()) << "handshake cut short";
  for (std::string path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c.client.Write(GetRequest(path, path == "/three")));
  }
  ASSERT_TRUE(c.socket.Send(c.client.TakeWire()));  // three records, one send
  // Returns when the server closes, which /three asked for.
  std::string answers = c.client.Read();
  EXPECT_NE(answers.find("GET /one q=- body="), std::string::npos) << answers;
  EXPECT_NE(answers.find("GET /two q=- body="), std::string::npos) << answers;
  EXPECT_NE(answers.find("GET /three q=- body="), std::string::npos) << answers;
}

// A record that arrives in pieces is read whole once its first bytes have come; and pieces the
// server took while serving leave readiness behind that finds nothing to read, which must not hold
// up the connection's next request.
TEST(HttpServerTest, TlsRecordsArrivingInPiecesAreAnswered) {
  MemoryTlsConnection c;
  ASSERT_TRUE(c.Open()) << "handshake cut short";
  for (std::string path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c.client.Write(GetRequest(path, path == "/three")));
    std::string wire = c.client.TakeWire();
    // Three bytes of the record's header, then half of the rest, then the end.
    std::size_t half = 3 + (wire.size() - 3) / 2;
    // For a 103-byte record the pieces are 3, 50 and 50 bytes. A TLS record header is 5 bytes
    // long, so the first cut falls inside the header itself. The pauses give the server time to
    // take each piece separately.
    ASSERT_TRUE(c.socket.Send(wire.substr(0, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.socket.Send(wire.substr(3, half - 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.socket.Send(wire.substr(half)));
    std::string answer = c.client.Read("GET " + path + " q=- body=");
    EXPECT_NE(answer.find("GET " + path + " q=- body="), std::string::npos) << path << ": " << answer;
  }
}

// Half a record after an answered request: the connection is in the middle of a request from then
// on, and is cut off when a request's header is due, not when an idle connection's time is up.
TEST(HttpServerTest, TlsRecordLeftHalfSentIsCutOffWhenAHeaderIsDue) {
  ServerOptions options;
  // The two limits lie far apart so the elapsed time shows which one applied: a close within 5 s
  // fits the 300 ms header limit and can't be the 30 s idle limit.
  options.read_header_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::seconds(30);
  MemoryTlsConnection c(options);
  ASSERT_TRUE(c.Open()) << "handshake cut short";
  ASSERT_TRUE(c.client.Write(GetRequest("/one", false)));
  ASSERT_TRUE(c.socket.Send(c.client.TakeWire()));
  // The first answer must be read before the half record goes out, so that the connection has
  // already served a request and would otherwise count as idle.
  ASSERT_NE(c.client.Read("GET /one q=- body=").find("GET /one q=- body="), std::string::npos);
  ASSERT_TRUE(c.client.Write(GetRequest("/two", false)));
  std::string wire = c.client.TakeWire();
  ASSERT_TRUE(c.socket.Send(wire.substr(0, wire.size() / 2)));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  c.socket.ReadAll(&closed);
  EXPECT_TRUE(closed) << "the connection outlived 10 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A request and the client's half-close arrive together, with one readiness for both: the server
// answers, then reads the end it was told of and closes, rather than waiting out the idle time.
TEST(HttpServerTest, ARequestFollowedByAHalfCloseIsAnsweredAndTheConnectionClosed) {
  auto server = StartServer(ServerOptions{}, Echo());
  kl::testing::RawSocket socket(server->port());
  ASSERT_TRUE(socket.connected());
  // Sent without Connection: close, so the server's reason to close has to be the half-close that
  // follows.
  ASSERT_TRUE(socket.Send(GetRequest("/bye", false)));
  ::shutdown(socket.fd(), SHUT_WR);
  bool closed = false;
  std::string answer = socket.ReadAll(&closed);
  EXPECT_NE(answer.find("GET /bye q=-"), std::string::npos) << answer;
  EXPECT_TRUE(closed) << "the connection outlived 10 s";
}

// Requests pipelined in one send, more than one read takes, with the cut between two requests: what
// the first read left in the socket is served although no new bytes arrive to say it is there.
TEST(HttpServerTest, PipelinedRequestsBeyondOneReadAreAllAnswered) {
  auto server = StartServer(ServerOptions{}, Echo());
  kl::testing::RawSocket socket(server->port());
  ASSERT_TRUE(socket.connected());
  // 48 requests of 512 bytes make 24576 bytes; a 16 KiB read takes 32 of them and leaves 16 in the
  // socket.
  constexpr int kRequests = 48;
  std::string wire;
  for (int i = 0; i < kRequests; ++i) {
    // Each exactly 512 bytes: 16 KiB hold 32 whole requests.
    std::string request = GetRequest("/r" + std::to_string(100 + i), false);
    // The padding header goes in before the final blank line. Its name, colon, space and line end
    // take 9 bytes: the bare request for /r100 is 31 bytes, so it gets 472 pad characters.
    // Numbering from 100 keeps the paths equally long.
    request.insert(request.size() - 2, "X-Pad: " + std::string(512 - request.size() - 9, 'p') + "\r\n");
    ASSERT_EQ(request.size(), 512U);
    wire += request;
  }
  ASSERT_TRUE(socket.Send(wire));
  std::string answers;
  std::string last = "GET /r" + std::to_string(100 + kRequests - 1) + " q=-";
  char buf[16384];
  while (answers.find(last) == std::string::npos) {
    ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, or 10 s of silence
    answers.append(buf, static_cast<size_t>(n));
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_NE(answers.find("GET /r" + std::to_string(100 + i) + " q=-"), std::string::npos) << i;
  }
}

TEST(HttpServerTest, MinimumVersionAndCipherListAreEnforced) {
  ServerOptions options;
  options.tls = ServerTls();
  options.tls->min_version = TlsVersion::kTls13;
  auto server = StartServer(options, Echo());
  HttpOptions o;
  o.ca_pem = Pki::Get().ca.cert_pem;
  EXPECT_TRUE(Http("GET", BaseUrl(*server) + "/", "", o).ok());
  HttpOptions capped = o;
  // curl takes the lowest version and the highest allowed one as separate parts of one value;
  // setting both to 1.2 keeps the client from negotiating 1.3.
  capped.tls_version = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  EXPECT_FALSE(Http("GET", BaseUrl(*server) + "/", "", capped).ok()) << "a TLS 1.2 client must be refused";

  ServerOptions bad;
  bad.tls = ServerTls();
  // An unknown cipher name must make Start fail with a message that mentions the cipher, rather
  // than surface later in handshakes.
  bad.tls->cipher_list = "NO-SUCH-CIPHER";
  HttpServer broken(bad, Echo());
  auto started = broken.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("cipher"), std::string::npos) << started.error().Message();
}

// One row of the client certificate table. cert_from_trusted_ca matters only when present_cert is
// set, and hook_refuses only when the certificate passes verification.
struct ClientAuthCase {
  const char* name;
  bool present_cert;
  bool cert_from_trusted_ca;
  bool hook_refuses;
  bool expect_ok;
};

class ClientAuthTest : public ::testing::TestWithParam<ClientAuthCase> {};

TEST_P(ClientAuthTest, ClientCertificatesAreRequiredVerifiedAndHooked) {
  const auto& c = GetParam();
  std::vector<std::string> hook_seen;
  std::mutex mu;
  ServerOptions options;
  options.tls = ServerTls();
  options.tls->client_ca_pem = Pki::Get().ca.cert_pem;
  // An empty string from the hook accepts the peer, and any other text refuses it. It may run on a
  // server thread, hence the lock around the shared list.
  options.tls->peer_hook = [&](const PeerCertificate& peer) -> std::string {
    std::lock_guard lock(mu);
    hook_seen.push_back(peer.subject_cn + "/" + (peer.organizations.empty() ? "" : peer.organizations[0]));
    return c.hook_refuses ? "not welcome" : "";
  };
  auto server = StartServer(options, Echo());
  HttpOptions o;
  o.ca_pem = Pki::Get().ca.cert_pem;
  if (c.present_cert) {
    CertKey signer = c.cert_from_trusted_ca ? Pki::Get().ca : *MakeCa("rogue");
    auto client = *IssueClientCert(signer, "alice", {"team-a"});
    o.client_cert_pem = client.cert_pem;
    o.client_key_pem = client.key_pem;
  }
  auto r = Http("GET", BaseUrl(*server) + "/", "", o);
  EXPECT_EQ(r.ok() && r.status == 200, c.expect_ok) << curl_easy_strerror(r.curl_code);
  if (c.expect_ok) {
    EXPECT_NE(r.body.find("cn=alice"), std::string::npos) << r.body;
  }
  {
    std::lock_guard lock(mu);
    // The refusing case belongs here too: its certificate verifies, so the hook runs once and then
    // turns it down. A missing or untrusted certificate must fail before the hook is reached.
    if (c.present_cert && c.cert_from_trusted_ca) {
      ASSERT_EQ(hook_seen.size(), 1u);
      EXPECT_EQ(hook_seen[0], "alice/team-a");
    } else {
      EXPECT_TRUE(hook_seen.empty()) << "the hook only sees verified peers";
    }
  }
  // A refused handshake does not take the server down.
  HttpOptions good;
  good.ca_pem = Pki::Get().ca.cert_pem;
  auto client = *IssueClientCert(Pki::Get().ca, "bob");
  good.client_cert_pem = client.cert_pem;
  good.client_key_pem = client.key_pem;
  // Skipped when the hook refuses, since it would turn bob away as well.
  if (!c.hook_refuses) {
    EXPECT_EQ(Http("GET", BaseUrl(*server) + "/", "", good).status, 200);
  }
}

// The row's name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClientAuthTest,
                         ::testing::Values(ClientAuthCase{"trusted", true, true, false, true},
                                           ClientAuthCase{"missing", false, false, false, false},
                                           ClientAuthCase{"untrusted", true, false, false, false},
                                           ClientAuthCase{"hook_refuses", true, true, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HttpServerTest, ReloadedCertificateServesNewHandshakes) {
  ServerOptions options;
  options.tls = ServerTls();
  auto server = StartServer(options, Echo());
  auto ca2 = *MakeCa("second-ca");
  auto cert2 = *IssueServerCert(ca2);
  // Two clients, each trusting a different CA, show which certificate is being served: before the
  // reload only the first connects, afterwards only the second.
  HttpOptions old_trust;
  old_trust.ca_pem = Pki::Get().ca.cert_pem;
  HttpOptions new_trust;
  new_trust.ca_pem = ca2.cert_pem;
  EXPECT_TRUE(Http("GET", BaseUrl(*server) + "/", "", old_trust).ok());
  EXPECT_FALSE(Http("GET", BaseUrl(*server) + "/", "", new_trust).ok());
  ASSERT_TRUE(server->ReloadCertificate(cert2.cert_pem, cert2.key_pem));
  EXPECT_TRUE(Http("GET", BaseUrl(*server) + "/", "", new_trust).ok());
  EXPECT_FALSE(Http("GET", BaseUrl(*server) + "/", "", old_trust).ok());
  // A bad pair is refused and the current certificate stays.
  EXPECT_FALSE(server->ReloadCertificate(cert2.cert_pem, Pki::Get().server.key_pem));
  EXPECT_TRUE(Http("GET", BaseUrl(*server) + "/", "", new_trust).ok());
}

// A repeated key yields its last value, and a key without "=" yields an empty string, unlike a
// missing key, which yields nullopt. In decoding, an invalid escape such as %zz stays as it is
// while %41 after it still becomes A. Encoding escapes the slash too, so the result fits within
// one path segment.
TEST(UrlTest, QueryParsingDecodesAndKeepsTheLastValue) {
  EXPECT_EQ(QueryParam("a=1&b=x%3Dy&a=2", "a"), "2");
  EXPECT_EQ(QueryParam("a=1&b=x%3Dy", "b"), "x=y");
  EXPECT_EQ(QueryParam("flag&c=a+b", "flag"), "");
  EXPECT_EQ(QueryParam("flag&c=a+b", "c"), "a b");
  EXPECT_EQ(QueryParam("a=1", "missing"), std::nullopt);
  EXPECT_EQ(PercentDecode("%zz%41", false), "%zzA");
  EXPECT_EQ(PercentEncode("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace kl::net
