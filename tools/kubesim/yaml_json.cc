#include "kubesim/yaml_json.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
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

// yaml-cpp answers a token that cannot start a node at document level (a ',' alone, or after a quoted
// scalar or a flow collection, as in "[a],") with a null document that leaves the token where it was,
// so LoadAll collects empty documents until memory runs out. Every real document moves past at least
// one token, so one that starts where the one before it started means the reader is stuck on such a
// token; this pass finds that with the parser's events alone, before LoadAll builds anything. (It is a
// second parse, but a cheap one: no nodes are built. yaml-cpp keeps its node builder private, so the
// check cannot ride along in LoadAll's own loop.)
class StuckDocumentFinder final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (last_start_ && last_start_->pos == mark.pos) {
      throw Refused("yaml: line " + std::to_string(mark.line + 1) + ": did not find expected node content");
    }
    last_start_ = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::optional<YAML::Mark> last_start_;
};

void RefuseStuckDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  StuckDocumentFinder finder;
  while (parser.HandleNextDocument(finder)) {
  }
}

}  // namespace

Outcome<std::vector<nlohmann::json>> YamlDocuments(const std::string& text) {
  try {
    RefuseStuckDocuments(text);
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
