// Every way a client can prove who it is, and TLS verification, against kubesim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kube/credentials.h"
#include "kube/get_config.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace kl::kube {
namespace {

using testing::SimTest;
using testing::TempDir;

const GroupVersionKind kNamespace{"", "v1", "Namespace"};

// Reads the namespace "ns" with a connection; returns the error text, or "" on success.
std::string TryRead(const RestConfig& cfg) {
  auto rest = RestClient::New(cfg);
  if (!rest) return rest.error().Message();
  ResourceClient namespaces(*rest, {"", "v1", "namespaces"});
  auto got = namespaces.Get("ns");
  return got ? "" : got.error().Message();
}

RestConfig Bare(const RestConfig& from) {
  RestConfig c;
  c.host = from.host;
  c.ca_pem = from.ca_pem;
  return c;
}

TEST_F(SimTest, BearerTokenAndTokenFile) {
  EXPECT_EQ(TryRead(config_), "");
  TempDir dir;
  RestConfig file_cfg = Bare(config_);
  file_cfg.bearer_token_file = dir.Write("token", srv_->AddUser("carol", {"system:masters"}) + "\n");
  EXPECT_EQ(TryRead(file_cfg), "");
  EXPECT_EQ(TryRead(Bare(config_)), "Unauthorized");
}

TEST_F(SimTest, RotatedTokenFileIsReReadAfterUnauthorized) {
  TempDir dir;
  std::string path = dir.Write("token", "old-revoked-token");
  RestConfig cfg = Bare(config_);
  cfg.bearer_token_file = path;
  auto rest = RestClient::New(cfg);
  ASSERT_TRUE(rest.has_value());
  ResourceClient namespaces(*rest, {"", "v1", "namespaces"});
  auto refused = namespaces.Get("ns");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsUnauthorized(refused.error()));
  // The token is rotated on disk; the cached one is refused once, then the file is read again.
  dir.Write("token", srv_->AddUser("dave", {"system:masters"}));
  auto sent = (*rest)->requests_sent();
  EXPECT_TRUE(namespaces.Get("ns").has_value());
  EXPECT_EQ((*rest)->requests_sent() - sent, 2u);
}

TEST_F(SimTest, ClientCertificateFromKubeconfigFiles) {
  auto cert = srv_->ClientCert("frank", {"team", "system:masters"});
  TempDir dir;
  dir.Write("pki/frank.crt", cert.cert_pem);
  dir.Write("pki/frank.key", cert.key_pem);
  dir.Write("pki/ca.crt", srv_->CaPem());
  std::string kc = dir.Write("config",
                             "apiVersion: v1\nkind: Config\nclusters:\n- name: sim\n  cluster:\n"
                             "    server: " +
                                 srv_->Url() +
                                 "\n    certificate-authority: pki/ca.crt\n"
                                 "users:\n- name: frank\n  user:\n    client-certificate: pki/frank.crt\n"
                                 "    client-key: pki/frank.key\ncontexts:\n- name: c\n  context: {cluster: sim, "
                                 "user: frank}\ncurrent-context: c\n");
  auto loaded = LoadDeferred(kc, "");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(TryRead(*loaded), "");
  srv_->Deny({"frank", "get", "", "namespaces", ""});
  EXPECT_NE(TryRead(*loaded).find("User \"frank\" cannot get resource \"namespaces\""), std::string::npos);
}

TEST_F(SimTest, ExecPluginTokenIsCachedUntilExpiry) {
  TempDir dir;
  std::string token = srv_->AddUser("gina", {"system:masters"});
  auto script = [&](const std::string& name, const std::string& expiry) {
    std::string path =
        dir.Write(name,
                  "#!/bin/sh\necho run >> \"$COUNT_FILE\"\n"
                  "case \"$KUBERNETES_EXEC_INFO\" in *'\"interactive\":false'*) ;; *) exit 3 ;; esac\n"
                  "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                  "\"status\":{\"token\":\"%s\"" +
                      expiry + "}}' \"$PLUGIN_TOKEN\"\n");
    chmod(path.c_str(), 0755);
    return path;
  };
  auto runs = [&](const std::string& file) {
    std::ifstream in(dir.path() + "/" + file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.interactive_mode = "Never";
  exec.env = {{"PLUGIN_TOKEN", token}, {"COUNT_FILE", dir.path() + "/long.count"}};
  exec.command = script("long.sh", ",\"expirationTimestamp\":\"2999-01-01T00:00:00Z\"");
  RestConfig cfg = Bare(config_);
  cfg.exec = exec;
  EXPECT_EQ(TryRead(cfg), "");
  EXPECT_EQ(TryRead(cfg), "");
  EXPECT_EQ(runs("long.count"), 1);  // cached across clients until it expires

  exec.env = {{"PLUGIN_TOKEN", token}, {"COUNT_FILE", dir.path() + "/expired.count"}};
  exec.command = script("expired.sh", ",\"expirationTimestamp\":\"2000-01-01T00:00:00Z\"");
  cfg.exec = exec;
  EXPECT_EQ(TryRead(cfg), "");
  EXPECT_EQ(TryRead(cfg), "");
  EXPECT_EQ(runs("expired.count"), 2);  // already expired: run for every request

  exec.env = {{"PLUGIN_TOKEN", "bad-token"}, {"COUNT_FILE", dir.path() + "/bad.count"}};
  exec.command = script("bad.sh", "");
  cfg.exec = exec;
  EXPECT_EQ(TryRead(cfg), "Unauthorized");
  EXPECT_EQ(runs("bad.count"), 2);  // a 401 drops the cached token and runs the plugin once more

  exec.command = dir.path() + "/absent-plugin";
  exec.install_hint = "install it with your package manager";
  cfg.exec = exec;
  std::string missing = TryRead(cfg);
  EXPECT_NE(missing.find("exec: executable " + exec.command + " not found"), std::string::npos) << missing;
  EXPECT_NE(missing.find("install it with your package manager"), std::string::npos);
}

TEST_F(SimTest, TlsVerification) {
  RestConfig no_ca = config_;
  no_ca.ca_pem.clear();
  EXPECT_NE(TryRead(no_ca).find("Get \"" + srv_->Url() + "/api/v1/namespaces/ns\": "), std::string::npos);
  RestConfig insecure = no_ca;
  insecure.insecure = true;
  EXPECT_EQ(TryRead(insecure), "");
  RestConfig named = config_;
  named.tls_server_name = "localhost";
  EXPECT_EQ(TryRead(named), "");
  RestConfig wrong_name = config_;
  wrong_name.tls_server_name = "elsewhere.example";
  EXPECT_NE(TryRead(wrong_name), "");
}

}  // namespace
}  // namespace kl::kube
