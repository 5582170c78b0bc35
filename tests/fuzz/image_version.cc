// Image and version strings: the input split at newlines into an image, a version and a minimum
// version, through the image splitting, the settling of image and version, and the minimum-version
// check. The command-line warnings are discarded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/textlog.h"
#include "lookup/image_rules.h"

namespace {

std::string_view Next(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view part = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kl::textlog::SetWriterForTest([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view image = Next(in);
  std::string_view version = Next(in);
  std::string_view minimum = in;
  (void)kl::lookup::getComponentsFromImage(image);
  (void)kl::lookup::getVersionsFromImages({std::string(image), std::string(version)});
  if (auto settled = kl::lookup::CheckImageAndVersion(image, version)) {
    (void)kl::lookup::IsMinimumVersionSatisfied(settled->version, minimum, false);
  }
  (void)kl::lookup::IsMinimumVersionSatisfied(version, minimum, false);
  (void)kl::lookup::ComparePlugins({std::string(image), std::string(version)}, {std::string(version), std::string(minimum)});
  return 0;
}
