/*
 * Prints version, commit and platform from constants built into the executable, without connecting
 * to a cluster.
 */
#include "cli/version_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/buildinfo.h"
#include "base/check_error.h"

namespace kl::cli::version {

Result<> VersionOptions::Run(std::ostream& out) const {
  out << "Client:\n"
      << "\tVersion: " << buildinfo::kVersion << "\n"
      << "\tGitCommit: " << buildinfo::kGitSHA << "\n"
      << "\tPlatform: " << buildinfo::kOS << "/" << buildinfo::kArch << "\n";
  return {};
}

Command NewCommand() {
  auto app = NewSubcommandApp("version", "Print the version of kessaro app operator cli", /*hidden=*/true);
  // With no flags to bind, a temporary is enough; nothing has to stay alive for the parser.
  return {app, [] { CheckError(VersionOptions{}.Run(std::cout)); }};
}

}  // namespace kl::cli::version
