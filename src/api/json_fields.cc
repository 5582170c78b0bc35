/*
 * Reads typed fields out of a JSON object and writes them back, leaving out empty ones. A
 * FieldReader works in two stages: the read calls fill their targets and note the keys they asked
 * for, then Finish reports the first type error or copies the keys nobody asked for. Reads after
 * an error still run, so targets may be partly filled when Finish fails.
 */
#include "api/json_fields.h"

#include <algorithm>
#include <limits>

namespace kl::api {

using nlohmann::json;

namespace {

const char* JsonTypeName(const json& v) {
  // Signed, unsigned and floating-point values all land in the default branch.
  switch (v.type()) {
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

Error UnmarshalTypeError(const json& value, const std::string& field, const std::string& go_type) {
  std::string msg = std::string("json: cannot unmarshal ") + JsonTypeName(value) + " into Go ";
  msg += field.empty() ? "value" : "struct field " + field;
  msg += " of type " + go_type;
  return Error::New(msg);
}

// Holds references to the source and to `unknown`, so both must outlive the reader.
FieldReader::FieldReader(const json& j, std::string type_name, json& unknown)
    : j_(j), type_name_(std::move(type_name)), unknown_(unknown) {}

const json* FieldReader::Take(const char* key) {
  // Recorded before the lookup, so a key that is present but null counts as known: the target
  // keeps its value and Finish does not copy the null into `unknown`.
  known_.emplace_back(key);
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::String(const char* key, std::string& into) {
  const json* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    if (!error_) error_ = UnmarshalTypeError(*v, type_name_ + "." + key, "string");
    return;
  }
  into = v->get<std::string>();
}

void FieldReader::Bool(const char* key, bool& into) {
  const json* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) {
    if (!error_) error_ = UnmarshalTypeError(*v, type_name_ + "." + key, "bool");
    return;
  }
  into = v->get<bool>();
}

void FieldReader::Int64(const char* key, std::int64_t& into) {
  const json* v = Take(key);
  if (v == nullptr) return;
  // is_number_integer is also true for unsigned storage, so large values need the bound:
  // 9223372036854775807 is read, 9223372036854775808 is refused rather than wrapping to a negative
  // number. A fraction such as 1.5 is refused too.
  if (v->is_number_integer() &&
      (!v->is_number_unsigned() ||
       v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    into = v->get<std::int64_t>();
    return;
  }
  if (!error_) error_ = UnmarshalTypeError(*v, type_name_ + "." + key, "int64");
}

void FieldReader::Object(const char* key, json& into, const char* go_type) {
  const json* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_object()) {
    if (!error_) error_ = UnmarshalTypeError(*v, type_name_ + "." + key, go_type);
    return;
  }
  into = *v;
}

void FieldReader::StringList(const char* key, std::optional<std::vector<std::string>>& into) {
  const json* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    if (!error_) error_ = UnmarshalTypeError(*v, type_name_ + "." + key, "[]string");
    return;
  }
  // Collected aside so that a bad element leaves `into` untouched.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) {
      if (!error_) error_ = UnmarshalTypeError(item, type_name_ + "." + key, "string");
      return;
    }
    items.push_back(item.get<std::string>());
  }
  into = std::move(items);
}

Result<> FieldReader::Finish() {
  if (error_) return Fail(*error_);
  for (const auto& [k, v] : j_.items()) {
    if (std::find(known_.begin(), known_.end(), k) == known_.end()) unknown_[k] = v;
  }
  return {};
}

void PutString(json& out, const char* key, const std::string& v) {
  if (v.empty()) {
    out.erase(key);
  } else {
    out[key] = v;
  }
}

void PutBool(json& out, const char* key, bool v) {
  if (v) {
    out[key] = true;
  } else {
    out.erase(key);
  }
}

// Null and {} remove the key, but an empty array is written.
void PutObject(json& out, const char* key, const json& v) {
  if (v.is_null() || (v.is_object() && v.empty())) {
    out.erase(key);
  } else {
    out[key] = v;
  }
}

}  // namespace kl::api
