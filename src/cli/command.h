// A sub-command: its parser node and the action that runs its steps once parsing has succeeded.
#pragma once

#include <functional>
#include <memory>

namespace CLI {  // NOLINT(readability-identifier-naming): the command-line library's own namespace
class App;
}

namespace kl::cli {

struct Command {
  std::shared_ptr<CLI::App> app;
  // Runs the steps in order, each through CheckError. Called only after the whole command line
  // parsed without error, so a parse error never runs a step.
  std::function<void()> run;
};

// Creates a sub-command node with the short text (also its long text) and, when `hidden`, keeps it
// out of the help listing. Positional arguments are accepted and ignored.
std::shared_ptr<CLI::App> NewSubcommandApp(const std::string& name, const std::string& short_text, bool hidden);

}  // namespace kl::cli
