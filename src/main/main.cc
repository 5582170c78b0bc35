// Entry point: names the root command after the file the executable was started as, registers the
// sub-commands in their fixed order and runs the one named on the command line.
#include <vector>

#include "base/flag_registry.h"
#include "cli/completion_command.h"
#include "cli/configure_command.h"
#include "cli/install_command.h"
#include "cli/root_command.h"
#include "cli/uninstall_command.h"
#include "cli/upgrade_command.h"
#include "cli/version_command.h"
#include "installer/crd_store.h"
#include "kube/get_config.h"
#include "manager/manager_command.h"

int main(int argc, char** argv) {
  // The engine's stored definitions are decoded once, now: a bad one stops the program here.
  kl::installer::StoredCRDs();

  // The connection loader's flag goes into the process-wide registry before any command exists.
  kl::FlagRegistry::Process().Add({kl::kube::kKubeconfigFlagName, kl::kube::kKubeconfigFlagHelp,
                                   &kl::kube::KubeconfigFlag()});

  std::vector<kl::cli::Command> subcommands;
  subcommands.push_back(kl::cli::install::NewCommand());
  subcommands.push_back(kl::cli::uninstall::NewCommand());
  subcommands.push_back(kl::cli::upgrade::NewCommand());
  subcommands.push_back(kl::cli::configure::NewCommand());
  subcommands.push_back(kl::cli::version::NewCommand());
  // Its four process-wide settings become global flags of every sub-command.
  subcommands.push_back(kl::manager::NewCommand());
  subcommands.push_back(kl::cli::completion::NewCommand());

  return kl::cli::Execute(kl::cli::CommandName(argc > 0 ? argv[0] : "kessaro-lumora"), std::move(subcommands), argc,
                          argv);
}
