// The hidden `completion` sub-command: prints the bash or zsh completion script for the command tree
// it belongs to (named after the program, as the root command is).
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "cli/command.h"

namespace kl::cli::completion {

// The script for `shell` ("bash" or "zsh") of the tree under `root`.
Result<> Run(const CLI::App& root, const std::string& shell, std::ostream& out);

Command NewCommand();

}  // namespace kl::cli::completion
