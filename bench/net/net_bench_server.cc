// The shared HTTP server answering a tiny body over TLS, for load runs:
//   net_bench_server <cert.pem> <key.pem> <port> [<body.json>]
// With a body file, it answers that file's text as application/json from quick handlers, as the
// operator's webhook server is set up: the server's own cost per request, without admission work.
// Serves until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "net/http_server.h"

namespace {

// Reads the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, with no error reported here.
std::string Read(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <cert.pem> <key.pem> <port> [<body.json>]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kl::net::ServerOptions o;
  o.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  o.tls = kl::net::TlsOptions{};
  o.tls->cert_chain_pem = Read(argv[1]);
  o.tls->key_pem = Read(argv[2]);
  std::string type = "text/plain";
  std::string body = "ok\n";
  if (argc == 5) {
    type = "application/json";
    body = Read(argv[4]);
    if (body.empty()) {
      std::fprintf(stderr, "%s: no body to serve\n", argv[4]);
      return 2;
    }
    o.quick_handlers = true;
  }
  kl::net::HttpServer server(o, [&type, &body](const kl::net::Request&, kl::net::ResponseWriter& w) {
    w.Send({200, {{"Content-Type", type}}, body});
  });
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
