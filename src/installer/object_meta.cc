/*
 * Builds the metadata that generated objects start from, passing the common label map through
 * ToJson.
 */
#include "installer/object_meta.h"

#include "installer/constants.h"

namespace kl::installer {

StringMap Labels() { return StringMap{{std::string(kComponentLabelKey), std::string(kComponentLabelValue)}}; }

nlohmann::json ObjectMeta(std::string_view ns, std::string_view name) {
  nlohmann::json meta = nlohmann::json::object();
  meta["name"] = name;
  if (!ns.empty()) meta["namespace"] = ns;
  meta["labels"] = ToJson(Labels());
  meta["creationTimestamp"] = nullptr;
  return meta;
}

nlohmann::json ToJson(const StringMap& map) {
  // Starting from an explicit object makes an empty map come out as {}, not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace kl::installer
