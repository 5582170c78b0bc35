// HTTP/1.1 request parsing: each input is sent as the whole byte stream of one loopback connection to
// a real plain-HTTP server (small header and body limits, a handler that reads the path, query and
// headers and answers whole or streamed), then the connection is half-closed and the answer read to
// its end. The server must answer with HTTP or close, within the time-out, and keep serving.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http_server.h"

namespace {

void Serve(const kl::net::Request& req, kl::net::ResponseWriter& writer) {
  std::string echo = req.method + " " + req.path + "?" + req.Query("q").value_or("-") + " " +
                     req.HeaderValue("content-type") + " " + std::to_string(req.body.size());
  if (req.Query("stream")) {
    if (writer.StartStream(200, {{"Content-Type", "text/plain"}})) writer.WriteChunk(echo);
    return;
  }
  writer.Send({200, {{"Content-Type", "text/plain"}}, echo});
}

std::uint16_t ServerPort() {
  static std::unique_ptr<kl::net::HttpServer> server = [] {
    kl::net::ServerOptions options;
    options.max_header_bytes = 8 * 1024;
    options.max_body_bytes = 16 * 1024;
    options.max_connections = 64;
    auto s = std::make_unique<kl::net::HttpServer>(options, Serve);
    if (auto started = s->Start(); !started) {
      std::fprintf(stderr, "cannot start the server: %s\n", started.error().Message().c_str());
      std::abort();
    }
    return s;
  }();
  return server->port();
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s (errno %d)\n", what, errno);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = ServerPort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  // The server may answer (413, 431, 400) and close before it has read everything: stop writing then.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Fail("no end of the answer within 10 s");
    if (n <= 0) break;  // a reset after an early answer ends it too
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0) {
    std::fprintf(stderr, "not an HTTP answer: %.200s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
