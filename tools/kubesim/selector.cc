/*
 * Parses label and field selectors into lists of conditions and tests JSON objects against them.
 * Text from a query string goes through ParseLabelSelector or ParseFieldSelector, which reject bad
 * input with a message, while the JSON form goes through FromLabelSelectorJson, which reports no
 * errors. The conditions are joined by AND, so a selector without conditions matches everything.
 * The parsers and the Matches methods share no state.
 */
#include "kubesim/selector.h"

#include <algorithm>

namespace kl::kubesim {
namespace {

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool ValidKey(const std::string& k) {
  if (k.empty() || k.size() > 316) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char may hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// An empty value passes, so "app=" is accepted and asks for a label that is present and empty.
bool ValidValue(const std::string& v) {
  if (v.size() > 63) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Returns a reference into labels or to a static empty string, so the result must not outlive
// labels. The flag tells a label with an empty value from a missing one; a value that is not a
// string counts as missing.
const std::string& LabelValue(const nlohmann::json& labels, const std::string& key, bool* present) {
  static const std::string kEmpty;
  *present = false;
  if (!labels.is_object()) return kEmpty;
  auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) return kEmpty;
  *present = true;
  return it->get_ref<const std::string&>();
}

}  // namespace

bool LabelSelector::Matches(const nlohmann::json& labels) const {
  for (const auto& r : requirements) {
    bool present = false;
    const std::string& v = LabelValue(labels, r.key, &present);
    // Equals and not-equals keep their one value in the same list, so this search serves them as
    // well as the set operators.
    bool in = std::find(r.values.begin(), r.values.end(), v) != r.values.end();
    switch (r.op) {
      case Requirement::Op::kEquals:
      case Requirement::Op::kIn:
        if (!present || !in) return false;
        break;
      // A missing label satisfies the negative operators: tier!=db also matches an object with no
      // tier label.
      case Requirement::Op::kNotEquals:
      case Requirement::Op::kNotIn:
        if (present && in) return false;
        break;
      case Requirement::Op::kExists:
        if (!present) return false;
        break;
      case Requirement::Op::kNotExists:
        if (present) return false;
        break;
    }
  }
  return true;
}

// Splits the text into requirements first and then parses each one. The error string is written
// only on failure, and its pointer must not be null.
std::optional<LabelSelector> ParseLabelSelector(const std::string& text, std::string* error) {
  LabelSelector sel;
  std::vector<std::string> parts;
  std::string cur;
  // Commas inside parentheses do not split: "app=web,tier in (a,b)" becomes "app=web" and "tier in
  // (a,b)".
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last part is added even when empty. Empty text thus gives one empty part, accepted below
  // as a selector for everything, while "app=web," gives two parts and is refused.
  parts.push_back(cur);
  if (depth != 0) {
    *error = "unable to parse requirement: unbalanced parentheses in " + text;
    return std::nullopt;
  }
  for (auto raw : parts) {
    std::string p = Trim(raw);
    if (p.empty()) {
      if (parts.size() == 1) break;
      *error = "unable to parse requirement: found '', expected: identifier";
      return std::nullopt;
    }
    Requirement r;
    auto set_pos = std::string::npos;
    // The order of these tests matters. "app!=web" and "app==web" both contain a single "=", so
    // that operator is tried last; otherwise the first would get the key "app!" and the second the
    // value "=web".
    if (p[0] == '!') {
      r.op = Requirement::Op::kNotExists;
      r.key = Trim(p.substr(1));
    } else if ((set_pos = p.find(" notin ")) != std::string::npos || (set_pos = p.find(" in ")) != std::string::npos) {
      // The lengths 7 and 4 include the spaces on both sides. In "tier notin (a,b)" the operator
      // starts at 4, so the rest starts at 11 with "(a,b)".
      bool notin = p.compare(set_pos, 7, " notin ") == 0;
      r.op = notin ? Requirement::Op::kNotIn : Requirement::Op::kIn;
      r.key = Trim(p.substr(0, set_pos));
      std::string rest = Trim(p.substr(set_pos + (notin ? 7 : 4)));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
        *error = "unable to parse requirement: found '" + rest + "', expected: '('";
        return std::nullopt;
      }
      std::string inner = rest.substr(1, rest.size() - 2);
      size_t start = 0;
      while (true) {
        auto comma = inner.find(',', start);
        // An empty list still yields one empty value, so "tier in ()" matches a tier label whose
        // value is empty.
        r.values.push_back(Trim(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (auto ne = p.find("!="); ne != std::string::npos) {
      r.op = Requirement::Op::kNotEquals;
      r.key = Trim(p.substr(0, ne));
      r.values = {Trim(p.substr(ne + 2))};
    } else if (auto eqeq = p.find("=="); eqeq != std::string::npos) {
      r.op = Requirement::Op::kEquals;
      r.key = Trim(p.substr(0, eqeq));
      r.values = {Trim(p.substr(eqeq + 2))};
    } else if (auto eq = p.find('='); eq != std::string::npos) {
      r.op = Requirement::Op::kEquals;
      r.key = Trim(p.substr(0, eq));
      r.values = {Trim(p.substr(eq + 1))};
    } else {
      r.op = Requirement::Op::kExists;
      r.key = p;
    }
    // Also catches text that fitted no operator: "app web" arrives here as a bare key and fails on
    // its space.
    if (!ValidKey(r.key)) {
      *error = "unable to parse requirement: invalid label key \"" + r.key + "\"";
      return std::nullopt;
    }
    for (const auto& v : r.values) {
      if (!ValidValue(v)) {
        *error = "unable to parse requirement: invalid label value: \"" + v + "\"";
        return std::nullopt;
      }
    }
    sel.requirements.push_back(std::move(r));
  }
  return sel;
}

LabelSelector FromLabelSelectorJson(const nlohmann::json& selector) {
  LabelSelector sel;
  if (!selector.is_object()) return sel;
  // Kept in a named variable because items() refers to the object it is called on; calling it on
  // the temporary from value() would leave the loop with a dangling reference.
  const nlohmann::json match_labels = selector.value("matchLabels", nlohmann::json::object());
  for (auto& [k, v] : match_labels.items()) {
    // A value that is not a string is compared in its JSON text, so the number 1 matches the label
    // "1".
    sel.requirements.push_back({k, Requirement::Op::kEquals, {v.is_string() ? v.get<std::string>() : v.dump()}});
  }
  for (const auto& e : selector.value("matchExpressions", nlohmann::json::array())) {
    Requirement r;
    r.key = e.value("key", "");
    std::string op = e.value("operator", "");
    if (op == "In") r.op = Requirement::Op::kIn;
    else if (op == "NotIn") r.op = Requirement::Op::kNotIn;
    else if (op == "Exists") r.op = Requirement::Op::kExists;
    else r.op = Requirement::Op::kNotExists;
    for (const auto& v : e.value("values", nlohmann::json::array())) r.values.push_back(v.get<std::string>());
    sel.requirements.push_back(std::move(r));
  }
  return sel;
}

namespace {
std::string FieldValue(const nlohmann::json& obj, const std::string& field) {
  // An event's source is an object, so this field label compares its component.
  if (field == "source") {
    const auto* p = obj.contains("source") ? &obj["source"] : nullptr;
    return p && p->is_object() ? p->value("component", "") : "";
  }
  // Walks the dotted path one name at a time, so "status.phase" reads phase inside status. A
  // missing step gives "". Strings are returned without quotes, and other values as JSON text,
  // such as true.
  const nlohmann::json* cur = &obj;
  size_t start = 0;
  while (start <= field.size()) {
    auto dot = field.find('.', start);
    std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object() || !cur->contains(part)) return "";
    cur = &(*cur)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return cur->dump();
}
}  // namespace

bool FieldSelector::Matches(const nlohmann::json& object) const {
  for (const auto& t : terms) {
    // A missing field reads as "", so "spec.nodeName=" matches an object without a node name.
    bool eq = FieldValue(object, t.field) == t.value;
    if (eq != t.equals) return false;
  }
  return true;
}

std::optional<FieldSelector> ParseFieldSelector(const std::string& text, const std::vector<std::string>& allowed,
                                                std::string* error) {
  FieldSelector sel;
  size_t start = 0;
  while (start < text.size()) {
    auto comma = text.find(',', start);
    std::string part = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Moved on before the empty-part check, since the continue there would otherwise loop forever.
    // Skipping empty parts makes stray commas harmless here, unlike in the label parser.
    start = comma == std::string::npos ? text.size() : comma + 1;
    if (part.empty()) continue;
    FieldSelector::Term t;
    size_t op_pos = 0;
    size_t op_len = 0;
    // The longer operators go first, as both contain "=". For "metadata.name!=web" the operator is
    // at 13 and has length 2, so the value starts at 15.
    if ((op_pos = part.find("!=")) != std::string::npos) {
      t.equals = false;
      op_len = 2;
    } else if ((op_pos = part.find("==")) != std::string::npos) {
      op_len = 2;
    } else if ((op_pos = part.find('=')) != std::string::npos) {
      op_len = 1;
    } else {
      *error = "invalid selector: '" + part + "'; can't understand '" + part + "'";
      return std::nullopt;
    }
    t.field = Trim(part.substr(0, op_pos));
    t.value = Trim(part.substr(op_pos + op_len));
    // An unknown field must be refused here, because FieldValue would read it as "" and the
    // selector would quietly give wrong matches.
    if (t.field != "metadata.name" && t.field != "metadata.namespace" &&
        std::find(allowed.begin(), allowed.end(), t.field) == allowed.end()) {
      *error = "field label not supported: " + t.field;
      return std::nullopt;
    }
    sel.terms.push_back(std::move(t));
  }
  return sel;
}

}  // namespace kl::kubesim
