#include "base/json_parse.h"

#include <string>

namespace kl {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string Plain(const char* what) {
  std::string m = what;
  if (!m.empty() && m.front() == '[') {
    auto end = m.find("] ");
    if (end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, int max_depth) {
  // The parser itself is iterative; the callback only watches the depth. Once the bound is passed
  // every further value is discarded, so nothing deep is ever built.
  bool too_deep = false;
  auto watch_depth = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
    }
    return !too_deep;
  };
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end(), watch_depth);
    if (too_deep) return Fail(Error::OfKind(ErrorKind::kDecode, "JSON nested deeper than " + std::to_string(max_depth) + " levels"));
    return j;
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return Fail(Error::OfKind(ErrorKind::kDecode, "JSON nested deeper than " + std::to_string(max_depth) + " levels"));
    return Fail(Error::OfKind(ErrorKind::kDecode, Plain(e.what())));
  }
}

Result<std::string> StringMember(const nlohmann::json& object, std::string_view key, std::string_view where) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  const char* type = it->is_boolean() ? "bool" : it->is_number() ? "number" : it->is_array() ? "array" : "object";
  return Fail(Error::OfKind(ErrorKind::kDecode, "json: cannot unmarshal " + std::string(type) + " into Go struct field " +
                                                    std::string(where) + "." + std::string(key) + " of type string"));
}

std::string StringOr(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace kl
