// Drives the real kessaro-lumora binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "testing/process.h"

namespace kl::cli {
namespace {


const std::string kBinary = KL_BINARY;

TEST(RootCommandTest, VersionPrintsExactlyFourLines) {
  auto r = kl::testing::Run(kBinary, {"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::regex want("Client:\n\tVersion: 1\\.8\\.2\n\tGitCommit: [0-9a-f]{40}\n\tPlatform: linux/amd64\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

TEST(RootCommandTest, NoSubcommandPrintsHelpAndSucceeds) {
  auto r = kl::testing::Run(kBinary, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Manage Kessaro and Kessaro plugin for Lumora on Corvel cluster"), std::string::npos);
  EXPECT_NE(r.out.find("Kessaro Lumora operator CLI is a tool to manage Kessaro and Kessaro plugin for Lumora on\n"
                       "Corvel cluster of Lumora with Kubernetes."),
            std::string::npos);
  for (const char* hidden : {"version", "upgrade", "manager"}) {
    EXPECT_EQ(r.out.find(std::string("\n  ") + hidden), std::string::npos) << hidden << " must stay hidden";
  }
}

TEST(RootCommandTest, TakesItsNameFromTheFileItWasStartedAs) {
  kl::testing::TempDir dir;
  std::string link = dir.path() + "/backupctl";
  ASSERT_EQ(::symlink(kBinary.c_str(), link.c_str()), 0);
  auto r = kl::testing::Run(link, {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: backupctl"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kessaro-lumora"), std::string::npos);
}

TEST(RootCommandTest, ParseErrorsEndWithTheParserMessageThenCheckError) {
  struct Case {
    std::vector<std::string> args;
    std::string want_last_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "An error occurred: The following argument was not expected: --bogus\n"},
      {{"nosuch"}, "An error occurred: The following argument was not expected: nosuch\n"},
      {{"version", "--bogus"}, "An error occurred: The following argument was not expected: --bogus\n"},
      {{"version", "--webhook-port", "abc"}, "An error occurred: Could not convert: --webhook-port = abc\n"},
  };
  for (const auto& c : cases) {
    auto r = kl::testing::Run(kBinary, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), c.want_last_line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.want_last_line.size()), c.want_last_line) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << "usage goes with the parser's message";
  }
}

TEST(RootCommandTest, GlobalFlagsAndPositionalArgumentsAreAcceptedEverywhere) {
  const std::vector<std::vector<std::string>> cases = {
      {"version", "extra", "args"},
      {"version", "--webhook-port", "9443", "--tls-cipher-suites", "nonsense"},
      {"version", "--enable-leader-election", "--webhook-client-verification=false"},
      {"--kubeconfig", "/no/such/file", "version"},
  };
  for (const auto& args : cases) {
    auto r = kl::testing::Run(kBinary, args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << r.err;
    EXPECT_EQ(r.out.rfind("Client:\n", 0), 0U);
  }
}

}  // namespace
}  // namespace kl::cli
