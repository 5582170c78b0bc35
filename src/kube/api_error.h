// Turning a failed API response into a classified kl::Error: a Status body is used as the server
// wrote it; any other body gets a message and class made from the HTTP status code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kl::kube {

// What the failed request was about, for synthesised messages ("(get configmaps foo)").
struct RequestInfo {
  std::string verb;  // HTTP method
  std::string group;
  std::string resource;
  std::string name;
};

Error ErrorFromResponse(long http_status, std::string_view body, const RequestInfo& info);

}  // namespace kl::kube
