/*
 * Runs an ApiServer inside the test process, with a temporary directory for the files its clients
 * need. Start fills the store, starts the server and then writes the CA certificate and the admin
 * kubeconfig. The other methods issue credentials for further users or write kubeconfigs into the
 * same directory, which the destructor removes. Setup errors end the process through Die, so tests
 * need not check for them.
 */
#include "kubesim/testing/test_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kubesim/object_meta.h"
#include "kubesim/seed.h"

namespace kl::kubesim {
namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "kubesim TestServer: %s\n", message.c_str());
  std::abort();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  if (!out) Die("cannot write " + path);
}

}  // namespace

std::unique_ptr<TestServer> TestServer::Start(Options options) {
  std::unique_ptr<TestServer> ts(new TestServer());
  ApiServerOptions so;
  so.plain_http = options.plain_http;
  so.crd_establish_delay = options.crd_establish_delay;
  so.webhook_client_cert_pem = options.webhook_client_cert_pem;
  so.webhook_client_key_pem = options.webhook_client_key_pem;
  so.authorization = options.authorization;
  ts->server_ = std::make_unique<ApiServer>(so);
  // Seeding comes before Start so that no client can see a half-filled store.
  if (auto seeded = SeedFromYaml(ts->server_->store(), options.seed_yaml); !seeded) Die(seeded.error().Message());
  if (auto started = ts->server_->Start(); !started) Die(started.error().Message());
  std::string tmpl = (std::filesystem::temp_directory_path() / "kubesim-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) Die("cannot create a temporary directory");
  ts->dir_ = tmpl;
  ts->kubeconfig_path_ = ts->dir_ + "/kubeconfig";
  WriteFile(ts->dir_ + "/ca.crt", ts->CaPem());
  WriteFile(ts->kubeconfig_path_, ts->server_->Kubeconfig());
  return ts;
}

TestServer::~TestServer() {
  server_->Stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TestServer::AddUser(const std::string& name, const std::vector<std::string>& groups) {
  std::string token = "token-" + name + "-" + NewUid();
  server_->AddToken(token, User{name, groups, "", {}});
  return token;
}

std::string TestServer::ServiceAccountToken(const std::string& ns, const std::string& name) {
  auto token = server_->ServiceAccountToken(ns, name);
  if (!token) Die("service account token: " + token.error().message);
  return *token;
}

std::string TestServer::KubeconfigForServiceAccount(const std::string& ns, const std::string& name,
                                                    const std::string& file_name) {
  std::string path = dir_ + "/" + file_name;
  WriteFile(path, server_->KubeconfigForToken(ServiceAccountToken(ns, name), kServiceAccountPrefix + ns + ":" + name));
  return path;
}

kl::net::CertKey TestServer::ClientCert(const std::string& user, const std::vector<std::string>& groups) {
  auto cert = server_->IssueClientCert(user, groups);
  if (!cert) Die(cert.error().Message());
  return *cert;
}

// Reuses the admin kubeconfig and swaps only the first occurrence of the admin token, which must
// be present, since replace throws otherwise. A repeated file_name overwrites the earlier file.
std::string TestServer::KubeconfigFor(const std::string& token, const std::string& file_name) {
  std::string text = server_->Kubeconfig();
  auto pos = text.find(AdminToken());
  text.replace(pos, AdminToken().size(), token);
  std::string path = dir_ + "/" + file_name;
  WriteFile(path, text);
  return path;
}

void TestServer::Restart(bool keep_store) {
  if (auto restarted = server_->Restart(keep_store); !restarted) Die(restarted.error().Message());
}

}  // namespace kl::kubesim
