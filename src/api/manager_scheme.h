// The registries of kinds each face of the program uses.
#pragma once

#include "kube/scheme.h"

namespace kl::api {

// Everything the operator reads or writes: built-in kinds, KessaroService, the virtual-machine,
// Cluster API, custom-resource-definition, guest-infrastructure and capability kinds.
const kube::Scheme& ManagerScheme();

// The registry of the install command: KessaroService, built-in kinds, custom resource definitions.
kube::Scheme InstallCommandScheme();
// The registry of uninstall, upgrade and configure: KessaroService and built-in kinds.
kube::Scheme CommandScheme();

}  // namespace kl::api
