// A view over a generic Kubernetes object held as a JSON tree. The view only reads and edits the
// fields it names; every other field of the tree (known to us or not) is left exactly as it was, so
// an object read from the server and written back keeps all of its content.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/scheme.h"

namespace kl::kube {

using Json = nlohmann::json;

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;
};

// Read-only helpers over an object.
class ConstObject {
 public:
  explicit ConstObject(const Json& j) : j_(&j) {}

  [[nodiscard]] std::string ApiVersion() const;
  [[nodiscard]] std::string Kind() const;
  [[nodiscard]] GroupVersionKind Gvk() const;
  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string GenerateName() const;
  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] std::string Uid() const;
  [[nodiscard]] std::string ResourceVersion() const;
  [[nodiscard]] std::int64_t Generation() const;
  [[nodiscard]] std::optional<std::string> DeletionTimestamp() const;
  [[nodiscard]] std::map<std::string, std::string> Labels() const;
  [[nodiscard]] std::map<std::string, std::string> Annotations() const;
  [[nodiscard]] std::optional<std::string> Label(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> Annotation(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> Finalizers() const;
  [[nodiscard]] bool HasFinalizer(std::string_view finalizer) const;
  [[nodiscard]] std::vector<OwnerReference> OwnerReferences() const;
  // "namespace/name", or "name" for a cluster-scoped object.
  [[nodiscard]] std::string Key() const;

  [[nodiscard]] const Json& json() const { return *j_; }

 private:
  const Json* j_;
};

// Read-write helpers; setters create "metadata" and the maps they need.
class Object : public ConstObject {
 public:
  explicit Object(Json& j) : ConstObject(j), m_(&j) {}

  void SetApiVersion(std::string_view v);
  void SetKind(std::string_view v);
  void SetGvk(const GroupVersionKind& gvk);
  void SetName(std::string_view v);
  void SetNamespace(std::string_view v);
  void SetResourceVersion(std::string_view v);
  void SetLabel(std::string_view key, std::string_view value);
  void SetAnnotation(std::string_view key, std::string_view value);
  // Returns true when the key was there.
  bool RemoveLabel(std::string_view key);
  bool RemoveAnnotation(std::string_view key);
  // Returns true when the list changed.
  bool AddFinalizer(std::string_view finalizer);
  bool RemoveFinalizer(std::string_view finalizer);
  void SetOwnerReferences(const std::vector<OwnerReference>& refs);

  [[nodiscard]] Json& mutable_json() { return *m_; }

 private:
  Json& Metadata();
  Json* m_;
};

// Turns an object into its PartialObjectMetadata ({"kind":"PartialObjectMetadata","apiVersion":
// "meta.k8s.io/v1","metadata":{…}}), as a server answering a metadata-only read does. An object
// already in that form, or a non-object, is left alone.
void ToPartialObjectMetadata(Json& j);

}  // namespace kl::kube
