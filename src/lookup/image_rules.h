// Image strings and engine versions: splitting an image into repository, container and version,
// settling the engine's image and version, minimum-version checks and plugin list comparison.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::lookup {

// Keys "Repository", "Container" and "Version", each present only when that part was found.
using ImageComponents = std::map<std::string, std::string>;

ImageComponents getComponentsFromImage(std::string_view image);
// Container (empty if none) to version (empty if none); a later image of a container wins.
std::map<std::string, std::string> getVersionsFromImages(const std::vector<std::string>& images);

// The engine versions this release is qualified with.
const std::vector<std::string>& QualifiedVersions();

struct ImageAndVersion {
  std::string image;
  std::string version;
};
// Settles the engine image and version from an image (possibly empty) and a requested version
// (possibly empty). Writes its two warnings to the command-line tool's text log.
Result<ImageAndVersion> CheckImageAndVersion(std::string_view image, std::string_view version);

// Fails when `actual` is lower than `minimum`; in debug mode always passes.
Result<> IsMinimumVersionSatisfied(std::string_view actual, std::string_view minimum, bool debug_mode);

// True when both lists hold the same texts the same number of times, in any order.
bool ComparePlugins(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kl::lookup
