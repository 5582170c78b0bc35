// The root command: named after the file the executable was started as, holding the sub-commands
// in the order given and the process-wide flags as global flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace kl::cli {

// The file name part of argv[0]: everything after the last "/".
std::string CommandName(std::string_view argv0);

// Builds the root command with the sub-commands, merges the process-wide flag registry into its
// global flags, parses the arguments and runs the chosen sub-command. Returns the exit code for the
// cases that end normally (help: 0); failures end the process through CheckError.
int Execute(const std::string& name, std::vector<Command> subcommands, int argc, const char* const* argv);

}  // namespace kl::cli
