// Small helpers over object metadata shared by the store and the HTTP layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubesim/resource_type.h"

namespace kl::kubesim {

std::string Uid(const nlohmann::json& object);
// A string field of an object; empty when the object is not one, or the field is missing or not a string.
std::string StringField(const nlohmann::json& object, const char* key);
std::string NewUid();
std::string NowRfc3339();
// 5 characters from the alphabet generated names use.
std::string RandomSuffix();
std::vector<std::string> Finalizers(const nlohmann::json& object);
bool HasCondition(const nlohmann::json& object, const std::string& type, const std::string& status = "True");
// The object with apiVersion/kind set for the version being served.
nlohmann::json WithVersion(const nlohmann::json& object, const ResourceType& type);
std::string Base64Encode(const std::string& data);
// Standard base64 with padding, as Go's encoding/json reads []byte fields (CR and LF are skipped).
// nullopt on bad input, with `bad_at` set to the offset Go reports ("illegal base64 data at input byte N").
std::optional<std::string> Base64Decode(const std::string& text, std::size_t* bad_at = nullptr);
// Sets or replaces a condition in status.conditions.
void SetCondition(nlohmann::json& object, const std::string& type, const std::string& status, const std::string& reason,
                  const std::string& message);

}  // namespace kl::kubesim
