// The installer's common label set and the metadata every generated object starts from.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "installer/map.h"

namespace kl::installer {

// {"component": "kessaro"}, a fresh copy at each call.
StringMap Labels();

// Metadata with the name, the namespace (left out when empty) and the common labels, written
// the way a typed object's metadata serialises (an unset creation time is null).
nlohmann::json ObjectMeta(std::string_view ns, std::string_view name);

// A string map as a JSON object.
nlohmann::json ToJson(const StringMap& map);

}  // namespace kl::installer
