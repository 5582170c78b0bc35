// The hidden `completion` sub-command: the bash script loads and its completion function, driven as
// bash drives it, completes sub-commands, flags and file names; the zsh script describes the same tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

// The path of the program under test, fixed when the test is compiled.
const std::string kBinary = KL_BINARY;

// Splits text at newlines and drops them. Blank lines are kept, a last line without a newline
// counts, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The bash script of `binary`, generated once per binary and kept in a file for the test's runs.
std::string BashScript(const std::string& binary) {
  // Both statics last until the process ends, so a cached path never points into a directory
  // already removed.
  static kl::testing::TempDir dir;
  static std::map<std::string, std::string> paths;
  auto& path = paths[binary];
  // Looking up the path has just inserted an empty entry, which marks the first use. The map's
  // size therefore already counts it, and the first file is named completion1.bash.
  if (path.empty()) {
    auto r = kl::testing::Run(binary, {"completion", "bash"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    path = dir.Write("completion" + std::to_string(paths.size()) + ".bash", r.out);
  }
  return path;
}

// What the completion function offers for the command line `words`, the cursor in the last word.
std::vector<std::string> Complete(const std::vector<std::string>& words, const std::string& binary = kBinary,
                                  const std::string& function = "_kessaro_lumora") {
  // After -c, bash takes the next argument as $0, here the path of the completion script; $1 is
  // the cursor's index and the rest are the words. Exit codes 9 and 8 tell a script that failed to
  // load from a completion function that failed.
  std::string script =
      "source \"$0\" || exit 9\n"
      "COMP_WORDS=(\"${@:2}\"); COMP_CWORD=$1\n" +
      function +
      " || exit 8\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // The cursor sits in the last word, so words must hold at least one entry; with none, the
  // unsigned subtraction would wrap round. A trailing "" means the cursor follows a blank.
  std::vector<std::string> args = {"-c", script, BashScript(binary), std::to_string(words.size() - 1)};
  args.insert(args.end(), words.begin(), words.end());
  auto r = kl::testing::Run("/bin/bash", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Anything the function printed here would land in the middle of the user's command line.
  EXPECT_EQ(r.err, "");
  auto out = Lines(r.out);
  // With no candidates printf still prints one blank line, which would otherwise look like an
  // offer of an empty word.
  out.erase(std::remove(out.begin(), out.end(), ""), out.end());
  // The order of the offers is not under test, so expected lists are written sorted.
  std::sort(out.begin(), out.end());
  return out;
}

using Words = std::vector<std::string>;

TEST(CompletionTest, BashScriptRegistersTheFunctionForTheProgram) {
  auto r =
      kl::testing::Run("/bin/bash", {"-c", "source <(\"$0\" completion bash); complete -p kessaro-lumora", kBinary});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _kessaro_lumora kessaro-lumora\n");
  EXPECT_EQ(r.err, "");
}

TEST(CompletionTest, BashCompletesCommandsFlagsAndValues) {
  kl::testing::TempDir dir;
  // The names differ in their second letter, so "cr" and "co" each match exactly one file.
  dir.Write("creds.ini", "x");
  dir.Write("config.yaml", "x");
  const std::string d = dir.path() + "/";
  struct Case {
    Words words;
    Words want;  // sorted
  };
  // Words are given as bash splits them. By default it breaks at "=", so --flag=value arrives as
  // three words, and the single-word spelling is tried as well. Finding the sub-command means
  // stepping over a flag's value: /x after --kubeconfig is not a command, while
  // --enable-leader-election takes no separate value, so "con" still completes to configure.
  const std::vector<Case> cases = {
      // Sub-commands: only those the help lists.
      {{"kessaro-lumora", ""}, {"configure", "install", "uninstall"}},
      {{"kessaro-lumora", "un"}, {"uninstall"}},
      {{"kessaro-lumora", "up"}, {}},
      {{"kessaro-lumora", "ma"}, {}},
      {{"kessaro-lumora", "--kubeconfig", "/x", "in"}, {"install"}},
      {{"kessaro-lumora", "--kubeconfig", "=", "/x", "in"}, {"install"}},
      {{"kessaro-lumora", "--enable-leader-election", "con"}, {"configure"}},
      // Flags: the sub-command's own and the global ones; hidden flags are not offered.
      {{"kessaro-lumora", "install", "--se"}, {"--secret-file"}},
      {{"kessaro-lumora", "install", "--no"}, {"--no-default-backup-location", "--no-secret"}},
      {{"kessaro-lumora", "install", "--kube"}, {"--kubeconfig"}},
      {{"kessaro-lumora", "install", "--debug"}, {}},
      {{"kessaro-lumora", "install", "--provider", "aws", "--buck"}, {"--bucket"}},
      {{"kessaro-lumora", "configure", "--"},
       {"--enable-cbt-in-guests", "--enable-leader-election", "--help", "--kubeconfig", "--tls-cipher-suites",
        "--webhook-client-verification", "--webhook-port"}},
      {{"kessaro-lumora", "uninstall", "-"},
       {"--enable-leader-election", "--help", "--kubeconfig", "--namespace", "--tls-cipher-suites",
        "--webhook-client-verification", "--webhook-port", "-h", "-n"}},
      {{"kessaro-lumora", "--w"}, {"--webhook-client-verification", "--webhook-port"}},
      // A hidden command typed out still gets its flags.
      {{"kessaro-lumora", "upgrade", "--v"}, {"--version"}},
      {{"kessaro-lumora", "completion", ""}, {"bash", "zsh"}},
      // Values: file names for file flags, in every spelling; nothing for other values.
      {{"kessaro-lumora", "install", "--secret-file", d + "cr"}, {d + "creds.ini"}},
      {{"kessaro-lumora", "install", "--secret-file", "=", d + "co"}, {d + "config.yaml"}},
      {{"kessaro-lumora", "install", "--secret-file=" + d + "co"}, {"--secret-file=" + d + "config.yaml"}},
      {{"kessaro-lumora", "--kubeconfig", d + "co"}, {d + "config.yaml"}},
      {{"kessaro-lumora", "install", "--provider", ""}, {}},
      {{"kessaro-lumora", "uninstall", "-n", "k"}, {}},
      {{"kessaro-lumora", "install", "--no-secret", "=", ""}, {"false", "true"}},
      {{"kessaro-lumora", "install", "--no-secret", "--pro"}, {"--provider"}},
      {{"kessaro-lumora", "install", "pos"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets round each word make empty words and word boundaries visible in a failure message.
    for (const auto& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(Complete(c.words), c.want) << line;
  }
}

TEST(CompletionTest, ScriptsAreNamedAfterTheProgramAsStarted) {
  kl::testing::TempDir dir;
  std::string link = dir.path() + "/backup-ctl";
  // The program is run through a link with another name, and the script must follow that name. The
  // hyphen becomes an underscore in the function's name, so backup-ctl gives _backup_ctl.
  ASSERT_EQ(::symlink(kBinary.c_str(), link.c_str()), 0);
  auto r = kl::testing::Run("/bin/bash", {"-c", "source <(\"$0\" completion bash); complete -p backup-ctl", link});
  EXPECT_EQ(r.out, "complete -F _backup_ctl backup-ctl\n") << r.err;
  // The link's path is its own key in the script cache, so this does not reuse the script made for
  // the real name.
  EXPECT_EQ(Complete({"backup-ctl", "in"}, link, "_backup_ctl"), Words{"install"});
  auto zsh = kl::testing::Run(link, {"completion", "zsh"});
  EXPECT_EQ(zsh.out.rfind("#compdef backup-ctl\n", 0), 0U) << zsh.out.substr(0, 100);
  // The #compdef line serves zsh when it autoloads the file from its function path; this call
  // registers the function when the script is sourced instead.
  EXPECT_NE(zsh.out.find("\n  compdef _backup_ctl backup-ctl\n"), std::string::npos);
}

TEST(CompletionTest, ZshScriptDescribesTheSameTree) {
  auto r = kl::testing::Run(kBinary, {"completion", "zsh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& z = r.out;
  // The tag must open the script, since zsh's completion set-up looks for it on the first line of
  // a file.
  EXPECT_EQ(z.rfind("#compdef kessaro-lumora\n", 0), 0U);
  // The listed commands with their help, and no hidden one.
  EXPECT_NE(z.find("  commands=(\n    'install:Install Kessaro Instance'\n    'uninstall:Uninstall Kessaro Instance'\n"
                   "    'configure:Configure backup option(s)'\n  )\n"),
            std::string::npos)
      << z;
  // Each sub-command's flags, values and file names marked, the parser's help texts escaped.
  for (const char* spec :
       {"'--secret-file=[file containing credentials", "]:file:_files' \\\n",
        "'--upgrade-option=[upgrade option\\: manual or automatic. Optional.]:value: ' \\\n",
        "'*--backup-location-config=[configuration to use for the backup storage location.",
        "'--enable-cbt-in-guests[whether or not to enable the ChangeBlockTracking option",
        "'(-n --namespace)'{-n,--namespace=}'[The namespace of Kessaro instance. Optional.]:value: '",
        "'--kubeconfig=[Paths to a kubeconfig. Only required if out-of-cluster.]:file:_files'", "        completion)\n",
        "'1:completion argument:(bash zsh)'"}) {
    // Fragments are searched for one by one, so their order and the long help texts between them
    // are free to change. Colons separate the fields of a zsh spec, which is why the one inside
    // the upgrade option's help text must appear as "\:".
    EXPECT_NE(z.find(spec), std::string::npos) << spec;
  }
  EXPECT_EQ(z.find("--debug-mode"), std::string::npos) << "hidden flags stay hidden";
  EXPECT_EQ(z.find("Possible values are"), std::string::npos) << "only the first line of a help text";
  // Balanced single quotes on every line, so zsh reads each spec as one word.
  for (const auto& line : Lines(z)) {
    // Inside single quotes a shell writes a quote as '\'', which closes the string, adds an
    // escaped quote and opens it again. That holds three quote characters and would upset the
    // parity, so it is taken out first: 'don'\''t' becomes 'dont', with two quotes left.
    std::string unescaped = line;
    // Each pass removes four characters and searches again from the start, so the loop ends when
    // no such sequence remains.
    for (auto pos = unescaped.find("'\\''"); pos != std::string::npos; pos = unescaped.find("'\\''")) {
      unescaped.erase(pos, 4);
    }
    EXPECT_EQ(std::count(unescaped.begin(), unescaped.end(), '\'') % 2, 0) << line;
  }
}

TEST(CompletionTest, HiddenAndStrictAboutTheShell) {
  auto help = kl::testing::Run(kBinary, {"--help"});
  // The command is missing from the help although the other tests run it successfully.
  EXPECT_EQ(help.out.find("completion"), std::string::npos) << help.out;
  auto fish = kl::testing::Run(kBinary, {"completion", "fish"});
  EXPECT_EQ(fish.exit_code, 1);
  // A refusal must leave standard output empty, because a shell may be sourcing it; the reason
  // goes to standard error.
  EXPECT_EQ(fish.out, "");
  EXPECT_EQ(fish.err, "An error occurred: unsupported shell \"fish\": the completion command takes bash or zsh\n");
  // Leaving the shell out is an error as well, with no default chosen. Only part of the message is
  // compared here.
  auto none = kl::testing::Run(kBinary, {"completion"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("shell is required"), std::string::npos) << none.err;
}

}  // namespace
