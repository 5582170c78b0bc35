// The hidden `manager` sub-command: the operator process, in controller mode (webhook port zero: the
// two reconcilers) or webhook mode (any other port: the change-tracking webhook only).
#pragma once

#include "cli/command.h"

namespace kl::manager {

// "start manager", hidden, with a fresh ManagerOptions whose flags are bound; its action hands Run's
// result to CheckError.
cli::Command NewCommand();

}  // namespace kl::manager
