// The patch formats the server accepts: JSON merge patch, JSON patch and strategic merge patch (the
// latter for built-in kinds, with merge keys for the lists kubectl's client-side apply touches).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kubesim/api_error.h"

namespace kl::kubesim {

Outcome<json> ApplyMergePatch(const json& target, const json& patch);
Outcome<json> ApplyJsonPatch(const json& target, const json& patch);
Outcome<json> ApplyStrategicMergePatch(const json& target, const json& patch);

}  // namespace kl::kubesim
