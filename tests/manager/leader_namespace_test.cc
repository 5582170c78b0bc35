// Where the Lease lives: the operator namespace, else the service account's namespace file.
#include "manager/leader_namespace.h"

#include <gtest/gtest.h>

#include "testing/sim_cluster.h"
#include "testing/process.h"

namespace kl::manager {
namespace {

// The file answers only while the cluster shows no operator namespace, so the file cases run first
// and SeedPlatform comes last; after it, the same file no longer decides.
TEST(LeaderElectionNamespaceTest, OperatorNamespaceFirstThenTheServiceAccountFile) {
  auto sim = kl::testing::StartSim();
  auto client = kl::testing::SimClient(*sim);
  kl::testing::TempDir dir;
  // The padding and newline prove that the content is trimmed before it is returned.
  std::string file = dir.Write("namespace", "  pod-namespace\n");
  EXPECT_EQ(LeaderElectionNamespace(client, file), "pod-namespace") << "no operator namespace yet";
  // A missing file gives an empty string, as does a blank one.
  EXPECT_EQ(LeaderElectionNamespace(client, dir.path() + "/missing"), "");
  EXPECT_EQ(LeaderElectionNamespace(client, dir.Write("blank", " \n")), "");
  kl::testing::SeedPlatform(*sim);
  EXPECT_EQ(LeaderElectionNamespace(client, file), kl::testing::kOperatorNs);
}

}  // namespace
}  // namespace kl::manager
