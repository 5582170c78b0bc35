#include "base/json_parse.h"

#include <string>

#include "base/json_reader.h"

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

// Builds the tree as nlohmann's own DOM builder does, refusing a container nested deeper than the
// bound before it is opened, so nothing deep is ever built. A plain SAX handler: no callback per value.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  BoundedDomBuilder(nlohmann::json& tree, int max_depth) : json_sax_dom_parser(tree), max_depth_(max_depth) {}

  bool start_object(std::size_t len) { return Open() && json_sax_dom_parser::start_object(len); }
  bool start_array(std::size_t len) { return Open() && json_sax_dom_parser::start_array(len); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  [[nodiscard]] bool too_deep() const { return too_deep_; }

 private:
  bool Open() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

bool ParseJsonWithin(std::string_view text, int max_depth, nlohmann::json& out) {
  switch (ReadJson(text, max_depth, out)) {
    case JsonRead::kParsed:
      return true;
    case JsonRead::kTooDeep:
      return false;
    case JsonRead::kUnsure:
      break;
  }
  // Anything the quick reader left is read again by nlohmann's parser, which words the complaint.
  out = nullptr;
  BoundedDomBuilder builder(out, max_depth);
  try {
    // The parser itself is iterative; only the tree it builds is recursive.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception&) {
    if (builder.too_deep()) return false;
    throw;
  }
  return !builder.too_deep();
}

Result<nlohmann::json> ParseJson(std::string_view text, int max_depth) {
  nlohmann::json j;
  try {
    if (!ParseJsonWithin(text, max_depth, j)) {
      return Fail(Error::OfKind(ErrorKind::kDecode, "JSON nested deeper than " + std::to_string(max_depth) + " levels"));
    }
    return j;
  } catch (const nlohmann::json::exception& e) {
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
