// Everything needed to reach one API server: address, TLS material, credentials, rate limit and
// user agent. Built from a kubeconfig, from the in-cluster service account, or by hand in tests.
// Secrets held here are never printed: DebugString() masks them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/rate_limiter.h"

namespace kl::kube {

// users[].user.exec of a kubeconfig.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // Never, IfAvailable or Always
};

struct RestConfig {
  std::string host;  // https://host:port, optionally with a path prefix
  // TLS.
  bool insecure = false;
  std::string tls_server_name;
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string proxy_url;
  // Credentials (at most one of token / basic / exec is used; a client certificate may come with any).
  std::string bearer_token;
  std::string bearer_token_file;  // re-read periodically so rotated tokens are picked up
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  // Client behaviour. QPS 0 / burst 0 mean the defaults (5 and 10); QPS below 0 disables the limiter.
  float qps = 0;
  int burst = 0;
  std::string user_agent;
  // An explicit limiter wins over qps/burst (tests inject one with a fake clock).
  std::shared_ptr<RateLimiter> rate_limiter;
  // The rate limiter's waits (when built from qps/burst) and the waits a Retry-After asks for.
  std::shared_ptr<Clock> clock = DefaultClock();
  // Time allowed to open a connection, TLS handshake included (client-go dials with 30 s).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request other than a watch fails once the server has sent nothing for this long (zero: wait
  // for ever). Longer than an API server's own 60 s request time-out, after which it answers 504.
  // Whole seconds; a shorter value counts as one second.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(90)};
  // The namespace the connection's context names ("" when none); informational.
  std::string context_namespace;

  // Host and which credentials are set, with secrets masked.
  [[nodiscard]] std::string DebugString() const;
};

// The user agent a client sends when the config does not set one.
std::string DefaultUserAgent();

}  // namespace kl::kube
