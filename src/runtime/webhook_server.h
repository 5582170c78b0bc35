// The admission webhook server: HTTPS with the serving certificate and key read from a certificate
// directory (and reloaded when the files change), TLS option functions applied in order to a fresh
// TLS configuration, an optional client CA that makes client certificates required, and admission
// handlers registered by path. Requests are served concurrently; a failed handshake ends only its
// own connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "runtime/admission.h"
#include "runtime/tls_config.h"

namespace kl::runtime {

namespace metrics {
class Registry;
}

// <TMPDIR or /tmp>/k8s-webhook-server/serving-certs
std::string DefaultWebhookCertDir();

inline constexpr int kDefaultWebhookPort = 9443;

struct WebhookServerOptions {
  std::string host;                // empty: all interfaces
  int port = kDefaultWebhookPort;  // zero or negative: the default port
  bool pick_free_port = false;     // tests: let the system choose (see port())
  std::string cert_dir;            // empty: DefaultWebhookCertDir()
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  // Relative to cert_dir; when set, clients must present a certificate signed by it.
  std::string client_ca_name;
  std::vector<TlsOption> tls_opts;
  Duration cert_poll_interval = std::chrono::seconds(10);
  // Every registered handler answers from memory (the manager's caches), or waits only on API calls
  // (which call net::BeforeBlockingCall): the server then serves a request on the thread that took
  // it (net::ServerOptions::quick_handlers).
  bool quick_handlers = false;
  log::Logger logger;
  metrics::Registry* metrics = nullptr;
};

class WebhookServer {
 public:
  explicit WebhookServer(WebhookServerOptions options);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  // Binds an admission handler to a path (before or after Start).
  void Register(const std::string& path, AdmissionHandler handler);
  [[nodiscard]] bool HasHandlers() const;

  // Serves until `stop`. Fails at once when the certificate, key or client CA cannot be read, a TLS
  // option is invalid, or the port cannot be bound.
  Result<void> Start(std::stop_token stop);
  // Waits until the server listens (true) or failed/stopped (false).
  bool WaitStarted(Duration timeout) const;
  // The bound port once listening.
  [[nodiscard]] int port() const { return port_.load(); }
  // How many times a changed certificate was loaded after the start.
  [[nodiscard]] int certificate_reloads() const { return reloads_.load(); }
  [[nodiscard]] const WebhookServerOptions& options() const { return opt_; }

 private:
  struct Impl;
  WebhookServerOptions opt_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
  std::atomic<int> reloads_{0};
};

}  // namespace kl::runtime
