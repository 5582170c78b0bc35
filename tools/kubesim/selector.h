// Label and field selectors as list, watch and deletecollection requests carry them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kl::kubesim {

struct Requirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kNotExists };
  std::string key;
  Op op = Op::kExists;
  std::vector<std::string> values;
};

struct LabelSelector {
  std::vector<Requirement> requirements;  // all must hold
  [[nodiscard]] bool Matches(const nlohmann::json& labels) const;
  [[nodiscard]] bool Empty() const { return requirements.empty(); }
};

// Parses the query-string form; nullopt on bad syntax (`error` says why).
std::optional<LabelSelector> ParseLabelSelector(const std::string& text, std::string* error);
// The metav1.LabelSelector form used in webhook namespaceSelector/objectSelector.
LabelSelector FromLabelSelectorJson(const nlohmann::json& selector);

struct FieldSelector {
  struct Term {
    std::string field;
    bool equals = true;
    std::string value;
  };
  std::vector<Term> terms;
  [[nodiscard]] bool Matches(const nlohmann::json& object) const;
};

// `allowed` are the type's fields beyond metadata.name/metadata.namespace. nullopt → `error` holds the
// server's message (e.g. "field label not supported: spec.foo").
std::optional<FieldSelector> ParseFieldSelector(const std::string& text, const std::vector<std::string>& allowed,
                                                std::string* error);

}  // namespace kl::kubesim
