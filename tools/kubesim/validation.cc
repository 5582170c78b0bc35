/*
 * Decides whether an object sent by a client may be stored, and in what form. ValidateWrite is the
 * main path: it checks JSON types with CheckDecoded, drops unknown fields, applies the CRD schema
 * for custom types, reports duplicate and unknown fields, checks names and payloads, and finally
 * checks the size. The order matters, because later steps read values as strings without testing
 * their type again. Errors of shape end the call at once with a 400, while errors in field values
 * are gathered in a list and returned together. The name and label checks return message lists,
 * which are empty when the value is valid.
 */
#include "kubesim/validation.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/json_parse.h"
#include "kubesim/crd_schema.h"
#include "kubesim/object_meta.h"

namespace kl::kubesim {
namespace {

using kl::gofmt::Quote;

// ---- Hostile input ----

std::string GoJsonType(const json& v) {
  // Whatever is left at the end is called "object", null included, so a null label value is
  // reported as an object.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

// Steps over ASCII bytes directly and decodes the rest rune by rune.
bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto r = kl::gofmt::DecodeRune(s, i);
    // A bad byte decodes to 0xFFFD with width 1. A real U+FFFD in the text takes three bytes, so
    // the width must be tested too or valid text would be refused.
    if (r.value == 0xFFFD && r.width == 1) return false;
    i += static_cast<std::size_t>(r.width);
  }
  return true;
}

// Deeper than any honest object; refused before any recursive walk of the tree can exhaust the stack.
bool TooDeep(const json& root) {
  // An explicit stack replaces recursion, so the check itself cannot overflow the call stack. The
  // root has depth 0 and each nested object or array adds 1: {"a":{"b":1}} reaches depth 1.
  std::vector<std::pair<const json*, int>> stack = {{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > kl::kMaxJsonDepth) return true;
    if (v->is_structured()) {
      for (const auto& child : *v) {
        // Scalars cannot add depth, so they are left out to keep the stack small.
        if (child.is_structured()) stack.emplace_back(&child, depth + 1);
      }
    }
  }
  return false;
}

// Recursive, so it may only run on a tree that TooDeep has accepted; CheckDecoded keeps that
// order. Object keys are checked as well as values.
bool AllUtf8(const json& v) {
  if (v.is_string()) return ValidUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](const json& e) { return AllUtf8(e); });
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!ValidUtf8(it.key()) || !AllUtf8(it.value())) return false;
    }
  }
  return true;
}

// ---- Field syntax (apimachinery's messages, examples joined by ",  or ") ----

std::string RegexError(const std::string& msg, const std::string& fmt, const std::vector<std::string>& examples) {
  std::string out = msg;
  if (!examples.empty()) {
    out += " (e.g. ";
    // The examples my-name and 123-abc become 'my-name',  or '123-abc'. The two spaces belong to
    // the expected message text.
    for (std::size_t i = 0; i < examples.size(); ++i) out += (i ? ",  or " : "") + ("'" + examples[i] + "'");
    out += ", regex used for validation is '" + fmt + "')";
  } else {
    out += " (regex used for validation is '" + fmt + "')";
  }
  return out;
}

std::string MaxLenError(std::size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

bool IsAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// isalnum is undefined for negative char values, so bytes above 127 need the cast.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Checks characters only; the length limit is left to callers, so that length and syntax give
// separate messages.
bool Dns1123Label(const std::string& s) {
  if (s.empty() || !IsAlnumLower(s.front()) || !IsAlnumLower(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnumLower(c) || c == '-'; });
}

// Each piece between dots must be a label. An empty piece fails, so "a..b", ".a", "a." and the
// empty string are all refused. No 63-character limit applies to a single piece.
bool Dns1123Subdomain(const std::string& s) {
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (!Dns1123Label(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Dots, dashes and underscores may appear only inside, so "a_b" passes and "_a" does not. The
// empty string fails, and callers that allow it must test for it first.
bool QualifiedNamePart(const std::string& s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

const char* kQualifiedFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
const char* kQualifiedMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character";

// Stricter than the RFC 1123 label in one point: the first character must be a letter, so
// "123-abc" is refused here. A value that is too long and also malformed gets both messages.
std::vector<std::string> Dns1035LabelErrors(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLenError(63));
  bool ok = !value.empty() && value.front() >= 'a' && value.front() <= 'z' && Dns1123Label(value);
  if (!ok) {
    errs.push_back(RegexError("a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
                              "alphabetic character, and end with an alphanumeric character",
                              "[a-z]([-a-z0-9]*[a-z0-9])?", {"my-name", "abc-123"}));
  }
  return errs;
}

// Only what would break a URL path is refused, so colons and capitals are allowed, as in
// "system:node".
std::vector<std::string> PathSegmentErrors(const std::string& value) {
  if (value == ".") return {"may not be '.'"};
  if (value == "..") return {"may not be '..'"};
  std::vector<std::string> errs;
  if (value.find('/') != std::string::npos) errs.push_back("may not contain '/'");
  if (value.find('%') != std::string::npos) errs.push_back("may not contain '%'");
  return errs;
}

std::vector<std::string> ConfigKeyErrors(const std::string& key) {
  std::vector<std::string> errs;
  if (key.size() > 253) errs.push_back(MaxLenError(253));
  bool ok = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return IsAlnum(c) || c == '-' || c == '_' || c == '.';
  });
  if (!ok) {
    errs.push_back(RegexError("a valid config key must consist of alphanumeric characters, '-', '_' or '.'",
                              "[-._a-zA-Z0-9]+", {"key.name", "KEY_NAME", "key-name"}));
  }
  // The character test above accepts dots, so these names need their own check. The exact ".." is
  // tested before the prefix, which it would also match, so it gets a single message. "a..b" is
  // allowed because only the start counts.
  if (key == ".") {
    errs.push_back("must not be '.'");
  } else if (key == "..") {
    errs.push_back("must not be '..'");
  } else if (key.rfind("..", 0) == 0) {
    errs.push_back("must not start with '..'");
  }
  return errs;
}

// ---- Object checks ----

std::vector<std::string> NameErrors(const ResourceType& type, const std::string& name) {
  // The syntax of a name depends on its type. "web.v1" is a valid ConfigMap name under the default
  // subdomain rule, but not a valid Service name, since a label has no dots. Custom types get the
  // default rule too.
  if (type.group.empty() && type.resource == "namespaces") return Dns1123LabelErrors(name);
  if (type.group.empty() && type.resource == "services") return Dns1035LabelErrors(name);
  if (type.group == "rbac.authorization.k8s.io") return PathSegmentErrors(name);
  if (type.group == "apiextensions.k8s.io") return {};  // checked against spec.names when created
  return Dns1123SubdomainErrors(name);
}

// Adds to the list and does not stop, so that one response can name every bad field found.
void Invalid(std::vector<FieldError>& errors, const std::string& field, const std::string& value,
             const std::string& detail) {
  errors.push_back({field, "FieldValueInvalid", "Invalid value: " + Quote(value) + ": " + detail});
}

// Relies on CheckDecoded having run: label values, annotation values and finalizers are read as
// strings, and get would throw on other types. An empty name is not reported here.
void MetadataErrors(const ResourceType& type, const json& md, bool creating, std::vector<FieldError>& errors) {
  std::string name = StringField(md, "name");
  // The name's syntax is checked on creation only.
  if (creating && !name.empty()) {
    for (const auto& msg : NameErrors(type, name)) Invalid(errors, "metadata.name", name, msg);
  }
  auto labels = md.find("labels");
  if (labels != md.end() && labels->is_object()) {
    for (const auto& [k, v] : labels->items()) {
      for (const auto& msg : QualifiedNameErrors(k)) Invalid(errors, "metadata.labels", k, msg);
      for (const auto& msg : LabelValueErrors(v.get<std::string>())) Invalid(errors, "metadata.labels", v.get<std::string>(), msg);
    }
  }
  auto annotations = md.find("annotations");
  if (annotations != md.end() && annotations->is_object()) {
    std::size_t total = 0;
    for (const auto& [k, v] : annotations->items()) {
      // Annotation keys are checked in lower case, so "Example.com/x" is accepted here but refused
      // as a label key, whose prefix must be lower case. The message still quotes the key as it
      // was sent.
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& msg : QualifiedNameErrors(lower)) Invalid(errors, "metadata.annotations", k, msg);
      // Keys and values of all annotations share one limit of 256 * 1024 = 262144 bytes; a total
      // of exactly that size passes.
      total += k.size() + v.get_ref<const std::string&>().size();
    }
    if (total > 256 * 1024) {
      errors.push_back({"metadata.annotations", "FieldValueTooLong", "Too long: may not be more than 262144 bytes"});
    }
  }
  auto finalizers = md.find("finalizers");
  if (finalizers != md.end() && finalizers->is_array()) {
    for (const auto& f : *finalizers) {
      for (const auto& msg : QualifiedNameErrors(f.get<std::string>())) {
        Invalid(errors, "metadata.finalizers", f.get<std::string>(), msg);
      }
    }
  }
}

// For a Secret in v1 this gives: Secret in version "v1" cannot be handled as a Secret, followed by
// a colon and a space.
std::string TypedPrefix(const ResourceType& type) {
  return type.kind + " in version \"" + type.version + "\" cannot be handled as a " + type.kind + ": ";
}

// Secret and ConfigMap payloads: keys, base64, the 1 MiB limit. A 400 error for undecodable data.
std::optional<ApiError> DataErrors(const ResourceType& type, const json& object, std::vector<FieldError>& errors) {
  // Two kinds of failure leave this function by different ways: wrong types and bad base64 return
  // a 400 at once, while bad keys, excess size and a missing annotation are added to errors and
  // the checks go on.
  bool secret = type.resource == "secrets";
  std::size_t total = 0;
  for (const char* field : {"data", "binaryData", "stringData"}) {
    auto it = object.find(field);
    if (it == object.end() || it->is_null()) continue;
    // Secrets hold base64 in data and plain text in stringData; ConfigMaps hold plain text in data
    // and base64 in binaryData. The next line skips the field that the type does not have.
    bool bytes = (secret && std::string(field) == "data") || std::string(field) == "binaryData";
    if ((secret && std::string(field) == "binaryData") || (!secret && std::string(field) == "stringData")) continue;
    std::string go_type = bytes ? "map[string][]uint8" : "map[string]string";
    if (!it->is_object()) {
      return BadRequest(TypedPrefix(type) + "json: cannot unmarshal " + GoJsonType(*it) + " into Go struct field " +
                        type.kind + "." + field + " of type " + go_type);
    }
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string() && !v.is_null()) {
        return BadRequest(TypedPrefix(type) + "json: cannot unmarshal " + GoJsonType(v) + " into Go struct field " +
                          type.kind + "." + field + " of type " + (bytes ? "[]uint8" : "string"));
      }
      // A null value counts as an empty string, but its key is still checked.
      std::string value = v.is_string() ? v.get<std::string>() : "";
      if (bytes) {
        std::size_t bad_at = 0;
        auto decoded = Base64Decode(value, &bad_at);
        if (!decoded) return BadRequest(TypedPrefix(type) + "illegal base64 data at input byte " + std::to_string(bad_at));
        // The decoded bytes replace the text, so the limit applies to the real content: "aGVsbG8="
        // counts as 5 bytes and not 8.
        value = *decoded;
      }
      for (const auto& msg : ConfigKeyErrors(k)) Invalid(errors, std::string(field) + "[" + k + "]", k, msg);
      total += value.size();  // the limit counts values only, as the real validation does
    }
  }
  // The total covers all fields of the object together, so a Secret's data and stringData share
  // the limit.
  if (total > kMaxDataBytes) {
    errors.push_back({secret ? "data" : "[]", "FieldValueTooLong",
                      "Too long: may not be more than " + std::to_string(kMaxDataBytes) + " bytes"});
  }
  // A token Secret must name its service account in an annotation; an empty name counts as
  // missing. Reading metadata with operator[] works because ValidateWrite has already made sure
  // that it is an object.
  if (secret && StringField(object, "type") == "kubernetes.io/service-account-token") {
    const json& md = object["metadata"];
    auto annotations = md.find("annotations");
    if (annotations == md.end() || !annotations->is_object() ||
        StringField(*annotations, "kubernetes.io/service-account.name").empty()) {
      errors.push_back({"metadata.annotations[kubernetes.io/service-account.name]", "FieldValueRequired", "Required value"});
    }
  }
  return std::nullopt;
}

// This list applies to custom types as well, because PruneBuiltin cleans the metadata before it
// looks at the kind. A metadata field left out here would be dropped from each stored object.
const std::set<std::string>& ObjectMetaFields() {
  static const std::set<std::string> fields = {
      "name", "generateName", "namespace", "selfLink", "uid", "resourceVersion", "generation", "creationTimestamp",
      "deletionTimestamp", "deletionGracePeriodSeconds", "labels", "annotations", "ownerReferences", "finalizers",
      "managedFields"};
  return fields;
}

// Top-level fields of the built-in kinds whose every field kubesim knows; null for the others.
const std::set<std::string>* KnownTopLevel(const ResourceType& type) {
  // Keys are written as group/resource, so core types start with a slash. An entry must list each
  // top-level field besides apiVersion, kind and metadata, since the others are removed from the
  // object. The returned pointer refers to this static map and stays valid.
  static const std::map<std::string, std::set<std::string>> known = {
      {"/configmaps", {"data", "binaryData", "immutable"}},
      {"/secrets", {"data", "stringData", "type", "immutable"}},
      {"/namespaces", {"spec", "status"}},
      {"/serviceaccounts", {"secrets", "imagePullSecrets", "automountServiceAccountToken"}},
      {"/services", {"spec", "status"}},
      {"apps/deployments", {"spec", "status"}},
      {"apps/daemonsets", {"spec", "status"}},
      {"apps/statefulsets", {"spec", "status"}},
      {"rbac.authorization.k8s.io/clusterroles", {"rules", "aggregationRule"}},
      {"rbac.authorization.k8s.io/roles", {"rules"}},
      {"rbac.authorization.k8s.io/clusterrolebindings", {"subjects", "roleRef"}},
      {"rbac.authorization.k8s.io/rolebindings", {"subjects", "roleRef"}},
      {"coordination.k8s.io/leases", {"spec"}},
      {"policy/poddisruptionbudgets", {"spec", "status"}},
      {"apiextensions.k8s.io/customresourcedefinitions", {"spec", "status"}},
      {"admissionregistration.k8s.io/mutatingwebhookconfigurations", {"webhooks"}},
      {"admissionregistration.k8s.io/validatingwebhookconfigurations", {"webhooks"}},
  };
  auto it = known.find(type.Key());
  return it == known.end() ? nullptr : &it->second;
}

// Removes fields a typed decode would drop: unknown metadata fields, and unknown top-level fields of
// the kinds listed above.
void PruneBuiltin(const ResourceType& type, json& object, std::vector<std::string>& pruned) {
  // The metadata must already be an object. Keys are collected first and erased afterwards,
  // because erasing inside the loop would invalidate its iterator. Each removed path is added to
  // pruned, from which ValidateWrite makes its "unknown field" messages.
  auto& md = object["metadata"];
  std::vector<std::string> drop;
  for (auto it = md.begin(); it != md.end(); ++it) {
    if (!ObjectMetaFields().count(it.key())) drop.push_back(it.key());
  }
  for (const auto& k : drop) {
    pruned.push_back("metadata." + k);
    md.erase(k);
  }
  // Other top-level fields of custom types are left to the CRD's schema.
  if (type.custom) return;
  const auto* known = KnownTopLevel(type);
  // For a kind without a list nothing can be called unknown, so its fields stay. Fields below the
  // top level, such as those in spec, are not examined for any kind.
  if (known == nullptr) return;
  drop.clear();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k != "apiVersion" && k != "kind" && k != "metadata" && !known->count(k)) drop.push_back(k);
  }
  for (const auto& k : drop) {
    pruned.push_back(k);
    object.erase(k);
  }
}

// Keys repeated within one JSON object of the raw body, as dotted paths.
class DuplicateFinder : public nlohmann::json_sax<json> {
 public:
  // A parsed json object keeps one value per key, so repeats can only be seen in the stream of
  // parse events. The frames mirror the objects and arrays that are open at the moment.
  // {"spec":{"a":1,"a":2}} gives "spec.a", and a key that occurs three times is listed twice.
  std::vector<std::string> duplicates;

  // Scalars matter only as array elements, so these handlers do nothing but let Value advance the
  // index.
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    // ChildPath has to run before the new frame is added, since it reads the parent from the top
    // of the stack.
    frames_.push_back({true, ChildPath(), {}, "", 0});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    f.key = k;
    // insert reports false when the key was already seen in this same object; equal keys in
    // different objects do not clash.
    if (!f.keys.insert(k).second) duplicates.push_back(f.path.empty() ? k : f.path + "." + k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    // With the frame removed, the closed object counts as one element of its parent, which moves
    // the parent's index on.
    return Value();
  }
  bool start_array(std::size_t) override {
    frames_.push_back({false, ChildPath(), {}, "", 0});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return Value();
  }
  // Returning false stops the parse; duplicates found up to that point are kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An object frame uses keys and the latest key, an array frame uses index, the position of the
  // element now being read. The path is that of the container itself and is empty for the root.
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string key;
    std::size_t index;
  };
  std::vector<Frame> frames_;

  // The path of the value about to start. Inside an object it ends in the current key, inside an
  // array in the index, so a third element's repeated name is reported as "items[2].name".
  std::string ChildPath() const {
    if (frames_.empty()) return "";
    const auto& f = frames_.back();
    if (f.object) return f.path.empty() ? f.key : f.path + "." + f.key;
    return f.path + "[" + std::to_string(f.index) + "]";
  }
  // Called after each complete value. Only arrays count; in an object the next key event replaces
  // the key.
  bool Value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
};

// The parser's verdict is ignored, since this only collects duplicates. The last argument lets
// text follow the first JSON value without an error.
std::vector<std::string> DuplicateFields(const std::string& body) {
  DuplicateFinder finder;
  (void)json::sax_parse(body, &finder, json::input_format_t::json, false);
  return finder.duplicates;
}

std::string MetaName(const json& object) {
  auto md = object.find("metadata");
  return md != object.end() && md->is_object() ? StringField(*md, "name") : "";
}

}  // namespace

std::vector<std::string> Dns1123LabelErrors(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLenError(63));
  if (!Dns1123Label(value)) {
    errs.push_back(RegexError("a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
                              "must start and end with an alphanumeric character",
                              "[a-z0-9]([-a-z0-9]*[a-z0-9])?", {"my-name", "123-abc"}));
  }
  return errs;
}

// The limit of 253 applies to the whole name, dots included.
std::vector<std::string> Dns1123SubdomainErrors(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 253) errs.push_back(MaxLenError(253));
  if (!Dns1123Subdomain(value)) {
    errs.push_back(RegexError("a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
                              "'.', and must start and end with an alphanumeric character",
                              "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*", {"example.com"}));
  }
  return errs;
}

// Splits "example.com/MyName" at the slash: the prefix must be a DNS subdomain, the rest a name of
// at most 63 characters. Without a slash the whole value is the name. Messages for both parts are
// gathered in one list.
std::vector<std::string> QualifiedNameErrors(const std::string& value) {
  std::vector<std::string> errs;
  auto slash = value.find('/');
  std::string name = value;
  if (slash != std::string::npos) {
    // With two slashes there is no clear split, so a single general message is returned and the
    // parts are not checked.
    if (value.find('/', slash + 1) != std::string::npos) {
      return {"a qualified name " + RegexError(kQualifiedMsg, kQualifiedFmt, {"MyName", "my.name", "123-abc"}) +
              " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"};
    }
    std::string prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const auto& msg : Dns1123SubdomainErrors(prefix)) errs.push_back("prefix part " + msg);
    }
  }
  // An empty name gets two messages, this one and the syntax error below, because
  // QualifiedNamePart refuses the empty string.
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part " + MaxLenError(63));
  }
  if (!QualifiedNamePart(name)) {
    errs.push_back("name part " + RegexError(kQualifiedMsg, kQualifiedFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> LabelValueErrors(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLenError(63));
  // An empty label value is valid, unlike an empty key, so it must skip the syntax test.
  if (!value.empty() && !QualifiedNamePart(value)) {
    errs.push_back(RegexError("a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
                              "'.', and must start and end with an alphanumeric character",
                              "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?", {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// Needs no resource type, unlike CheckDecoded, so it can be applied to any JSON value.
std::optional<ApiError> CheckNesting(const json& value) {
  if (TooDeep(value)) return BadRequest("json: exceeded max depth of " + std::to_string(kl::kMaxJsonDepth));
  return std::nullopt;
}

// Mimics a typed decode and returns the first mismatch found. Missing fields pass, and a null
// metadata or a null field directly in it counts as missing. The later checks depend on these
// types. A non-object is let through, and ValidateWrite refuses it before it calls this.
std::optional<ApiError> CheckDecoded(const json& object, const ResourceType& type) {
  if (!object.is_object()) return std::nullopt;
  // Must come first, because the UTF-8 check at the end walks the tree recursively.
  if (TooDeep(object)) return BadRequest(TypedPrefix(type) + "json: exceeded max depth");
  for (const char* field : {"kind", "apiVersion"}) {
    auto it = object.find(field);
    if (it != object.end() && !it->is_string() && !it->is_null()) {
      return BadRequest("couldn't get version/kind; json parse error: json: cannot unmarshal " + GoJsonType(*it) +
                        " into Go struct field ." + field + " of type string");
    }
  }
  auto unmarshal = [&](const json& v, const std::string& field, const std::string& go_type) {
    return BadRequest(TypedPrefix(type) + "json: cannot unmarshal " + GoJsonType(v) + " into Go struct field " + field +
                      " of type " + go_type);
  };
  auto md_it = object.find("metadata");
  if (md_it != object.end() && !md_it->is_null()) {
    const json& md = *md_it;
    if (!md.is_object()) return unmarshal(md, type.kind + ".metadata", "v1.ObjectMeta");
    for (const char* field : {"name", "generateName", "namespace", "selfLink", "uid", "resourceVersion",
                              "creationTimestamp", "deletionTimestamp"}) {
      auto it = md.find(field);
      if (it != md.end() && !it->is_string() && !it->is_null()) {
        return unmarshal(*it, std::string("ObjectMeta.metadata.") + field, "string");
      }
    }
    for (const char* field : {"generation", "deletionGracePeriodSeconds"}) {
      auto it = md.find(field);
      // A number written as 3.0 is parsed as floating point and refused, although its value is
      // whole.
      if (it != md.end() && !it->is_number_integer() && !it->is_null()) {
        return unmarshal(*it, std::string("ObjectMeta.metadata.") + field, "int64");
      }
    }
    for (const char* field : {"labels", "annotations"}) {
      auto it = md.find(field);
      if (it == md.end() || it->is_null()) continue;
      if (!it->is_object()) return unmarshal(*it, std::string("ObjectMeta.metadata.") + field, "map[string]string");
      for (const auto& v : *it) {
        // Null is refused here too, since MetadataErrors reads each of these values as a string.
        if (!v.is_string()) return unmarshal(v, std::string("ObjectMeta.metadata.") + field, "string");
      }
    }
    auto finalizers = md.find("finalizers");
    if (finalizers != md.end() && !finalizers->is_null()) {
      if (!finalizers->is_array()) return unmarshal(*finalizers, "ObjectMeta.metadata.finalizers", "[]string");
      for (const auto& v : *finalizers) {
        if (!v.is_string()) return unmarshal(v, "ObjectMeta.metadata.finalizers", "string");
      }
    }
    auto owners = md.find("ownerReferences");
    if (owners != md.end() && !owners->is_null()) {
      if (!owners->is_array()) return unmarshal(*owners, "ObjectMeta.metadata.ownerReferences", "[]v1.OwnerReference");
      for (const auto& o : *owners) {
        if (!o.is_object()) return unmarshal(o, "ObjectMeta.metadata.ownerReferences", "v1.OwnerReference");
        for (const char* field : {"apiVersion", "kind", "name", "uid"}) {
          auto f = o.find(field);
          // Only fields that are present are checked; a reference without a uid passes.
          if (f != o.end() && !f->is_string()) return unmarshal(*f, std::string("OwnerReference.") + field, "string");
        }
      }
    }
  }
  // Also protects the size check in ValidateWrite: dump throws on invalid UTF-8, so such strings
  // must be refused before it.
  if (!AllUtf8(object)) return BadRequest(TypedPrefix(type) + "invalid UTF-8 in a JSON string");
  return std::nullopt;
}

// Returns the object as it should be stored, without the dropped fields, or the error to send. A
// null old means creation. With status_write set, the pruning of built-in fields and the metadata
// and payload checks are skipped. Warnings are added to the call, so they may be there even when a
// later check fails.
Outcome<json> ValidateWrite(Store& store, Call& call, const ResourceType& type, json object, const json* old,
                            bool status_write) {
  if (!object.is_object()) return Err(BadRequest("the body of the request must be a JSON object"));
  if (auto bad = CheckDecoded(object, type)) return Err(*bad);
  // A missing or null metadata becomes an empty object, which PruneBuiltin and DataErrors count
  // on.
  if (!object.contains("metadata") || !object["metadata"].is_object()) object["metadata"] = json::object();
  std::string mode = call.req.Query("fieldValidation").value_or("Warn");
  if (mode != "Strict" && mode != "Warn" && mode != "Ignore") {
    return Err(BadRequest("fieldValidation: Invalid value: " + Quote(mode) +
                          ": must be one of \"Strict\", \"Warn\", \"Ignore\""));
  }
  std::string name = MetaName(object);
  // The name is needed only for error messages; when the body has none, the one from the request's
  // attributes is used.
  if (name.empty()) name = call.attrs.name;

  // Decoding: fields a typed decode (or the CRD's schema) does not know are dropped, and reported.
  std::vector<std::string> unknown;
  std::vector<FieldError> errors;
  if (!status_write) PruneBuiltin(type, object, unknown);
  if (type.custom) {
    // A CRD is stored under resource.group, for example "widgets.example.com".
    auto crd = store.Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", type.resource + "." + type.group);
    json schema = crd ? CrdVersionSchema(*crd, type.version) : json();
    // With no stored CRD or no schema object for the version, nothing is pruned by schema and the
    // write goes on.
    if (schema.is_object()) {
      std::string only = status_write ? "status" : "";
      json saved_status;
      bool keep_status = !status_write && type.status_subresource && object.contains("status");
      // Only types with a status subresource are treated this way; for the others status is an
      // ordinary field and is checked with the rest.
      if (keep_status) {
        // The server puts the stored status back on main-resource writes; it is not this write's to check.
        saved_status = std::move(object["status"]);
        object.erase("status");
      }
      auto result = ApplyCrdSchema(schema, object, only);
      if (keep_status) object["status"] = std::move(saved_status);
      unknown.insert(unknown.end(), result.pruned.begin(), result.pruned.end());
      // This assignment replaces the list, so checks that add to errors have to come after it.
      errors = std::move(result.errors);
    }
  }
  std::string media = call.req.HeaderValue("Content-Type");
  std::vector<std::string> duplicates;
  // Only JSON objects are scanned. A YAML body or a JSON Patch, which is an array, does not begin
  // with a brace and is skipped.
  if (mode != "Ignore" && media.find("json") != std::string::npos && !call.req.body.empty() &&
      call.req.body.front() == '{') {
    duplicates = DuplicateFields(call.req.body);
  }
  if (mode != "Ignore" && (!unknown.empty() || !duplicates.empty())) {
    std::vector<std::string> texts;
    for (const auto& d : duplicates) texts.push_back("duplicate field " + Quote(d));
    for (const auto& u : unknown) texts.push_back("unknown field " + Quote(u));
    // Strict refuses the write and names all the fields in one message, duplicates first; Warn
    // hands the same texts back as warnings and goes on.
    if (mode == "Strict") {
      std::string joined;
      for (const auto& t : texts) joined += (joined.empty() ? "" : ", ") + t;
      return Err(BadRequest("strict decoding error: " + joined));
    }
    call.warnings.insert(call.warnings.end(), texts.begin(), texts.end());
  }

  // Validation.
  if (!status_write) {
    MetadataErrors(type, object["metadata"], old == nullptr, errors);
    if (type.group.empty() && (type.resource == "secrets" || type.resource == "configmaps")) {
      if (auto bad = DataErrors(type, object, errors)) return Err(*bad);
    }
  }
  if (!errors.empty()) return Err(Invalid(type.kind, type.group, name, errors));
  // Measures the pruned object as compact JSON and not the request body, so whitespace and dropped
  // fields do not count.
  if (object.dump().size() > kMaxObjectBytes) {
    return Err(ApiError{413, "RequestEntityTooLarge", "Request entity too large: etcdserver: request is too large",
                        nullptr});
  }
  // The optional hook runs last, so it sees the object in the form that is returned and only after
  // the checks above have passed.
  if (call.check_write) {
    if (auto refused = call.check_write(type, object, old)) return Err(*refused);
  }
  return object;
}

// An empty policy means that none was given and is accepted. The comparison is case-sensitive, so
// "foreground" is refused.
std::optional<ApiError> ValidatePropagationPolicy(const std::string& policy) {
  if (policy.empty() || policy == "Foreground" || policy == "Background" || policy == "Orphan") return std::nullopt;
  return Invalid("DeleteOptions", "meta.k8s.io", "", "propagationPolicy", "FieldValueNotSupported",
                 "Unsupported value: " + Quote(policy) +
                     ": supported values: \"Foreground\", \"Background\", \"Orphan\", \"nil\"");
}

}  // namespace kl::kubesim
