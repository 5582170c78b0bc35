// How the commands report a connection they cannot make: the real binary with broken kubeconfigs.
#include <gtest/gtest.h>

#include "e2e/cli_fixture.h"

namespace kl::e2e {
namespace {

using kl::testing::TempDir;

class ConnectionTest : public CliTest {
 protected:
  // Runs the binary with `kubeconfig` as its only connection source.
  static kl::testing::ProcessResult CliWith(const std::string& kubeconfig, std::vector<std::string> args) {
    args.emplace_back("--kubeconfig");
    args.push_back(kubeconfig);
    kl::testing::ProcessOptions options;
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
      EXPECT_EQ(r.err.rfind(c.want_err, 0), 0U) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
  }
  EXPECT_EQ(sim_->Requests().size(), 0U);
}

}  // namespace
}  // namespace kl::e2e
