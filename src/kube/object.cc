/*
 * Gives typed access to Kubernetes objects held as JSON trees. ConstObject's readers go through
 * MetadataOf and the small lookup helpers, which treat a missing field and a field of the wrong
 * type alike and do not change the tree. Object's writers go through Metadata, which creates what
 * is missing or replaces what has the wrong type before a value is stored. ToPartialObjectMetadata
 * stands apart and cuts a whole tree down to its metadata.
 */
#include "kube/object.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kl::kube {
namespace {

// Returns "" for a missing key, a non-string value or a j that is not an object, so callers cannot
// tell these from a field that is really empty.
std::string StringAt(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The pointer leads into j and is good only while that part of the tree stays in place. Null
// covers both absent metadata and metadata that is not an object.
const Json* MetadataOf(const Json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("metadata");
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string MetaString(const Json& j, std::string_view key) {
  const Json* m = MetadataOf(j);
  return m == nullptr ? "" : StringAt(*m, key);
}

std::map<std::string, std::string> StringMap(const Json& j, std::string_view key) {
  std::map<std::string, std::string> out;
  const Json* m = MetadataOf(j);
  if (m == nullptr) return out;
  auto it = m->find(key);
  if (it == m->end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // Entries whose value is not a string are left out; the remaining ones are still returned.
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

// Looks up one entry without copying the whole map, as StringMap would. An entry with the value ""
// is returned as "", which keeps it distinct from nullopt for an absent one.
std::optional<std::string> MapEntry(const Json& j, std::string_view map, std::string_view key) {
  const Json* m = MetadataOf(j);
  if (m == nullptr) return std::nullopt;
  auto it = m->find(map);
  if (it == m->end() || !it->is_object()) return std::nullopt;
  auto e = it->find(key);
  if (e == it->end() || !e->is_string()) return std::nullopt;
  return e->get<std::string>();
}

}  // namespace

std::string ConstObject::ApiVersion() const { return StringAt(*j_, "apiVersion"); }
std::string ConstObject::Kind() const { return StringAt(*j_, "kind"); }
GroupVersionKind ConstObject::Gvk() const {
  auto gv = GroupVersion::Parse(ApiVersion());
  return {gv.group, gv.version, Kind()};
}
std::string ConstObject::Name() const { return MetaString(*j_, "name"); }
std::string ConstObject::GenerateName() const { return MetaString(*j_, "generateName"); }
std::string ConstObject::Namespace() const { return MetaString(*j_, "namespace"); }
std::string ConstObject::Uid() const { return MetaString(*j_, "uid"); }
std::string ConstObject::ResourceVersion() const { return MetaString(*j_, "resourceVersion"); }

std::int64_t ConstObject::Generation() const {
  const Json* m = MetadataOf(*j_);
  if (m == nullptr) return 0;
  auto it = m->find("generation");
  // nlohmann counts signed and unsigned integers here but not floats, so 3 is read as 3 while 3.0
  // gives 0.
  if (it == m->end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

std::optional<std::string> ConstObject::DeletionTimestamp() const {
  const Json* m = MetadataOf(*j_);
  if (m == nullptr) return std::nullopt;
  auto it = m->find("deletionTimestamp");
  if (it == m->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::map<std::string, std::string> ConstObject::Labels() const { return StringMap(*j_, "labels"); }
std::map<std::string, std::string> ConstObject::Annotations() const { return StringMap(*j_, "annotations"); }
std::optional<std::string> ConstObject::Label(std::string_view key) const { return MapEntry(*j_, "labels", key); }
std::optional<std::string> ConstObject::Annotation(std::string_view key) const {
  return MapEntry(*j_, "annotations", key);
}

std::vector<std::string> ConstObject::Finalizers() const {
  std::vector<std::string> out;
  const Json* m = MetadataOf(*j_);
  if (m == nullptr) return out;
  auto it = m->find("finalizers");
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

bool ConstObject::HasFinalizer(std::string_view finalizer) const {
  auto f = Finalizers();
  return std::find(f.begin(), f.end(), finalizer) != f.end();
}

std::vector<OwnerReference> ConstObject::OwnerReferences() const {
  std::vector<OwnerReference> out;
  const Json* m = MetadataOf(*j_);
  if (m == nullptr) return out;
  auto it = m->find("ownerReferences");
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    // Elements that are not objects are skipped, so the result can be shorter than the stored
    // list.
    if (!r.is_object()) continue;
    OwnerReference ref{StringAt(r, "apiVersion"), StringAt(r, "kind"), StringAt(r, "name"), StringAt(r, "uid"), {}, {}};
    // The flag is set only from a real boolean. Otherwise it stays unset, which SetOwnerReferences
    // preserves by leaving the field out.
    if (auto c = r.find("controller"); c != r.end() && c->is_boolean()) ref.controller = c->get<bool>();
    if (auto b = r.find("blockOwnerDeletion"); b != r.end() && b->is_boolean()) {
      ref.block_owner_deletion = b->get<bool>();
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// Gives "default/web" for web in namespace default, and plain "web" when there is no namespace.
std::string ConstObject::Key() const {
  auto ns = Namespace();
  return ns.empty() ? Name() : ns + "/" + Name();
}

// Makes sure the root and its metadata are both objects, replacing anything else: a null root
// becomes {"metadata":{}}. Writers need this because indexing a string or number by key would
// throw in nlohmann.
Json& Object::Metadata() {
  if (!m_->is_object()) *m_ = Json::object();
  auto& md = (*m_)["metadata"];
  if (!md.is_object()) md = Json::object();
  return md;
}

void Object::SetApiVersion(std::string_view v) {
  if (!m_->is_object()) *m_ = Json::object();
  (*m_)["apiVersion"] = std::string(v);
}
void Object::SetKind(std::string_view v) {
  if (!m_->is_object()) *m_ = Json::object();
  (*m_)["kind"] = std::string(v);
}
void Object::SetGvk(const GroupVersionKind& gvk) {
  SetApiVersion(gvk.ApiVersion());
  SetKind(gvk.kind);
}
void Object::SetName(std::string_view v) { Metadata()["name"] = std::string(v); }
void Object::SetNamespace(std::string_view v) { Metadata()["namespace"] = std::string(v); }
void Object::SetResourceVersion(std::string_view v) { Metadata()["resourceVersion"] = std::string(v); }

void Object::SetLabel(std::string_view key, std::string_view value) {
  // operator[] inserts null for a missing key, and the next line turns that into an object. Labels
  // already present as an object are kept and just gain or change this one key.
  auto& m = Metadata()["labels"];
  if (!m.is_object()) m = Json::object();
  m[std::string(key)] = std::string(value);
}
void Object::SetAnnotation(std::string_view key, std::string_view value) {
  auto& m = Metadata()["annotations"];
  if (!m.is_object()) m = Json::object();
  m[std::string(key)] = std::string(value);
}

bool Object::RemoveLabel(std::string_view key) {
  auto& md = Metadata();
  auto it = md.find("labels");
  if (it == md.end() || !it->is_object()) return false;
  // Returns whether the key was there. Removing the last label leaves an empty "labels" object in
  // place.
  return it->erase(std::string(key)) > 0;
}
bool Object::RemoveAnnotation(std::string_view key) {
  auto& md = Metadata();
  auto it = md.find("annotations");
  if (it == md.end() || !it->is_object()) return false;
  return it->erase(std::string(key)) > 0;
}

bool Object::AddFinalizer(std::string_view finalizer) {
  // Checked before Metadata is called, so an object that already has the finalizer is not touched.
  // The result tells the caller whether anything changed.
  if (HasFinalizer(finalizer)) return false;
  auto& f = Metadata()["finalizers"];
  if (!f.is_array()) f = Json::array();
  f.push_back(std::string(finalizer));
  return true;
}

bool Object::RemoveFinalizer(std::string_view finalizer) {
  auto& md = Metadata();
  auto it = md.find("finalizers");
  if (it == md.end() || !it->is_array()) return false;
  // Rebuilds the list so that repeated entries go too: removing a from [a, b, a] leaves [b].
  // Elements that are not strings are carried over, and the new list is stored only if something
  // was dropped.
  Json kept = Json::array();
  bool changed = false;
  for (const auto& f : *it) {
    if (f.is_string() && f.get<std::string>() == finalizer) {
      changed = true;
    } else {
      kept.push_back(f);
    }
  }
  if (changed) *it = std::move(kept);
  return changed;
}

// Replaces the whole list, and an empty refs writes an empty array. To add one owner, read
// OwnerReferences, extend that and pass it back.
void Object::SetOwnerReferences(const std::vector<OwnerReference>& refs) {
  Json arr = Json::array();
  for (const auto& r : refs) {
    Json o = {{"apiVersion", r.api_version}, {"kind", r.kind}, {"name", r.name}, {"uid", r.uid}};
    // An unset flag is left out, which keeps it distinct from an explicit false.
    if (r.controller) o["controller"] = *r.controller;
    if (r.block_owner_deletion) o["blockOwnerDeletion"] = *r.block_owner_deletion;
    arr.push_back(std::move(o));
  }
  Metadata()["ownerReferences"] = std::move(arr);
}

// Keeps just the metadata and drops the other fields, such as spec and status, along with the
// original kind and apiVersion. A caller that needs those two must read them first.
void ToPartialObjectMetadata(Json& j) {
  if (!j.is_object()) return;
  auto kind = j.find("kind");
  // A tree already in this form is left alone, so a second call changes nothing.
  if (kind != j.end() && *kind == "PartialObjectMetadata") return;
  Json out = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}};
  auto md = j.find("metadata");
  // md points into j, so the metadata has to be moved out before j is overwritten on the next
  // line. Moving also avoids copying a large subtree.
  out["metadata"] = md != j.end() ? std::move(*md) : Json::object();
  j = std::move(out);
}

}  // namespace kl::kube
