// The `configure` command: switches changed-block tracking in guest clusters on or off by changing
// the KessaroService's request; the operator applies it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "api/kessaroservice_types.h"
#include "base/result.h"
#include "cli/command.h"
#include "kube/client.h"

namespace kl::cli::configure {

struct ConfigureOptions {
  std::string Namespace;
  bool EnableCBTinGuests = false;
  std::optional<kube::Client> Client;
  api::KessaroService KessaroService;

  Result<> Complete(const std::string& command);
  // Compares the request with what the operator last applied (the status), not with spec.guestcbtenabled.
  Result<> Validate() const;
  Result<> Run(std::ostream& out);
};

Command NewCommand();

}  // namespace kl::cli::configure
