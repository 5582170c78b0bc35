// Small helpers for typed models over JSON: reading known keys (keeping the others) and writing
// them with Go's omitempty rules.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl::api {

// The message a Go JSON decoder gives for a value of the wrong type.
Error UnmarshalTypeError(const nlohmann::json& value, const std::string& field, const std::string& go_type);

// Reads known keys of one JSON object level; every other key is copied into `unknown`.
class FieldReader {
 public:
  FieldReader(const nlohmann::json& j, std::string type_name, nlohmann::json& unknown);
  void String(const char* key, std::string& into);
  void Bool(const char* key, bool& into);
  void Int64(const char* key, std::int64_t& into);
  // A JSON object kept whole (for example standard object metadata).
  void Object(const char* key, nlohmann::json& into, const char* go_type);
  void StringList(const char* key, std::optional<std::vector<std::string>>& into);
  // The first type error met, if any. Keys not read by now are kept as unknown.
  Result<> Finish();

 private:
  const nlohmann::json* Take(const char* key);
  const nlohmann::json& j_;
  std::string type_name_;
  nlohmann::json& unknown_;
  std::vector<std::string> known_;
  std::optional<Error> error_;
};

// omitempty writers: an empty value removes the key, so a field cleared in the model disappears.
void PutString(nlohmann::json& out, const char* key, const std::string& v);
void PutBool(nlohmann::json& out, const char* key, bool v);
void PutObject(nlohmann::json& out, const char* key, const nlohmann::json& v);

}  // namespace kl::api
