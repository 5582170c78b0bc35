/*
 * Converts status conditions between JSON and the typed form, and searches and updates lists of
 * them. Reading puts keys that have no field into `unknown`, and writing starts from that object,
 * so a read followed by a write carries them through. Lookup and update both stop at the first
 * entry of a type, so a later duplicate is neither found nor changed.
 */
#include "api/conditions.h"

#include "api/json_fields.h"

namespace kl::api {

using nlohmann::json;

json ToJson(const Condition& c) {
  json out = c.unknown;
  // type, status, reason and message are always written, as the standard condition type does.
  out["type"] = c.Type;
  out["status"] = c.Status;
  if (c.ObservedGeneration != 0) {
    out["observedGeneration"] = c.ObservedGeneration;
  } else {
    out.erase("observedGeneration");
  }
  PutString(out, "lastTransitionTime", c.LastTransitionTime);
  out["reason"] = c.Reason;
  out["message"] = c.Message;
  return out;
}

json ToJson(const std::vector<Condition>& conditions) {
  json out = json::array();
  for (const auto& c : conditions) out.push_back(ToJson(c));
  return out;
}

Result<std::vector<Condition>> ConditionsFromJson(const json& j, const std::string& field) {
  std::vector<Condition> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(UnmarshalTypeError(j, field, "[]v1.Condition"));
  for (const auto& item : j) {
    // One bad entry fails the whole list; no partial result is returned.
    if (!item.is_object()) return Fail(UnmarshalTypeError(item, field, "v1.Condition"));
    Condition c;
    FieldReader r(item, "Condition", c.unknown);
    r.String("type", c.Type);
    r.String("status", c.Status);
    r.Int64("observedGeneration", c.ObservedGeneration);
    r.String("lastTransitionTime", c.LastTransitionTime);
    r.String("reason", c.Reason);
    r.String("message", c.Message);
    KL_TRY(r.Finish());
    out.push_back(std::move(c));
  }
  return out;
}

// The pointer refers into the vector, so an append by SetStatusCondition can invalidate it.
const Condition* FindStatusCondition(const std::vector<Condition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, std::string_view now) {
  for (auto& existing : conditions) {
    if (existing.Type != condition.Type) continue;
    // The copy lets the result reflect real differences: repeating an identical condition gives
    // false, while a new message under the same status gives true and leaves the time alone.
    Condition before = existing;
    if (existing.Status != condition.Status) {
      existing.Status = condition.Status;
      existing.LastTransitionTime =
          condition.LastTransitionTime.empty() ? std::string(now) : condition.LastTransitionTime;
    }
    existing.Reason = condition.Reason;
    existing.Message = condition.Message;
    existing.ObservedGeneration = condition.ObservedGeneration;
    return !(existing == before);
  }
  Condition added = condition;
  if (added.LastTransitionTime.empty()) added.LastTransitionTime = std::string(now);
  conditions.push_back(std::move(added));
  return true;
}

}  // namespace kl::api
