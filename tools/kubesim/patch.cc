/*
 * Applies a patch document to a copy of the target and returns the copy, so a failed patch leaves
 * the caller's object untouched. Merge patch and JSON patch are handed to the JSON library after a
 * check of the body's shape. The strategic form is done here: Smp walks objects and MergeList
 * walks keyed lists, each calling the other down the tree.
 */
#include "kubesim/patch.h"

#include <algorithm>
#include <map>

namespace kl::kubesim {
namespace {

// The merge key is found by the field's name alone, regardless of kind or path, so an entry added
// here affects each list of that name at any depth.
const std::map<std::string, std::string>& MergeKeys() {
  static const std::map<std::string, std::string> keys = {
      {"containers", "name"},     {"initContainers", "name"}, {"ephemeralContainers", "name"},
      {"env", "name"},            {"volumes", "name"},        {"volumeMounts", "mountPath"},
      {"volumeDevices", "devicePath"}, {"ports", "containerPort"}, {"imagePullSecrets", "name"},
      {"conditions", "type"},     {"ownerReferences", "uid"}, {"hostAliases", "ip"},
      {"topologySpreadConstraints", "topologyKey"}};
  return keys;
}

bool IsPrimitiveMergeList(const std::string& key) { return key == "finalizers"; }

json Smp(const json& target, const json& patch);

// Items pair up by the value of `merge_key`; matches are merged in place and new ones go to the
// end. Patching [{name: a, image: 1}] with [{name: a, image: 2}, {name: b}] gives a with image 2,
// then b. Items lacking the key cannot be matched and are appended.
json MergeList(const json& target, const json& patch, const std::string& merge_key) {
  json out = target;
  for (const auto& item : patch) {
    if (!item.is_object() || !item.contains(merge_key)) {
      out.push_back(item);
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const json& e) {
      return e.is_object() && e.contains(merge_key) && e[merge_key] == item[merge_key];
    });
    bool remove = item.value("$patch", "") == "delete";
    if (it == out.end()) {
      // Merging a new item into an empty object strips its directives and nulls. Deleting an item
      // that is not there does nothing.
      if (!remove) out.push_back(Smp(json::object(), item));
    } else if (remove) {
      out.erase(it);
    } else {
      *it = Smp(*it, item);
    }
  }
  return out;
}

json Smp(const json& target, const json& patch) {
  if (!patch.is_object()) return patch;
  // With `replace` the target's fields are discarded and the patch is taken as it stands, without
  // descending into it.
  if (patch.value("$patch", "") == "replace") {
    json copy = patch;
    copy.erase("$patch");
    return copy;
  }
  json out = target.is_object() ? target : json::object();
  for (auto& [key, value] : patch.items()) {
    // Directives must not end up in the object as fields. The ordering hints have no effect:
    // merged lists keep the target's order.
    if (key.rfind("$setElementOrder/", 0) == 0 || key == "$retainKeys" || key == "$patch") continue;
    if (key.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      // 25 is the length of the prefix, so `$deleteFromPrimitiveList/finalizers` leaves
      // `finalizers`.
      std::string field = key.substr(25);
      if (out.contains(field) && out[field].is_array() && value.is_array()) {
        json kept = json::array();
        for (const auto& e : out[field]) {
          if (std::find(value.begin(), value.end(), e) == value.end()) kept.push_back(e);
        }
        out[field] = kept;
      }
      continue;
    }
    if (value.is_null()) {
      out.erase(key);
      continue;
    }
    if (value.is_object()) {
      // An absent field is merged into an empty object instead of being copied, so nulls and
      // directives nested in the patch are resolved there too.
      out[key] = Smp(out.contains(key) ? out[key] : json::object(), value);
      continue;
    }
    if (value.is_array() && out.contains(key) && out[key].is_array()) {
      auto mk = MergeKeys().find(key);
      if (mk != MergeKeys().end()) {
        out[key] = MergeList(out[key], value, mk->second);
        continue;
      }
      // These lists act as sets: [a, b] patched with [b, c] becomes [a, b, c].
      if (IsPrimitiveMergeList(key)) {
        json merged = out[key];
        for (const auto& e : value) {
          if (std::find(merged.begin(), merged.end(), e) == merged.end()) merged.push_back(e);
        }
        out[key] = merged;
        continue;
      }
    }
    // Reached when the target has no list under this name or the list has no merge rule; the
    // patch's list then takes the place of the old value.
    if (value.is_array()) {
      // New lists may still carry directives on their items.
      json cleaned = json::array();
      for (const auto& e : value) {
        if (e.is_object() && e.value("$patch", "") == "delete") continue;
        cleaned.push_back(e.is_object() ? Smp(json::object(), e) : e);
      }
      out[key] = cleaned;
      continue;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

Outcome<json> ApplyMergePatch(const json& target, const json& patch) {
  // The merge patch standard lets a non-object replace the whole target; refusing it here keeps
  // the result an object.
  if (!patch.is_object()) return Err(BadRequest("merge patch must be a JSON object"));
  json out = target;
  out.merge_patch(patch);
  return out;
}

Outcome<json> ApplyJsonPatch(const json& target, const json& patch) {
  if (!patch.is_array()) {
    return Err(BadRequest("json: cannot unmarshal object into Go value of type jsonpatch.Patch"));
  }
  if (patch.size() > 10000) {
    return Err(ApiError{422, "RequestEntityTooLarge", "The allowed maximum operations in a JSON patch is 10000, got " +
                                                         std::to_string(patch.size()), nullptr});
  }
  // The library throws on an unknown operation, a missing path or a failed `test`. It works on its
  // own copy, so the operations before the failing one are lost with it.
  try {
    return target.patch(patch);
  } catch (const std::exception& e) {
    return Err(ApiError{422, "Invalid", "the server rejected our request due to an error in our request",
                        {{"causes", json::array({{{"reason", "FieldValueInvalid"}, {"message", e.what()}}})}}});
  }
}

Outcome<json> ApplyStrategicMergePatch(const json& target, const json& patch) {
  if (!patch.is_object()) return Err(BadRequest("strategic merge patch must be a JSON object"));
  return Smp(target, patch);
}

}  // namespace kl::kubesim
