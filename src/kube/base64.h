// Standard base64 (RFC 4648, padded), as Kubernetes uses for []byte fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kl::kube {

std::string Base64Encode(std::string_view data);
// Ignores whitespace; nullopt on any other character outside the alphabet or bad padding.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kl::kube
