// Shell completion scripts for the command tree: what a sub-command and its flags are called, which
// flags take a value and which of those values are file names. The scripts are plain text generated
// from that description, so every flag the parser knows is completed, and nothing hidden from help.
#pragma once

#include <string>
#include <vector>

namespace CLI {  // NOLINT(readability-identifier-naming): the command-line library's own namespace
class App;
}

namespace kl::cli {

struct CompletionFlag {
  std::vector<std::string> names;  // "--kubeconfig", "-n"
  std::string help;                // first line of the help text
  bool takes_value = false;        // false for boolean flags ("--flag" alone, or "--flag=false")
  bool file_value = false;         // the value is a file name
  bool repeatable = false;
};

struct CompletionCommand {
  std::string name;
  std::string help;
  bool listed = true;  // offered where a sub-command name is expected (hidden ones are not)
  std::vector<CompletionFlag> flags;
  std::vector<std::string> arguments;  // words offered as positional arguments
};

struct CompletionTree {
  std::string program;
  std::vector<CompletionFlag> global_flags;  // accepted everywhere, the root's help flag included
  std::vector<CompletionCommand> commands;
};

// The tree as the parser holds it after all sub-commands and global flags were added. The `completion`
// argument words come from the caller (the command itself knows its shells).
CompletionTree TreeFromApp(const CLI::App& root);

std::string BashCompletion(const CompletionTree& tree);
std::string ZshCompletion(const CompletionTree& tree);

}  // namespace kl::cli
