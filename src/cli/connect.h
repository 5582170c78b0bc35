// The administrator's commands connect to their cluster the same way: the loaded connection (when
// there is none, "unable to get kubeconfig: <reason>" goes to standard error and the process ends
// with status 1), 20 requests per second with burst 50, and the command's own registry of kinds.
#pragma once

#include <optional>
#include <string>

#include "api/kessaroservice_types.h"
#include "base/result.h"
#include "kube/client.h"
#include "kube/scheme.h"

namespace kl::cli {

Result<kube::Client> NewCommandClient(kube::Scheme scheme);

// The common start of the commands that act on an installed KessaroService: connect with the
// command registry ("Failed to new client" on error), then find the object "default" of `command`
// in `ns`.
Result<> ConnectAndFindService(const std::string& ns, const std::string& command, std::optional<kube::Client>& client,
                               api::KessaroService& service);

}  // namespace kl::cli
