// HTTP/1.1 request parsing: each input is the whole byte stream of one connection to the plain-HTTP
// server (small header and body limits, a handler that reads the path, query and headers and answers
// whole or streamed), served in memory by HttpServer::ServeBytes as if the peer had sent it and then
// half-closed. The server must answer with HTTP or nothing. The regression runner also sends each
// input over a real loopback connection: what the socket got must be what ServeBytes answered (or the
// start of it, should the connection be reset), and the server must keep serving.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server.h"

#ifdef KL_FUZZ_REGRESSION
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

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

kl::net::HttpServer& Server() {
  static kl::net::HttpServer server = [] {
    kl::net::ServerOptions options;
    options.max_header_bytes = 8 * 1024;
    options.max_body_bytes = 16 * 1024;
    options.max_connections = 64;
    return kl::net::HttpServer(options, Serve);
  }();
  return server;
}

[[noreturn]] void Fail(const char* what, const std::string& answer) {
  std::fprintf(stderr, "%s: %.200s\n", what, answer.c_str());
  std::abort();
}

#ifdef KL_FUZZ_REGRESSION
// The input sent on a loopback connection to the started server, half-closed, and the answer read to
// its end.
std::string OverLoopback(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    if (auto s = Server().Start(); !s) Fail("cannot start the server", s.error().Message());
    return true;
  }();
  (void)started;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket", std::to_string(errno));
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Server().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect", std::to_string(errno));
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Fail("no end of the answer within 10 s", answer);
    if (n <= 0) break;  // a reset after an early answer ends it too
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer = Server().ServeBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0) Fail("not an HTTP answer", answer);
#ifdef KL_FUZZ_REGRESSION
  std::string over_socket = OverLoopback(data, size);
  if (answer.compare(0, over_socket.size(), over_socket) != 0) {
    Fail("the loopback answer differs from the in-memory one", over_socket);
  }
#endif
  return 0;
}
