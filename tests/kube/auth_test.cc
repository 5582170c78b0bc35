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
  // Building the client and sending the request can both fail; either error comes back as text, so
  // callers compare one string. Each call builds a new client, which is how the exec test sees
  // that a token is cached across clients.
  auto rest = RestClient::New(cfg);
  if (!rest) return rest.error().Message();
  ResourceClient namespaces(*rest, {"", "v1", "namespaces"});
  auto got = namespaces.Get("ns");
  return got ? "" : got.error().Message();
}

// Keeps only the server address and its CA and drops all credentials, so that a test succeeds
// through the one credential it then adds.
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
  // The file ends in a newline, which must not become part of the token that is sent.
  file_cfg.bearer_token_file = dir.Write("token", srv_->AddUser("carol", {"system:masters"}) + "\n");
  EXPECT_EQ(TryRead(file_cfg), "");
  // The same connection without credentials is refused, which shows that the token did the work
  // above.
  EXPECT_EQ(TryRead(Bare(config_)), "Unauthorized");
}

TEST_F(SimTest, RotatedTokenFileIsReReadAfterUnauthorized) {
  TempDir dir;
  std::string path = dir.Write("token", "old-revoked-token");
  RestConfig cfg = Bare(config_);
  cfg.bearer_token_file = path;
  // One client is kept for both reads, because the test is about how it replaces a token it
  // already holds.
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
  // The counter includes refused attempts: one request with the old token and one with the new
  // make 2.
  EXPECT_EQ((*rest)->requests_sent() - sent, 2u);
}

TEST_F(SimTest, ClientCertificateFromKubeconfigFiles) {
  auto cert = srv_->ClientCert("frank", {"team", "system:masters"});
  TempDir dir;
  // The kubeconfig names these files by relative paths such as pki/ca.crt, which must resolve
  // against the kubeconfig's own directory and not the working directory.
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
  // A refusal that names frank shows that the server took the user from the certificate.
  srv_->Deny({"frank", "get", "", "namespaces", ""});
  EXPECT_NE(TryRead(*loaded).find("User \"frank\" cannot get resource \"namespaces\""), std::string::npos);
}

TEST_F(SimTest, ExecPluginTokenIsCachedUntilExpiry) {
  TempDir dir;
  std::string token = srv_->AddUser("gina", {"system:masters"});
  // Writes a shell plugin that adds a line to COUNT_FILE on each run and prints a credential
  // holding PLUGIN_TOKEN. It exits with 3 unless KUBERNETES_EXEC_INFO says interactive is false.
  // The expiry argument is spliced into the JSON right after the token, so it must be empty or
  // start with a comma.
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
  // With Never the client has to report interactive as false, which the script insists on.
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

  // The script for this part gives no expiry, so the second run can only come from the refusal.
  exec.env = {{"PLUGIN_TOKEN", "bad-token"}, {"COUNT_FILE", dir.path() + "/bad.count"}};
  exec.command = script("bad.sh", "");
  cfg.exec = exec;
  EXPECT_EQ(TryRead(cfg), "Unauthorized");
  EXPECT_EQ(runs("bad.count"), 2);  // a 401 drops the cached token and runs the plugin once more

  // No file exists at this path, so the plugin cannot start; the message must name the command and
  // add the install hint.
  exec.command = dir.path() + "/absent-plugin";
  exec.install_hint = "install it with your package manager";
  cfg.exec = exec;
  std::string missing = TryRead(cfg);
  EXPECT_NE(missing.find("exec: executable " + exec.command + " not found"), std::string::npos) << missing;
  EXPECT_NE(missing.find("install it with your package manager"), std::string::npos);
}

TEST_F(SimTest, HostileExecPluginOutputFailsNamingThePlugin) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;  // shell that prints the plugin's output
    std::string error;
  };
  // Ends where the status value belongs, so a body that uses it has to supply the status object
  // and the brace that closes the whole document.
  const std::string ok_head = R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":)";
  // The first three rows are valid JSON with a wrong type in one field. 1e99999 is beyond the
  // range of a double and fails even in the unknown field x. The deep row opens 2000 arrays
  // against a limit of 1000. The command yes never stops writing, so the reader itself has to give
  // up at its limit.
  const std::vector<Case> cases = {
      {"number-version", R"(printf '{"apiVersion":1,"status":{"token":"t"}}')",
       "json: cannot unmarshal number into Go struct field ExecCredential.apiVersion of type string"},
      {"number-token", "printf '" + ok_head + R"({"token":12345}}')",
       "json: cannot unmarshal number into Go struct field ExecCredential.status.token of type string"},
      {"array-key", "printf '" + ok_head + R"({"clientCertificateData":"c","clientKeyData":[1]}}')",
       "json: cannot unmarshal array into Go struct field ExecCredential.status.clientKeyData of type string"},
      {"huge-number", "printf '" + ok_head + R"({"token":"t","x":1e99999}}')",
       "json: cannot unmarshal number out of the range of a float64"},
      {"deep", R"(i=0; s=''; while [ $i -lt 2000 ]; do s="$s["; i=$((i+1)); done; printf '%s' "$s")",
       "JSON nested deeper than 1000 levels"},
      {"endless", "exec yes", "output exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.name + ".sh", "#!/bin/sh\n" + c.body + "\n");
    chmod(path.c_str(), 0755);
    ExecConfig exec;
    exec.api_version = "client.authentication.k8s.io/v1";
    exec.interactive_mode = "Never";
    exec.command = path;
    RestConfig cfg = Bare(config_);
    cfg.exec = exec;
    std::string err = TryRead(cfg);
    EXPECT_NE(err.find("exec: plugin " + path), std::string::npos) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

// The TLS material is checked when the client is built: a CA or key pair that cannot be used fails
// there, with the texts Go's transport gives, and never reaches the wire.
TEST_F(SimTest, TlsMaterialIsCheckedWhenTheClientIsBuilt) {
  const std::string ca = config_.ca_pem;
  // Only the CA failures carry this prefix; the key pair failures start with "tls:" instead.
  const std::string root_prefix = "unable to load root certificates: ";
  // The matching pair must also be allowed to read once it is accepted.
  auto alice = srv_->ClientCert("alice", {"system:masters"});
  auto bob = srv_->ClientCert("bob");
  struct Case {
    std::string name;
    std::string ca_pem, cert_pem, key_pem;
    std::string want_error;  // empty: builds and reads
  };
  // A CA bundle needs one usable certificate: text around it or a malformed block after it is
  // tolerated. A bundle with none fails, with separate messages for no PEM, a broken certificate
  // and a PEM block of another type. A client certificate and its key must come together and
  // match.
  const Case cases[] = {
      {"no PEM at all", "not a certificate", "", "", root_prefix + "unable to parse bytes as PEM block"},
      {"a certificate block that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "", "", root_prefix + "failed to parse certificate: x509: malformed certificate"},
      {"only a key", alice.key_pem, "", "", root_prefix + "no valid certificate authority data seen"},
      {"text around the certificate", "# our CA\n" + ca + "\ntrailing words\n", "", "", ""},
      {"a bad block after the certificate", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       "", ""},
      {"a certificate with the wrong key", ca, alice.cert_pem, bob.key_pem, "tls: private key does not match public key"},
      {"a certificate without its key", ca, alice.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"a key without a certificate", ca, "", alice.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"a matching pair", ca, alice.cert_pem, alice.key_pem, ""},
  };
  for (const auto& c : cases) {
    RestConfig cfg = Bare(config_);
    cfg.bearer_token = config_.bearer_token;
    cfg.ca_pem = c.ca_pem;
    cfg.cert_pem = c.cert_pem;
    cfg.key_pem = c.key_pem;
    // With a client certificate the token is removed, so a successful read proves the certificate
    // and not the token.
    if (!c.cert_pem.empty()) cfg.bearer_token.clear();
    auto rest = RestClient::New(cfg);
    if (c.want_error.empty()) {
      ASSERT_TRUE(rest.has_value()) << c.name << ": " << rest.error().Message();
      EXPECT_EQ(TryRead(cfg), "") << c.name;
    } else {
      ASSERT_FALSE(rest.has_value()) << c.name;
      EXPECT_EQ(rest.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST_F(SimTest, TlsVerification) {
  // Without the CA the server's certificate is not accepted. Only the start of the message, with
  // the method and URL, is compared, as the rest describes the TLS failure itself.
  RestConfig no_ca = config_;
  no_ca.ca_pem.clear();
  EXPECT_NE(TryRead(no_ca).find("Get \"" + srv_->Url() + "/api/v1/namespaces/ns\": "), std::string::npos);
  RestConfig insecure = no_ca;
  // Verification is switched off, so the missing CA no longer matters.
  insecure.insecure = true;
  EXPECT_EQ(TryRead(insecure), "");
  RestConfig named = config_;
  // This name takes the place of the URL's host in the certificate check. The server's certificate
  // is accepted for localhost but not for elsewhere.example, so the second connection below fails.
  named.tls_server_name = "localhost";
  EXPECT_EQ(TryRead(named), "");
  RestConfig wrong_name = config_;
  wrong_name.tls_server_name = "elsewhere.example";
  EXPECT_NE(TryRead(wrong_name), "");
}

}  // namespace
}  // namespace kl::kube
