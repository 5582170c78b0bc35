// The administrator's commands connect to their cluster the same way: the loaded connection (the
// process ends when there is none), 20 requests per second with burst 50, and the command's own
// registry of kinds.
#pragma once

#include "base/result.h"
#include "kube/client.h"
#include "kube/scheme.h"

namespace kl::cli {

Result<kube::Client> NewCommandClient(kube::Scheme scheme);

}  // namespace kl::cli
