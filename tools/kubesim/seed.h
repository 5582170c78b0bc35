// Loads seed objects (YAML texts, files or directories of *.yaml/*.yml) into a store.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "kubesim/store.h"

namespace kl::kubesim {

// Namespaces first, then CRDs, then everything else, each group in document order.
kl::Result<> SeedFromYaml(Store& store, const std::vector<std::string>& texts);
// Reads a file, or every *.yaml/*.yml in a directory sorted by name.
kl::Result<std::vector<std::string>> ReadSeedPath(const std::string& path);

}  // namespace kl::kubesim
