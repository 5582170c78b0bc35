// The engine's CustomResourceDefinition manifests, gzip-compressed into the program at build time.
#pragma once

#include <cstddef>
#include <span>

namespace kl::installer {

struct EmbeddedManifest {
  const char* group;  // "v1" or "v2alpha1"
  const char* file;   // source file name, for messages
  const unsigned char* data;
  std::size_t size;
};

// In the order the definitions enter a resource set.
std::span<const EmbeddedManifest> EmbeddedCrdManifests();

}  // namespace kl::installer
