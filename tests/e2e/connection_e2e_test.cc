// How the commands report a connection they cannot make: the real binary with broken kubeconfigs.
#include <gtest/gtest.h>

#include "e2e/cli_fixture.h"
#include "kube/base64.h"

namespace kl::e2e {
namespace {

using kl::testing::TempDir;

// Runs the binary with kubeconfigs that are absent, empty, malformed or carry a bad CA, and checks
// the exit code, an empty standard output and the error text. Each case gets a kubeconfig path
// from a temporary directory and passes it to CliWith, which returns the finished process. The
// inherited sim_ stands in for the API server, and its empty request list shows that the command
// gave up before calling it.
class ConnectionTest : public CliTest {
 protected:
  // Runs the binary with `kubeconfig` as its only connection source.
  static kl::testing::ProcessResult CliWith(const std::string& kubeconfig, std::vector<std::string> args) {
    // args is a copy, so these additions do not pile up in the command tables that the loops
    // reuse.
    args.emplace_back("--kubeconfig");
    args.push_back(kubeconfig);
    kl::testing::ProcessOptions options;
    // Without this, a KUBECONFIG of the calling shell, or the in-cluster variables of a pod that
    // runs the tests, could supply a connection and hide the error.
    options.unset_env = {"KUBECONFIG", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    return kl::testing::Run(KL_BINARY, args, options);
  }
};

TEST_F(ConnectionTest, AKubeconfigThatCannotBeLoadedIsReportedOnStandardError) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string want_err;
  };
  const Case cases[] = {
      {"missing", dir.path() + "/missing",
       "unable to get kubeconfig: stat " + dir.path() + "/missing: no such file or directory\n"},
      {"empty", dir.Write("empty", ""),
       "unable to get kubeconfig: invalid configuration: no configuration has been provided, try setting "
       "KUBERNETES_MASTER environment variable\n"},
      {"unparsable", dir.Write("unparsable", "clusters: [\n"),
       "unable to get kubeconfig: error loading config file \"" + dir.path() + "/unparsable\": "},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"install", "--no-secret"}, {"uninstall"}, {"upgrade", "--version", "v1.15.2_zentavo.1"}, {"configure"}};
  for (const auto& c : cases) {
    for (const auto& args : commands) {
      auto r = CliWith(c.path, args);
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << args[0];
      EXPECT_EQ(r.out, "") << c.name << " " << args[0];
      // A prefix match, because the "unparsable" text ends at ": " and the parser's own message
      // follows.
      EXPECT_EQ(r.err.rfind(c.want_err, 0), 0U) << c.name << " " << args[0] << ": " << r.err;
      // The first newline must be the last character. Empty output would make both sides npos, but
      // the prefix check above has then already failed.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
  }
  EXPECT_EQ(sim_->Requests().size(), 0U);
}

// A CA that cannot be loaded fails when the command builds its client, under the command's own
// wrapper, before any request.
TEST_F(ConnectionTest, ABadCertificateAuthorityFailsWhenTheClientIsBuilt) {
  TempDir dir;
  // Server address and token are the simulator's real ones, which leaves the CA as the one thing
  // that can go wrong.
  auto kubeconfig = [&](const std::string& name, const std::string& ca) {
    return dir.Write(name, "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + sim_->Url() +
                               "\n    certificate-authority-data: " + kube::Base64Encode(ca) +
                               "\nusers:\n- name: u\n  user:\n    token: " + sim_->AdminToken() +
                               "\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n");
  };
  struct Case {
    std::string ca;
    std::string cause;
  };
  // The first value has no PEM block at all. The second has proper PEM framing around a body that
  // is no certificate, so it fails one stage later.
  const Case cases[] = {
      {"not a certificate", "unable to load root certificates: unable to parse bytes as PEM block"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "unable to load root certificates: failed to parse certificate: x509: malformed certificate"},
  };
  struct Command {
    std::vector<std::string> args;
    std::string wrapper;
  };
  const Command commands[] = {
      {{"install", "--no-secret"}, "Failed to new operatorClient"},
      {{"uninstall"}, "Failed to new client"},
      {{"upgrade", "--version", "v1.15.2_zentavo.1"}, "Failed to new client"},
      {{"configure"}, "Failed to new client"},
  };
  for (const auto& c : cases) {
    std::string path = kubeconfig("bad-ca", c.ca);
    for (const auto& command : commands) {
      auto r = CliWith(path, command.args);
      EXPECT_EQ(r.exit_code, 1) << command.args[0];
      EXPECT_EQ(r.out, "");
      // An exact match: the wrapper varies with the command, the cause with the CA.
      EXPECT_EQ(r.err, "An error occurred: " + command.wrapper + ": " + c.cause + "\n") << command.args[0];
    }
  }
  // Has to come before the run below, which does reach the simulator.
  EXPECT_EQ(sim_->Requests().size(), 0U);

  // The simulator's own CA in the same layout connects.
  auto good = CliWith(kubeconfig("good-ca", sim_->CaPem()), {"uninstall", "-n", kServiceNs});
  // "not found" is the server's answer to a lookup, so this error proves that the connection
  // worked.
  EXPECT_EQ(good.err, "An error occurred: The uninstall operation failed since Kessaro instance cannot be found in the "
                      "namespace, kessaro-svc: kessaroservices.operator.kessaro.lumora \"default\" not found\n");
}

}  // namespace
}  // namespace kl::e2e
