// Decoding of the stored CustomResourceDefinition manifests: gunzip, YAML to JSON, and checks
// that each is a v1 definition of the engine's group.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "installer/crd_blobs.h"

namespace kl::installer {

struct CrdSet {
  std::vector<nlohmann::json> v1;
  std::vector<nlohmann::json> v2alpha1;
};

Result<std::string> Gunzip(std::span<const unsigned char> data);
// One YAML document as JSON; plain scalars resolve to null, booleans and numbers, quoted ones
// stay text.
Result<nlohmann::json> YamlToJson(std::string_view text);
// Decodes and checks a set of stored manifests, keeping their order within each group.
Result<CrdSet> DecodeCrdManifests(std::span<const EmbeddedManifest> manifests);

// DecodeCrdManifests for manifests that must decode: a failure is written to stderr and ends the
// process with status 1.
CrdSet DecodeCrdManifestsOrDie(std::span<const EmbeddedManifest> manifests);

// The program's own definitions, decoded on first use and shared read-only afterwards. A stored
// manifest that does not decode is a broken build: the message goes to stderr and the process
// exits with status 1. Call it early at start so that this happens before any work.
const CrdSet& StoredCRDs();

}  // namespace kl::installer
