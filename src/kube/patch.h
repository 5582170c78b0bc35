// Patch creation and application between JSON documents:
//  - RFC 7386 merge patches (what "application/merge-patch+json" carries),
//  - RFC 6902 JSON patches (what "application/json-patch+json" and admission responses carry).
// Output bytes follow Go's encoding (see go_json.h) so they match what other tools produce.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::kube {

// The merge patch that turns `original` into `modified`; "{}" when they are equal. Fails with
// "Invalid JSON Document" for text that is not JSON and "Mismatched JSON Documents" when one
// document is an array and the other an object.
Result<std::string> CreateMergePatch(std::string_view original, std::string_view modified);
// The same on decoded documents (both objects, or both arrays of equal length).
Result<nlohmann::json> CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified);

// Applies a merge patch to a document (RFC 7386 semantics).
nlohmann::json ApplyMergePatch(const nlohmann::json& doc, const nlohmann::json& patch);

struct JsonPatchOperation {
  std::string op;                   // "add", "remove" or "replace"
  std::string path;                 // JSON pointer, tokens escaped (~ as ~0, / as ~1)
  nlohmann::json* value = nullptr;  // owned; null pointer for "remove"

  JsonPatchOperation(std::string op, std::string path);
  JsonPatchOperation(std::string op, std::string path, const nlohmann::json& value);
  JsonPatchOperation(const JsonPatchOperation& other);
  JsonPatchOperation& operator=(const JsonPatchOperation& other);
  JsonPatchOperation(JsonPatchOperation&& other) noexcept;
  JsonPatchOperation& operator=(JsonPatchOperation&& other) noexcept;
  ~JsonPatchOperation();
};

// The operations that turn `original` into `modified`. At each object level, adds and replaces come
// first (keys in sorted order), then removes; arrays remove surplus indices from the end, add new
// trailing ones, then compare element-wise.
Result<std::vector<JsonPatchOperation>> CreateJsonPatch(std::string_view original, std::string_view modified);
std::vector<JsonPatchOperation> CreateJsonPatch(const nlohmann::json& original, const nlohmann::json& modified);
// The operations CreateJsonPatch gives between `original` and a copy of it with `value` set at `path`
// (member names from the root; a member missing on the way, or one that is not an object, becomes an
// object), found by walking the path alone: no copy is made and nothing off the path is compared.
std::vector<JsonPatchOperation> JsonPatchToSet(const nlohmann::json& original,
                                               std::initializer_list<std::string_view> path,
                                               const nlohmann::json& value);
// [{"op":...,"path":...,"value":...},...] as Go marshals it.
std::string MarshalJsonPatch(const std::vector<JsonPatchOperation>& ops);

}  // namespace kl::kube
