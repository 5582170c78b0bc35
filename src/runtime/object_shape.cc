/*
 * Cuts a JSON object down to the part a watch wants to keep. A shape pairs a kind with an optional
 * list of JSON pointers; Validate reports bad pointers, and Reduce skips them. Reduce consumes its
 * input, moving values out where it can, and for the reduced kinds builds a new object under the
 * given apiVersion and kind.
 */
#include "runtime/object_shape.h"

#include <algorithm>
#include <optional>

namespace kl::runtime {
namespace {

std::optional<Json::json_pointer> Pointer(const std::string& text) {
  try {
    return Json::json_pointer(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// {apiVersion, kind} of the watched kind, then the metadata given.
Json Typed(const kube::GroupVersionKind& gvk, Json metadata) {
  Json out = Json::object();
  out["apiVersion"] = gvk.ApiVersion();
  out["kind"] = gvk.kind;
  out["metadata"] = std::move(metadata);
  return out;
}

Json TakeMetadata(Json& object) {
  if (!object.is_object()) return Json::object();
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return Json::object();
  // Moves the metadata out, so the caller's object no longer holds it afterwards.
  return std::move(*md);
}

}  // namespace

ObjectShape ObjectShape::Fields(std::vector<std::string> pointers) {
  // Sorting and removing repeats makes shapes built from the same paths in another order compare
  // equal. It also puts a parent path before its children, which Reduce depends on.
  std::sort(pointers.begin(), pointers.end());
  pointers.erase(std::unique(pointers.begin(), pointers.end()), pointers.end());
  return {Kind::kFields, std::move(pointers)};
}

bool ObjectShape::FromMetadata() const {
  if (kind == Kind::kWhole) return false;
  if (kind != Kind::kFields) return true;
  // An empty list passes too, since it needs nothing outside metadata. The trailing slash keeps
  // "/metadataX" out.
  return std::all_of(fields.begin(), fields.end(),
                     [](const std::string& f) { return f == "/metadata" || f.rfind("/metadata/", 0) == 0; });
}

Result<void> ObjectShape::Validate() const {
  for (const auto& f : fields) {
    // An empty text parses as a pointer to the whole document, so it has to be refused separately.
    if (f.empty() || !Pointer(f)) return Fail("invalid field path \"" + f + "\": not a JSON pointer");
  }
  return {};
}

std::string ObjectShape::String() const {
  switch (kind) {
    case Kind::kWhole:
      return "whole";
    case Kind::kMetadata:
      return "metadata";
    case Kind::kKeys:
      return "keys";
    case Kind::kFields:
      break;
  }
  std::string out = "fields(";
  for (size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : ",") + fields[i];
  return out + ")";
}

Json ObjectShape::Reduce(Json&& object, const kube::GroupVersionKind& gvk) const {
  switch (kind) {
    case Kind::kWhole:
      if (object.is_object() && !object.contains("kind")) {
        object["apiVersion"] = gvk.ApiVersion();
        object["kind"] = gvk.kind;
      }
      return std::move(object);
    case Kind::kMetadata: {
      Json md = TakeMetadata(object);
      md.erase("managedFields");
      return Typed(gvk, std::move(md));
    }
    case Kind::kKeys: {
      Json md = TakeMetadata(object);
      Json keys = Json::object();
      for (const char* f : {"name", "namespace", "resourceVersion"}) {
        if (auto it = md.find(f); it != md.end()) keys[f] = std::move(*it);
      }
      return Typed(gvk, std::move(keys));
    }
    case Kind::kFields:
      break;
  }
  Json kept = Json::object();
  if (object.is_object()) {
    if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
      for (const char* f : kFieldsMetadata) {
        // Copied rather than moved, because a pointer such as "/metadata/labels" may still read
        // the same value in the loop below.
        if (auto it = md->find(f); it != md->end()) kept[f] = *it;
      }
    }
  }
  Json out = Typed(gvk, std::move(kept));
  // With "/spec" before "/spec/a", the whole subtree moves first and the child is then no longer
  // found in the source, so the result stays complete. In the reverse order the later "/spec"
  // would overwrite the child with an emptied value.
  for (const auto& f : fields) {
    auto p = Pointer(f);
    if (!p || p->empty()) continue;
    try {
      if (object.contains(*p)) out[*p] = std::move(object.at(*p));
    } catch (const Json::exception&) {
      // A path through a value of another type (an index into an object): the object has no such field.
    }
  }
  return out;
}

}  // namespace kl::runtime
