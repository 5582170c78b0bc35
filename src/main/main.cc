// Entry point: names the root command after the file the executable was started as, registers the
// sub-commands in their fixed order and runs the one named on the command line.
#include <vector>

#include "cli/root_command.h"
#include "cli/version_command.h"

int main(int argc, char** argv) {
  std::vector<kl::cli::Command> subcommands;
  subcommands.push_back(kl::cli::version::NewCommand());
  return kl::cli::Execute(kl::cli::CommandName(argc > 0 ? argv[0] : "kessaro-lumora"), std::move(subcommands), argc,
                          argv);
}
