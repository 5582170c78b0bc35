// In-process API server for C++ tests: a fresh simulator on 127.0.0.1 (HTTPS), a kubeconfig in a
// temporary directory, direct access to the object store, deny rules, fault injection, the request
// log, and restarts that keep or lose the stored objects.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kubesim/api_server.h"

namespace kl::kubesim {

class TestServer {
 public:
  struct Options {
    std::vector<std::string> seed_yaml;  // YAML texts (multi-document allowed)
    bool plain_http = false;
    std::chrono::milliseconds crd_establish_delay{0};  // negative = never
    std::string webhook_client_cert_pem;
    std::string webhook_client_key_pem;
    // RBAC as a real server applies it; false lets every authenticated user do anything (deny rules aside).
    bool authorization = true;
  };

  // Aborts the test binary (with a message) when the server cannot start: a fixture failure is not
  // something a test can recover from.
  static std::unique_ptr<TestServer> Start(Options options);
  static std::unique_ptr<TestServer> Start() { return Start(Options{}); }
  ~TestServer();

  std::string Url() const { return server_->Url(); }
  std::string HttpUrl() const { return server_->HttpUrl(); }
  std::string KubeconfigPath() const { return kubeconfig_path_; }
  std::string Dir() const { return dir_; }  // temporary directory holding kubeconfig and ca.crt
  std::string CaPem() const { return server_->Ca().cert_pem; }
  std::string CaPath() const { return dir_ + "/ca.crt"; }
  std::string AdminToken() const { return server_->AdminToken(); }
  // A bearer token for another user (groups get system:authenticated added). With authorization on,
  // the user may do what the RBAC objects in the store grant it (nothing but discovery and
  // self-reviews until a binding names it; the group "system:masters" may do everything).
  std::string AddUser(const std::string& name, const std::vector<std::string>& groups = {});
  // A token for an existing service account (as `kubectl create token` gets it), so a test can run a
  // process as that account; and a kubeconfig file using it.
  std::string ServiceAccountToken(const std::string& ns, const std::string& name);
  std::string KubeconfigForServiceAccount(const std::string& ns, const std::string& name, const std::string& file_name);
  // A client certificate (PEM) for `user`, signed by the server's CA.
  kl::net::CertKey ClientCert(const std::string& user, const std::vector<std::string>& groups = {});
  // Writes a kubeconfig for a token (another user) into the temp dir and returns its path.
  std::string KubeconfigFor(const std::string& token, const std::string& file_name);

  Store& store() { return server_->store(); }
  Controls& controls() { return server_->controls(); }
  ApiServer& server() { return *server_; }

  // Authorisation: 403 for requests matching the rule.
  void Deny(DenyRule rule) { server_->controls().AddDeny(std::move(rule)); }
  void ClearDeny() { server_->controls().ClearDeny(); }
  // Fault injection: the next `rule.count` matching requests fail or are delayed.
  void InjectFault(FaultRule rule) { server_->controls().AddFault(std::move(rule)); }
  void ClearFaults() { server_->controls().ClearFaults(); }
  void DropWatches() { server_->DropWatches(); }
  // Stops serving and starts again on the same port.
  void Restart(bool keep_store);

  std::vector<RequestRecord> Requests() const { return server_->controls().Requests(); }
  int Count(const std::string& verb, const std::string& resource = "") const {
    return server_->controls().Count(verb, resource);
  }
  int Writes(const std::string& resource = "") const { return server_->controls().Writes(resource); }
  void ClearRequests() { server_->controls().ClearLog(); }

 private:
  TestServer() = default;
  std::unique_ptr<ApiServer> server_;
  std::string dir_;
  std::string kubeconfig_path_;
};

}  // namespace kl::kubesim
