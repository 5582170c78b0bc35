// Generation of the engine's complete, ordered resource set from KessaroOptions. Objects are
// JSON in the form their typed Kubernetes counterparts serialise to.
#pragma once

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "installer/options.h"

namespace kl::installer {

// An empty {"apiVersion":"v1","kind":"List","items":[]}.
nlohmann::json NewResourceList();

// Checks that `object` is a well-formed object (apiVersion, kind, metadata; text that encodes),
// drops its "status" and appends it to the list's items. On failure nothing is appended.
Result<void> AppendUnstructured(nlohmann::json& list, nlohmann::json object);

// The thirteen definitions, each labelled with exactly the common labels. Failures are reported
// on `out` and the item left out.
nlohmann::json AllCRDs(std::ostream& out = std::cout);

// The whole set, in install order. Never fails as a whole: an object that cannot be appended is
// reported on `out` and left out.
nlohmann::json AllResources(const KessaroOptions& options, std::ostream& out = std::cout);

nlohmann::json Namespace(std::string_view ns);
nlohmann::json ClusterRoleBinding(std::string_view ns);
nlohmann::json ServiceAccount(std::string_view ns, const StringMap& annotations);
nlohmann::json Secret(std::string_view ns, std::string_view data);
nlohmann::json BackupStorageLocation(std::string_view ns, std::string_view provider, std::string_view bucket,
                                     std::string_view prefix, const StringMap& config, std::string_view ca_cert);
nlohmann::json VolumeSnapshotLocation(std::string_view ns, std::string_view provider, const StringMap& config);

std::string Base64Encode(std::string_view data);

}  // namespace kl::installer
