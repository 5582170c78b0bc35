// The hidden `version` sub-command: prints the build information.
#pragma once

#include <ostream>

#include "base/result.h"
#include "cli/command.h"

namespace kl::cli::version {

struct VersionOptions {
  Result<> Run(std::ostream& out) const;
};

Command NewCommand();

}  // namespace kl::cli::version
