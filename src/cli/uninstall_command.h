// The `uninstall` command: deletes the KessaroService (the operator then removes the engine) and the
// object-store credential Secret. Deletion failures are reported on standard output and do not fail
// the command.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "api/kessaroservice_types.h"
#include "api/names.h"
#include "base/result.h"
#include "cli/command.h"
#include "kube/client.h"

namespace kl::cli::uninstall {

struct UninstallOption {
  std::string Namespace = std::string(api::DefaultCommandNamespace);
  std::optional<kube::Client> Client;
  api::KessaroService KessaroService;

  void BindFlags(CLI::App& app);
  Result<> Complete(const std::string& command);
  Result<> Run(std::ostream& out);
};

Command NewCommand();

}  // namespace kl::cli::uninstall
