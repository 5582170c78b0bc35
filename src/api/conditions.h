// Status conditions in the standard Kubernetes shape (type, status, observedGeneration,
// lastTransitionTime, reason, message), and the update rule every Kubernetes controller follows:
// a condition's transition time moves only when its status changes. Fields of a condition that this
// model does not know are kept and written back unchanged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::api {

inline constexpr std::string_view ConditionTrue = "True";
inline constexpr std::string_view ConditionFalse = "False";
inline constexpr std::string_view ConditionUnknown = "Unknown";

struct Condition {
  std::string Type;
  std::string Status;                   // "True", "False" or "Unknown"
  std::int64_t ObservedGeneration = 0;  // omitted when 0
  std::string LastTransitionTime;       // RFC 3339, UTC, whole seconds
  std::string Reason;                   // CamelCase
  std::string Message;
  nlohmann::json unknown = nlohmann::json::object();

  bool operator==(const Condition&) const = default;
};

nlohmann::json ToJson(const Condition& condition);
nlohmann::json ToJson(const std::vector<Condition>& conditions);
// `field` names the list in a type error ("KessaroServiceStatus.conditions").
Result<std::vector<Condition>> ConditionsFromJson(const nlohmann::json& j, const std::string& field);

// The condition of that type, or nullptr.
const Condition* FindStatusCondition(const std::vector<Condition>& conditions, std::string_view type);

// Adds `condition`, or updates the one of its type in place (keeping its unknown fields). The
// transition time becomes `now` when the condition is new or its status changed, unless `condition`
// brings its own; otherwise the stored one stays. Answers whether anything changed.
bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, std::string_view now);

}  // namespace kl::api
