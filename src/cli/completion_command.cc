/*
 * Turns the live parser tree into a shell script and prints it, adding the shell names as argument
 * words on the way.
 */
#include "cli/completion_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/check_error.h"
#include "base/gofmt.h"
#include "cli/completion_script.h"

namespace kl::cli::completion {

namespace {
constexpr const char* kName = "completion";
}

Result<> Run(const CLI::App& root, const std::string& shell, std::ostream& out) {
  CompletionTree tree = TreeFromApp(root);
  for (auto& c : tree.commands) {
    if (c.name == kName) c.arguments = {"bash", "zsh"};
  }
  if (shell == "bash") {
    out << BashCompletion(tree);
  } else if (shell == "zsh") {
    out << ZshCompletion(tree);
  } else {
    // No script text has been written at this point, so an unsupported shell leaves the stream
    // untouched.
    return Fail("unsupported shell " + gofmt::Quote(shell) + ": the completion command takes bash or zsh");
  }
  return {};
}

Command NewCommand() {
  auto app = std::make_shared<CLI::App>(
      "Print a shell completion script (bash or zsh)\n\n"
      "Load it in the current shell with `source <(kessaro-lumora completion bash)` (or zsh).",
      kName);
  app->group("");  // hidden: the help listing shows only install, uninstall and configure
  app->fallthrough();
  auto shell = std::make_shared<std::string>();
  app->add_option("shell", *shell, "bash or zsh")->required();
  CLI::App* self = app.get();
  // The parent is looked up when the action runs, since nothing has attached this node to a root
  // yet. Capturing the shared string keeps alive the storage that the option writes into.
  return {app, [self, shell] { CheckError(Run(*self->get_parent(), *shell, std::cout)); }};
}

}  // namespace kl::cli::completion
