// What an informer keeps of each object of its kind, chosen per watch:
//   Whole     the object as the server sends it (the default; the only shape reads are served from);
//   Metadata  apiVersion, kind and the whole metadata but managedFields, asked of the server as
//             PartialObjectMetadata so that the rest never crosses the wire;
//   Keys      apiVersion, kind and metadata.name/namespace/resourceVersion, for watches whose
//             requests name the object itself;
//   Fields    apiVersion, kind, the metadata fields handlers commonly read (kFieldsMetadata) and the
//             named JSON pointers ("/spec/infrastructureRef"), nothing else.
// Event handlers and predicates get the reduced object.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <compare>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/scheme.h"

namespace kl::runtime {

using Json = nlohmann::json;

// The metadata fields a Fields shape always keeps.
inline constexpr std::array<const char*, 6> kFieldsMetadata = {"name",      "namespace",         "labels",
                                                               "uid",       "deletionTimestamp", "resourceVersion"};

struct ObjectShape {
  enum class Kind { kWhole, kMetadata, kKeys, kFields };

  Kind kind = Kind::kWhole;
  std::vector<std::string> fields;  // JSON pointers of a Fields shape, sorted and without repeats

  static ObjectShape Whole() { return {}; }
  static ObjectShape Metadata() { return {Kind::kMetadata, {}}; }
  static ObjectShape Keys() { return {Kind::kKeys, {}}; }
  static ObjectShape Fields(std::vector<std::string> pointers);

  // Whether the server is asked for PartialObjectMetadata: every shape but Whole, and Fields that
  // name nothing outside /metadata.
  [[nodiscard]] bool FromMetadata() const;
  // An error naming the first field that is not a JSON pointer.
  [[nodiscard]] Result<void> Validate() const;
  // "whole", "metadata", "keys" or "fields(/spec/a,/spec/b)".
  [[nodiscard]] std::string String() const;
  // The object, whole or in its PartialObjectMetadata form, reduced to this shape and given the
  // apiVersion and kind of `gvk` (a PartialObjectMetadata answer carries meta.k8s.io's).
  [[nodiscard]] Json Reduce(Json&& object, const kube::GroupVersionKind& gvk) const;

  auto operator<=>(const ObjectShape&) const = default;
};

}  // namespace kl::runtime
