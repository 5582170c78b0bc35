/*
 * Compares JSON trees, writes the difference as a merge patch or a list of JSON patch operations,
 * and applies merge patches. The text overloads parse and then call those on decoded trees, which
 * recurse through members. Inside an object, a merge patch replaces a changed array whole, while a
 * JSON patch compares arrays index by index. The order of JSON patch operations matters, because
 * each acts on the result of those before it.
 */
#include "kube/patch.h"

#include <nlohmann/json.hpp>

#include "kube/go_json.h"

namespace kl::kube {
namespace {

using nlohmann::json;

// The library stores signed, unsigned and floating numbers as different types, so type() alone
// would see a change of kind between 1 and 1.0. JsonEqual decides whether the values differ.
bool SameKind(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// Keeps only changed members and marks missing ones with null, which a merge patch reads as
// removal. From {"a":1,"b":{"c":2,"d":3}} to {"b":{"c":2,"d":4}} the result is
// {"a":null,"b":{"d":4}}. An empty nested diff is dropped, so equal objects give {}.
json DiffObjects(const json& original, const json& modified) {
  json patch = json::object();
  for (const auto& [key, mv] : modified.items()) {
    auto it = original.find(key);
    if (it == original.end()) {
      patch[key] = mv;
      continue;
    }
    const json& ov = *it;
    const bool same_kind = SameKind(ov, mv);
    if (same_kind && mv.is_object()) {
      json sub = DiffObjects(ov, mv);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (!same_kind || (!mv.is_null() && !JsonEqual(ov, mv))) {  // both null: nothing to say
      patch[key] = mv;
    }
  }
  for (const auto& [key, ov] : original.items()) {
    (void)ov;
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  return patch;
}

// Works in one pass, so the ~ it writes is not escaped again: "a/b~c" becomes "a~1b~0c".
std::string EscapeToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void DiffJson(const json& a, const json& b, const std::string& path, std::vector<JsonPatchOperation>& ops) {
  if (a.is_null() && b.is_null()) return;
  if (!SameKind(a, b)) {
    ops.emplace_back("replace", path, b);
    return;
  }
  if (b.is_object()) {
    for (const auto& [key, bv] : b.items()) {
      std::string p = path + "/" + EscapeToken(key);
      auto it = a.find(key);
      if (it == a.end()) {
        ops.emplace_back("add", p, bv);
      } else {
        DiffJson(*it, bv, p, ops);
      }
    }
    for (const auto& [key, av] : a.items()) {
      (void)av;
      if (!b.contains(key)) ops.emplace_back("remove", path + "/" + EscapeToken(key));
    }
    return;
  }
  if (b.is_array()) {
    size_t n = std::min(a.size(), b.size());
    // Counts down so that a removal does not shift the indices still to be removed: from four
    // elements to two, it removes 3, then 2. Elements are matched by position, so [1,2] to [0,1,2]
    // adds 2 at index 2, then replaces indices 0 and 1.
    for (size_t i = a.size(); i > n; --i) ops.emplace_back("remove", path + "/" + std::to_string(i - 1));
    for (size_t i = n; i < b.size(); ++i) ops.emplace_back("add", path + "/" + std::to_string(i), b[i]);
    for (size_t i = 0; i < n; ++i) DiffJson(a[i], b[i], path + "/" + std::to_string(i), ops);
    return;
  }
  if (!JsonEqual(a, b)) ops.emplace_back("replace", path, b);
}

}  // namespace

Result<json> CreateMergePatch(const json& original, const json& modified) {
  if (original.is_object() && modified.is_object()) return DiffObjects(original, modified);
  if (original.is_array() && modified.is_array()) {
    if (original.size() != modified.size()) return Fail("Mismatched JSON Documents");
    json out = json::array();
    for (size_t i = 0; i < original.size(); ++i) {
      // Elements must themselves be objects or arrays; a scalar pair such as 1 and 1 fails with
      // "Invalid JSON Document", and one failure fails the whole call.
      auto p = CreateMergePatch(original[i], modified[i]);
      if (!p) return p;
      out.push_back(std::move(*p));
    }
    return out;
  }
  if ((original.is_array() || original.is_object()) && (modified.is_array() || modified.is_object())) {
    return Fail("Mismatched JSON Documents");
  }
  return Fail("Invalid JSON Document");
}

Result<std::string> CreateMergePatch(std::string_view original, std::string_view modified) {
  auto o = ParseJson(original);
  auto m = ParseJson(modified);
  if (!o || !m) return Fail("Invalid JSON Document");
  auto p = CreateMergePatch(*o, *m);
  if (!p) return Fail(p.error());
  return GoMarshal(*p);
}

json ApplyMergePatch(const json& doc, const json& patch) {
  if (!patch.is_object()) return patch;
  json out = doc.is_object() ? doc : json::object();
  for (const auto& [key, pv] : patch.items()) {
    if (pv.is_null()) {
      out.erase(key);
    } else {
      auto it = out.find(key);
      // Recurses even when the member is missing, so nulls nested in the patch are dropped rather
      // than stored: {"a":{"b":null,"c":2}} applied to {} gives {"a":{"c":2}}.
      out[key] = ApplyMergePatch(it == out.end() ? json(nullptr) : *it, pv);
    }
  }
  return out;
}

JsonPatchOperation::JsonPatchOperation(std::string o, std::string p) : op(std::move(o)), path(std::move(p)) {}
JsonPatchOperation::JsonPatchOperation(std::string o, std::string p, const json& v)
    : op(std::move(o)), path(std::move(p)), value(new json(v)) {}
JsonPatchOperation::JsonPatchOperation(const JsonPatchOperation& other)
    : op(other.op), path(other.path), value(other.value ? new json(*other.value) : nullptr) {}
JsonPatchOperation& JsonPatchOperation::operator=(const JsonPatchOperation& other) {
  if (this != &other) {
    // Copies first, so if the allocation throws, this object still holds its old value.
    JsonPatchOperation copy(other);
    *this = std::move(copy);
  }
  return *this;
}
// Clears the source pointer so that two destructors do not free one value. Being noexcept lets a
// growing vector move operations instead of deep-copying them.
JsonPatchOperation::JsonPatchOperation(JsonPatchOperation&& other) noexcept
    : op(std::move(other.op)), path(std::move(other.path)), value(other.value) {
  other.value = nullptr;
}
JsonPatchOperation& JsonPatchOperation::operator=(JsonPatchOperation&& other) noexcept {
  if (this != &other) {
    delete value;
    op = std::move(other.op);
    path = std::move(other.path);
    value = other.value;
    other.value = nullptr;
  }
  return *this;
}
JsonPatchOperation::~JsonPatchOperation() { delete value; }

std::vector<JsonPatchOperation> CreateJsonPatch(const json& original, const json& modified) {
  std::vector<JsonPatchOperation> ops;
  DiffJson(original, modified, "", ops);
  return ops;
}

std::vector<JsonPatchOperation> JsonPatchToSet(const json& original, std::initializer_list<std::string_view> path,
                                               const json& value) {
  // What the copy holds from path position `from` on: `value` inside the objects the path names.
  auto nested = [&](const std::string_view* from) {
    // Builds from the innermost member outwards; when `from` is the end of the path, the result is
    // `value` itself.
    json v = value;
    for (const auto* k = path.end(); k != from;) {
      --k;
      json o = json::object();
      o[std::string(*k)] = std::move(v);
      v = std::move(o);
    }
    return v;
  };
  std::vector<JsonPatchOperation> ops;
  const json* node = &original;
  std::string where;
  for (const auto* k = path.begin(); k != path.end(); ++k) {
    if (!node->is_object()) {  // replaced by an object in the copy
      DiffJson(*node, nested(k), where, ops);
      return ops;
    }
    where += '/';
    where += EscapeToken(*k);
    auto member = node->find(*k);
    if (member == node->end()) {
      // One add covers the rest of the path, since an add needs its parent to exist. With
      // {"metadata":{}}, path metadata, labels, x and value "y", it adds {"x":"y"} at
      // /metadata/labels.
      ops.emplace_back("add", where, nested(k + 1));
      return ops;
    }
    node = &*member;
  }
  DiffJson(*node, value, where, ops);
  return ops;
}

Result<std::vector<JsonPatchOperation>> CreateJsonPatch(std::string_view original, std::string_view modified) {
  // Identical text returns before parsing, so its validity is not checked.
  if (original == modified) return std::vector<JsonPatchOperation>{};
  auto o = ParseJson(original);
  if (!o) return Fail(o.error().Wrap("invalid original document"));
  auto m = ParseJson(modified);
  if (!m) return Fail(m.error().Wrap("invalid modified document"));
  return CreateJsonPatch(*o, *m);
}

std::string MarshalJsonPatch(const std::vector<JsonPatchOperation>& ops) {
  // Field order op, path, value as the Go struct declares it (not sorted).
  std::string out = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"op\":";
    AppendGoString(out, ops[i].op);
    out += ",\"path\":";
    AppendGoString(out, ops[i].path);
    // A remove has no value member, while an add or replace writes one even when the pointer is
    // null.
    if (ops[i].op != "remove") {
      out += ",\"value\":";
      if (ops[i].value != nullptr) {
        AppendGoMarshal(out, *ops[i].value);
      } else {
        out += "null";
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace kl::kube
