#include "kubesim/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>

#include "base/gofmt.h"
#include "base/json_parse.h"

namespace kl::kubesim {
namespace {

nlohmann::json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return s;  // quoted
  if (s == "null" || s == "~" || s.empty()) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used, 10);
    if (used == s.size() && s.find_first_not_of("+-0123456789") == std::string::npos) return v;
  } catch (...) {
  }
  try {
    size_t used = 0;
    double d = std::stod(s, &used);
    if (used == s.size() && s.find_first_not_of("+-0123456789.eE") == std::string::npos) return d;
  } catch (...) {
  }
  return s;
}

struct Limits {
  // Aliases let a few hundred bytes stand for millions of nodes; like the real server's YAML reader,
  // refuse a document whose expansion is far larger than its text.
  std::size_t nodes_left;
};

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    auto r = kl::gofmt::DecodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) return false;
    i += static_cast<std::size_t>(r.width) - 1;
  }
  return true;
}

nlohmann::json Convert(const YAML::Node& node, Limits& limits, int depth) {
  if (limits.nodes_left == 0) throw Refused("yaml: document contains excessive aliasing");
  --limits.nodes_left;
  if (depth > kl::kMaxJsonDepth) throw Refused("yaml: exceeded max depth of " + std::to_string(kl::kMaxJsonDepth));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      if (!ValidUtf8(node.Scalar())) throw Refused("yaml: invalid UTF-8 in a string");
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : node) arr.push_back(Convert(item, limits, depth + 1));
      return arr;
    }
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : node) {
        auto key = kv.first.as<std::string>();
        if (!ValidUtf8(key)) throw Refused("yaml: invalid UTF-8 in a key");
        obj[key] = Convert(kv.second, limits, depth + 1);
      }
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

Outcome<std::vector<nlohmann::json>> YamlDocuments(const std::string& text) {
  try {
    std::vector<nlohmann::json> out;
    Limits limits{4 * text.size() + 10000};
    for (const auto& doc : YAML::LoadAll(text)) {
      auto j = Convert(doc, limits, 0);
      if (!j.is_null()) out.push_back(std::move(j));
    }
    return out;
  } catch (const std::exception& e) {
    return Err(BadRequest(std::string("error converting YAML to JSON: ") + e.what()));
  }
}

}  // namespace kl::kubesim
