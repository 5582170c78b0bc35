// The simulated API server: HTTPS (and optionally plain HTTP) on loopback, authentication by bearer
// token or client certificate, deny rules, fault injection, discovery, OpenAPI, the resource verbs,
// watch streams and mutating admission webhooks. Objects live in a Store that can outlive a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "kubesim/authn.h"
#include "kubesim/controls.h"
#include "kubesim/store.h"
#include "net/cert_gen.h"
#include "net/http_server.h"

namespace kl::kubesim {

struct ApiServerOptions {
  std::uint16_t port = 0;       // HTTPS
  bool plain_http = false;      // also serve plain HTTP
  std::uint16_t http_port = 0;
  std::chrono::milliseconds crd_establish_delay{0};  // negative = never
  std::string webhook_client_cert_pem;  // presented to admission webhooks when set
  std::string webhook_client_key_pem;
  std::size_t max_body_bytes = 3 * 1024 * 1024;
  // RBAC authorization, as a real server (kube-apiserver --authorization-mode=RBAC). Off: every
  // authenticated user may do everything the deny rules leave.
  bool authorization = true;
};

class AdmissionCaller;
struct Call;
class Controllers;
class RbacAuthorizer;

class ApiServer {
 public:
  explicit ApiServer(ApiServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Generates the CA and serving certificate and starts listening.
  kl::Result<> Start();
  void Stop();
  // Stops and starts again on the same ports; with keep_store false the objects are lost.
  kl::Result<> Restart(bool keep_store);

  [[nodiscard]] std::string Url() const;      // https://127.0.0.1:<port>
  [[nodiscard]] std::string HttpUrl() const;  // empty without plain HTTP
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const kl::net::CertKey& Ca() const { return ca_; }
  [[nodiscard]] std::string AdminToken() const { return admin_token_; }
  // Registers a bearer token for a user (system:authenticated is added to its groups).
  void AddToken(const std::string& token, User user);
  // A token for a service account, as TokenRequest issues it (404 when the account does not exist).
  Outcome<std::string> ServiceAccountToken(const std::string& ns, const std::string& name,
                                           std::int64_t expiration_seconds = 3600);
  // Kubeconfig text for a bearer token (context "kubesim").
  [[nodiscard]] std::string KubeconfigForToken(const std::string& token, const std::string& user_name) const;
  // A client certificate for `user` signed by the server's CA.
  kl::Result<kl::net::CertKey> IssueClientCert(const std::string& user, const std::vector<std::string>& groups);
  // Kubeconfig text for the admin token (context "kubesim").
  [[nodiscard]] std::string Kubeconfig() const;

  Store& store() { return *store_; }
  Controls& controls() { return controls_; }
  // Ends every open watch stream.
  void DropWatches();

  // Handles one request (exposed for the HTTP servers).
  void Handle(const kl::net::Request& req, kl::net::ResponseWriter& writer);

 private:
  ApiServerOptions options_;
  std::unique_ptr<Store> store_;
  Controls controls_;
  kl::net::CertKey ca_;
  kl::net::CertKey serving_;
  std::string admin_token_;
  Authenticator authn_;
  std::unique_ptr<RbacAuthorizer> rbac_;  // null when authorization is off
  std::unique_ptr<Controllers> controllers_;
  std::unique_ptr<kl::net::HttpServer> https_;
  std::unique_ptr<kl::net::HttpServer> http_;
  std::uint16_t bound_port_ = 0;
  std::uint16_t bound_http_port_ = 0;
  std::unique_ptr<AdmissionCaller> admission_;
  std::mutex restart_mu_;
  std::thread restart_thread_;  // restarts requested over the admin endpoint

  kl::Result<> Listen();
  void HandleAdmin(Call& call, const std::string& op);
};

}  // namespace kl::kubesim
