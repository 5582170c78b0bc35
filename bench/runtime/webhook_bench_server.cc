// A webhook server with a trivial admission handler for throughput runs:
//   runtime_webhook_bench_server <cert-dir> <port>
// Serves https://127.0.0.1:<port>/mutate with <cert-dir>/tls.crt and tls.key until SIGINT/SIGTERM.
#include <cstdio>
#include <string>

#include "runtime/signals.h"
#include "runtime/webhook_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <cert-dir> <port>\n", argv[0]);
    return 2;
  }
  auto stop = kl::runtime::SetupSignalHandler();
  kl::runtime::WebhookServerOptions o;
  o.host = "127.0.0.1";
  o.port = std::stoi(argv[2]);
  o.cert_dir = argv[1];
  o.tls_opts.push_back([](kl::runtime::TlsConfig& cfg) { cfg.min_version = kl::runtime::kVersionTLS12; });
  kl::runtime::WebhookServer server(o);
  server.Register("/mutate", [](const kl::runtime::AdmissionRequest&) { return kl::runtime::Allowed(); });
  auto r = server.Start(stop);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
