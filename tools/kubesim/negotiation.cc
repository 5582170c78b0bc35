/*
 * Turns an Accept header into the form in which an answer is shaped. The header is split into
 * clauses, these are ordered by preference, and the first one that can be honoured decides; if
 * none can, the result is a 406 error. Negotiation does not know whether the answer is a list, so
 * the caller has to compare the form with the answer and use WrongShape on a mismatch. Nothing
 * here keeps state between calls.
 */
#include "kubesim/negotiation.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

namespace kl::kubesim {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at `sep` outside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  // Quote characters stay in the pieces and only switch splitting off and on. After an unclosed
  // quote the rest of the text is one piece.
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last piece is added even when empty, so the result has at least one element; ParseAccept
  // relies on this when it reads parts[0].
  out.push_back(cur);
  return out;
}

struct Clause {
  std::string range;  // "type/subtype", lower case
  std::map<std::string, std::string> params;
  double q = 1.0;
};

// Returns the usable clauses, most preferred first. `application/json;q=0.5, application/yaml`
// yields yaml with q 1.0, then json with 0.5.
std::vector<Clause> ParseAccept(const std::string& accept) {
  std::vector<Clause> out;
  for (const auto& raw : SplitOutsideQuotes(accept, ',')) {
    auto parts = SplitOutsideQuotes(raw, ';');
    Clause c;
    c.range = Lower(Trim(parts[0]));
    if (c.range.empty()) continue;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = Trim(parts[i]);
      auto eq = p.find('=');
      // Without an '=' `eq` is npos, so the whole parameter becomes the key and its value is
      // empty.
      std::string key = Lower(Trim(p.substr(0, eq)));
      std::string value = eq == std::string::npos ? "" : Trim(p.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        char* end = nullptr;
        double q = std::strtod(value.c_str(), &end);
        // A q that does not start with a number is ignored and the clause keeps 1.0.
        if (end != value.c_str()) c.q = q;
        continue;
      }
      c.params[key] = value;
    }
    // q=0 is how a client refuses a media type, so such a clause must not take part in the choice.
    if (c.q > 0) out.push_back(std::move(c));
  }
  // The sort has to be stable: clauses of equal q keep their header order, which is the tie-break.
  std::stable_sort(out.begin(), out.end(), [](const Clause& a, const Clause& b) { return a.q > b.q; });
  return out;
}

bool ServedMediaRange(const std::string& range) {
  return range == "application/json" || range == "application/yaml" ||
         range == "application/vnd.kubernetes.protobuf" || range == "application/*" || range == "*/*";
}

// The Go type a real server names in its shape errors: the internal type of a built-in kind, the
// unstructured type of a custom one.
std::string GoTypeName(const ResourceType& type, bool list) {
  if (type.custom) return list ? "*unstructured.UnstructuredList" : "*unstructured.Unstructured";
  // The package is the group up to its first dot: `networking.k8s.io` gives `networking`, while
  // `apps` has no dot and is taken whole, so a Deployment list is named `*apps.DeploymentList`.
  std::string package = type.group.empty() ? "core" : type.group.substr(0, type.group.find('.'));
  return "*" + package + "." + type.kind + (list ? "List" : "");
}

}  // namespace

Outcome<OutputForm> NegotiateOutput(const std::string& accept) {
  if (Trim(accept).empty()) return OutputForm{};
  for (const auto& c : ParseAccept(accept)) {
    if (!ServedMediaRange(c.range)) continue;
    auto as = c.params.find("as");
    // A served range with no `as` parameter settles the matter at once: the plain object is
    // wanted.
    if (as == c.params.end()) return OutputForm{};
    // A transform counts only with a known group and version. Otherwise the clause is passed over,
    // not refused: `application/json;as=Table;g=meta.k8s.io;v=v2, application/json` falls through
    // to the second clause and yields the plain object.
    auto g = c.params.find("g");
    auto v = c.params.find("v");
    if (g == c.params.end() || g->second != "meta.k8s.io" || v == c.params.end() ||
        (v->second != "v1" && v->second != "v1beta1")) {
      continue;
    }
    OutputForm form;
    form.meta_version = v->second;
    if (as->second == "PartialObjectMetadata") {
      form.as = OutputForm::As::kPartialObjectMetadata;
    } else if (as->second == "PartialObjectMetadataList") {
      form.as = OutputForm::As::kPartialObjectMetadataList;
    } else if (as->second == "Table") {
      form.as = OutputForm::As::kTable;
    } else {
      continue;  // not offered here
    }
    return form;
  }
  return Err(ApiError{406, "NotAcceptable",
                      "only the following media types are accepted: application/json, application/yaml, "
                      "application/vnd.kubernetes.protobuf",
                      nullptr});
}

json AsPartialObjectMetadata(const json& object, const OutputForm& form) {
  json out = {{"kind", "PartialObjectMetadata"}, {"apiVersion", form.MetaApiVersion()}};
  auto md = object.find("metadata");
  // Absent or non-object metadata becomes {}, so the field is an object in each result.
  out["metadata"] = md != object.end() && md->is_object() ? *md : json::object();
  return out;
}

ApiError WrongShape(const ResourceType& type, bool answer_is_list) {
  std::string message =
      answer_is_list
          ? "you requested PartialObjectMetadata, but the requested object is a list (" + GoTypeName(type, true) + ")"
          : "you requested PartialObjectMetadataList, but the requested object is not a list (" +
                GoTypeName(type, false) + ")";
  return ApiError{406, "NotAcceptable", message, nullptr};
}

}  // namespace kl::kubesim
