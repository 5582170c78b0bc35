// The hidden `upgrade` command: records a new requested engine version on the KessaroService.
#pragma once

#include <optional>
#include <string>

#include "api/kessaroservice_types.h"
#include "api/names.h"
#include "base/result.h"
#include "cli/command.h"
#include "kube/client.h"

namespace kl::cli::upgrade {

struct UpgradeOptions {
  std::string Version;
  std::string Namespace = std::string(api::DefaultCommandNamespace);
  std::optional<kube::Client> Client;
  api::KessaroService KessaroService;

  void BindFlags(CLI::App& app);
  Result<> Complete(const std::string& command);
  Result<> Validate() const;
  Result<> Run();
};

Command NewCommand();

}  // namespace kl::cli::upgrade
