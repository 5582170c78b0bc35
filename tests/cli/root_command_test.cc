// Drives the real kessaro-lumora binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/buildinfo.h"
#include "testing/process.h"

namespace kl::cli {
namespace {


// The path comes from a macro, so the binary under test is fixed when this file is compiled.
const std::string kBinary = KL_BINARY;

TEST(RootCommandTest, VersionPrintsExactlyFourLines) {
  auto r = kl::testing::Run(kBinary, {"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // regex_match has to cover the whole output, so an extra line or a missing final newline fails.
  // The commit must be a full 40-digit lowercase hash; a shortened one or a placeholder word does
  // not match.
  std::regex want(std::string("Client:\n\tVersion: 1\\.8\\.2\n\tGitCommit: [0-9a-f]{40}\n\tPlatform: ") +
                  buildinfo::kOS + "/" + buildinfo::kArch + "\n");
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
    // The newline and two spaces tie the search to the start of an indented help entry, so the
    // same word inside a sentence does not count.
    EXPECT_EQ(r.out.find(std::string("\n  ") + hidden), std::string::npos) << hidden << " must stay hidden";
  }
}

TEST(RootCommandTest, TakesItsNameFromTheFileItWasStartedAs) {
  kl::testing::TempDir dir;
  std::string link = dir.path() + "/backupctl";
  // The link points at the real binary, so the name in the help can come only from the path used
  // to start it, not from the file that path resolves to.
  ASSERT_EQ(::symlink(kBinary.c_str(), link.c_str()), 0);
  auto r = kl::testing::Run(link, {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: backupctl"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kessaro-lumora"), std::string::npos);

  // The usage printed with a parse error names the program too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"version", "--bogus"}, {"install", "--debug-mode=x"}}) {
    auto failed = kl::testing::Run(link, args);
    EXPECT_EQ(failed.exit_code, 1);
    // The leading newline requires the usage to start a line of its own, and the sub-command's
    // name follows the link's, as in "Usage: backupctl version [OPTIONS]".
    EXPECT_NE(failed.err.find("\nUsage: backupctl " + args[0] + " [OPTIONS]"), std::string::npos) << failed.err;
  }
}

TEST(RootCommandTest, ParseErrorsEndWithTheParserMessageThenCheckError) {
  struct Case {
    std::vector<std::string> args;
    // Compared with the end of stderr, final newline included, so nothing may be printed after it.
    std::string want_last_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "An error occurred: The following argument was not expected: --bogus\n"},
      {{"nosuch"}, "An error occurred: The following argument was not expected: nosuch\n"},
      {{"version", "--bogus"}, "An error occurred: The following argument was not expected: --bogus\n"},
      {{"version", "--webhook-port", "abc"}, "An error occurred: Could not convert: --webhook-port = abc\n"},
      // A flag hidden from help is still named.
      {{"install", "--debug-mode=maybe"}, "An error occurred: Could not convert: --debug-mode = maybe\n"},
      {{"configure", "--enable-cbt-in-guests=nope"},
       "An error occurred: Could not convert: --enable-cbt-in-guests = nope\n"},
      {{"install", "--enable-leader-election=nope"},
       "An error occurred: Could not convert: --enable-leader-election = nope\n"},
  };
  for (const auto& c : cases) {
    auto r = kl::testing::Run(kBinary, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    // Guards the subtraction below: the sizes are unsigned, so a shorter stderr would wrap to a
    // huge offset and substr would throw instead of failing the check.
    ASSERT_GE(r.err.size(), c.want_last_line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.want_last_line.size()), c.want_last_line) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << "usage goes with the parser's message";
    // The usage shown belongs to the command that was parsing when the error arose. An unknown
    // word or a leading flag never reaches a sub-command, so the root's usage is expected;
    // {"version", "--bogus"} expects "Usage: kessaro-lumora version [". Reading args[0][0] needs a
    // first argument that is present.
    std::string usage = c.args[0] == "nosuch" || c.args[0][0] == '-' ? "\nUsage: kessaro-lumora [OPTIONS]"
                                                                     : "\nUsage: kessaro-lumora " + c.args[0] + " [";
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
  }
}

// Like Kubernetes command-line tools, a sub-command's help lists its own flags, then the root's
// flags that every sub-command accepts under "Global Flags"; the root's help is unchanged.
TEST(RootCommandTest, SubcommandHelpListsTheGlobalFlags) {
  const std::vector<std::string> global = {"--kubeconfig TEXT", "--enable-leader-election", "--webhook-port INT",
                                           "--tls-cipher-suites TEXT", "--webhook-client-verification"};
  struct Case {
    std::string command;
    // A text from the command's own part of the help. For version it is the help flag.
    std::string own_flag;
  };
  const Case cases[] = {{"install", "--secret-file TEXT"}, {"uninstall", "-n,--namespace TEXT"},
                        {"configure", "--enable-cbt-in-guests"}, {"upgrade", "--version TEXT"},
                        {"version", "-h,--help"}};
  for (const auto& c : cases) {
    auto r = kl::testing::Run(kBinary, {c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    // The search starts at the second-to-last character, so finding the pair there means that the
    // output's last two characters are both newlines.
    EXPECT_EQ(r.out.rfind("\n\n", r.out.size() - 2), r.out.size() - 2) << c.command << ": ends in one blank line";
    auto section = r.out.find("\n\nGlobal Flags:\n");
    // The searches below start from this offset, so the test cannot go on without the heading.
    ASSERT_NE(section, std::string::npos) << c.command << ":\n" << r.out;
    auto own = r.out.find(c.own_flag);
    // A flag that is missing altogether fails here too, because npos is the largest value and
    // cannot be less than section.
    EXPECT_LT(own, section) << c.command << ": its own flags come first";
    for (const auto& flag : global) {
      EXPECT_GT(r.out.find("\n  " + flag, section), section) << c.command << " " << flag;
    }
    // Searched from the heading on, since the sub-command lists its own -h,--help above it.
    EXPECT_EQ(r.out.find("-h,--help", section), std::string::npos) << "the root's help flag is not repeated";
    EXPECT_EQ(r.out.find("--debug-mode"), std::string::npos) << "hidden flags stay hidden";
  }
  auto root = kl::testing::Run(kBinary, {"--help"});
  EXPECT_EQ(root.out.find("Global Flags"), std::string::npos);
  EXPECT_NE(root.out.find("\nOptions:\n  -h,--help"), std::string::npos);
}

TEST(RootCommandTest, GlobalFlagsAndPositionalArgumentsAreAcceptedEverywhere) {
  // The values need not be usable: version succeeds with a cipher suite called nonsense and a
  // kubeconfig path that does not exist. The last case also puts the flag before the sub-command.
  const std::vector<std::vector<std::string>> cases = {
      {"version", "extra", "args"},
      {"version", "--webhook-port", "9443", "--tls-cipher-suites", "nonsense"},
      {"version", "--enable-leader-election", "--webhook-client-verification=false"},
      {"--kubeconfig", "/no/such/file", "version"},
  };
  for (const auto& args : cases) {
    auto r = kl::testing::Run(kBinary, args);
    // The failure text reads args[1], so a case added here needs at least two arguments.
    EXPECT_EQ(r.exit_code, 0) << args[1] << r.err;
    EXPECT_EQ(r.out.rfind("Client:\n", 0), 0U);
  }
}

}  // namespace
}  // namespace kl::cli
