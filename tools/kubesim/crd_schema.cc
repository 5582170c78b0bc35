/*
 * Validates a JSON value against a schema by recursive descent and edits it in place as it goes.
 * Apply checks the type, then hands the value to the checks for its kind; Object and Array call
 * Apply again for their children with a longer path. Errors and pruned paths gather in one Walker,
 * so a single run reports every problem it meets rather than stopping at the first.
 * CrdVersionSchema picks the schema out of a CRD, and ApplyCrdSchema runs the walk on a whole
 * object or on one top-level field.
 */
#include "kubesim/crd_schema.h"

#include <cmath>
#include <regex>

#include "base/gofmt.h"

namespace kl::kubesim {
namespace {

std::string TypeName(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool TypeMatches(const std::string& type, const json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    // A float without a fraction counts as an integer: 3.0 passes and 3.5 fails.
    return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
  }
  // A type name not listed above puts no limit on the value.
  return true;
}

bool Flag(const json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

std::string Child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The printed form of a value in "Invalid value: …".
std::string Shown(const json& v) {
  if (v.is_string()) return kl::gofmt::Quote(v.get<std::string>());
  return v.dump();
}

class Walker {
 public:
  SchemaResult out;

  void Apply(const json& schema, json& value, const std::string& path) {
    if (!schema.is_object()) return;
    if (Flag(schema, "x-kubernetes-int-or-string")) {
      if (!value.is_number_integer() && !value.is_string()) TypeError(path, "integer,string", value);
      // Ends here for good and bad values alike, so enum, pattern and bounds beside this flag are
      // not looked at.
      return;
    }
    auto type_it = schema.find("type");
    std::string type = type_it != schema.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    // A mismatch ends the walk of this branch: the later checks would only add errors that follow
    // from the wrong type.
    if (!type.empty() && !TypeMatches(type, value)) return TypeError(path, type, value);
    Enum(schema, value, path);
    if (value.is_string()) Strings(schema, value.get_ref<const std::string&>(), path);
    if (value.is_number()) Numbers(schema, value.get<double>(), path);
    if (value.is_array()) Array(schema, value, path);
    if (value.is_object()) Object(schema, value, path, false);
  }

  // The root object: apiVersion, kind and metadata are the server's business.
  void Object(const json& schema, json& value, const std::string& path, bool root) {
    auto props_it = schema.find("properties");
    // sub points into this copy during the loop below, so it has to outlive the calls to Apply.
    const json props = props_it != schema.end() && props_it->is_object() ? *props_it : json::object();
    auto additional_it = schema.find("additionalProperties");
    bool preserve = Flag(schema, "x-kubernetes-preserve-unknown-fields");
    bool embedded = root || Flag(schema, "x-kubernetes-embedded-resource");
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
      for (const auto& r : *required) {
        if (r.is_string() && !value.contains(r.get<std::string>())) {
          out.errors.push_back({Child(path, r.get<std::string>()), "FieldValueRequired", "Required value"});
        }
      }
    }
    // The keys are copied first because the loop erases members, which would invalidate an
    // iterator into value.
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    for (const auto& key : keys) {
      if (embedded && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
      std::string child = Child(path, key);
      const json* sub = nullptr;
      // A declared property wins over additionalProperties. With a schema there, undeclared keys
      // are checked against it; with true, or with the preserve flag, they stay unchecked;
      // otherwise they are removed and their path is reported.
      if (props.contains(key)) {
        sub = &props[key];
      } else if (additional_it != schema.end() && additional_it->is_object()) {
        sub = &*additional_it;
      } else if ((additional_it != schema.end() && additional_it->is_boolean() && additional_it->get<bool>()) ||
                 preserve) {
        continue;
      } else {
        out.pruned.push_back(child);
        value.erase(key);
        continue;
      }
      if (value[key].is_null()) {
        // A null is dropped without an entry in pruned, since the field itself is known. With
        // nullable it stays, and is not passed to Apply, where it would fail the type check.
        if (!sub->is_object() || !Flag(*sub, "nullable")) value.erase(key);
        continue;
      }
      Apply(*sub, value[key], child);
    }
  }

 private:
  void TypeError(const std::string& path, const std::string& type, const json& value) {
    std::string got = TypeName(value);
    out.errors.push_back({path, "FieldValueTypeInvalid",
                          "Invalid value: \"" + got + "\": " + path + " in body must be of type " + type + ": \"" + got +
                              "\""});
  }

  void Enum(const json& schema, const json& value, const std::string& path) {
    auto it = schema.find("enum");
    if (it == schema.end() || !it->is_array()) return;
    for (const auto& allowed : *it) {
      // JSON equality compares numbers by value, so 1.0 satisfies an enum that lists 1.
      if (allowed == value) return;
    }
    std::string list;
    for (const auto& allowed : *it) list += (list.empty() ? "" : ", ") + Shown(allowed);
    out.errors.push_back({path, "FieldValueNotSupported", "Unsupported value: " + Shown(value) + ": supported values: " + list});
  }

  void Strings(const json& schema, const std::string& s, const std::string& path) {
    std::size_t chars = 0;
    // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For
    // "é", bytes C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not, giving 1.
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    auto max = schema.find("maxLength");
    if (max != schema.end() && max->is_number_integer() && chars > max->get<std::size_t>()) {
      out.errors.push_back({path, "FieldValueTooLong",
                            "Too long: may not be more than " + std::to_string(max->get<std::size_t>()) + " bytes"});
    }
    auto min = schema.find("minLength");
    if (min != schema.end() && min->is_number_integer() && chars < min->get<std::size_t>()) {
      out.errors.push_back({path, "FieldValueInvalid",
                            "Invalid value: " + kl::gofmt::Quote(s) + ": " + path + " in body should be at least " +
                                std::to_string(min->get<std::size_t>()) + " chars long"});
    }
    auto pattern = schema.find("pattern");
    // std::regex recurses per character: long values are left unchecked rather than risk the stack.
    if (pattern != schema.end() && pattern->is_string() && pattern->get_ref<const std::string&>().size() < 1024 &&
        s.size() <= 4096) {
      try {
        // The search accepts a match anywhere in the string, so "b" fits "abc"; only ^ and $ in
        // the pattern tie it to the whole value. A pattern that std::regex cannot compile is
        // passed over without an error.
        if (!std::regex_search(s, std::regex(pattern->get<std::string>(), std::regex::ECMAScript))) {
          out.errors.push_back({path, "FieldValueInvalid",
                                "Invalid value: " + kl::gofmt::Quote(s) + ": " + path + " in body should match '" +
                                    pattern->get<std::string>() + "'"});
        }
      } catch (const std::regex_error&) {
      }
    }
  }

  void Numbers(const json& schema, double v, const std::string& path) {
    auto bound = [&](const char* key, bool lower) {
      auto it = schema.find(key);
      if (it == schema.end() || !it->is_number()) return;
      double b = it->get<double>();
      // Bounds are inclusive: with minimum 1, the value 1 returns here and 0 goes on to the error.
      if (lower ? v >= b : v <= b) return;
      std::string shown = it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : it->dump();
      // Whole numbers are printed without a fraction, so 5.0 appears as 5.
      out.errors.push_back({path, "FieldValueInvalid",
                            "Invalid value: " + Shown(v == std::floor(v) ? json(static_cast<std::int64_t>(v)) : json(v)) +
                                ": " + path + " in body should be " + (lower ? "greater" : "less") +
                                " than or equal to " + shown});
    };
    bound("minimum", true);
    bound("maximum", false);
  }

  void Array(const json& schema, json& value, const std::string& path) {
    auto items = schema.find("items");
    if (items != schema.end() && items->is_object()) {
      // Elements are named by index, for example spec.ports[1], and are checked even when the
      // array is over maxItems, so both kinds of error can appear together.
      for (std::size_t i = 0; i < value.size(); ++i) Apply(*items, value[i], path + "[" + std::to_string(i) + "]");
    }
    auto max = schema.find("maxItems");
    if (max != schema.end() && max->is_number_integer() && value.size() > max->get<std::size_t>()) {
      out.errors.push_back({path, "FieldValueTooMany",
                            "Too many: " + std::to_string(value.size()) + ": must have at most " +
                                std::to_string(max->get<std::size_t>()) + " items"});
    }
  }
};

}  // namespace

// Null covers an unknown version as well as one without a schema. ApplyCrdSchema returns an empty
// result for it and leaves the object unchanged.
json CrdVersionSchema(const json& crd, const std::string& version) {
  auto spec = crd.find("spec");
  if (spec == crd.end() || !spec->is_object()) return nullptr;
  auto versions = spec->find("versions");
  if (versions == spec->end() || !versions->is_array()) return nullptr;
  for (const auto& v : *versions) {
    if (!v.is_object() || v.value("name", json()) != version) continue;
    auto schema = v.find("schema");
    if (schema == v.end() || !schema->is_object()) return nullptr;
    auto open_api = schema->find("openAPIV3Schema");
    return open_api != schema->end() && open_api->is_object() ? *open_api : json();
  }
  return nullptr;
}

SchemaResult ApplyCrdSchema(const json& schema, json& object, const std::string& only) {
  Walker w;
  if (!schema.is_object() || !object.is_object()) return w.out;
  if (only.empty()) {
    // As root, the walk skips apiVersion, kind and metadata, which would otherwise be pruned when
    // the schema does not declare them.
    w.Object(schema, object, "", true);
    return w.out;
  }
  if (!object.contains(only)) return w.out;
  // The field is moved into an object of its own, so the walk sees no siblings and can neither
  // check nor prune them.
  json wrapper = json::object();
  wrapper[only] = std::move(object[only]);
  json sub = schema;
  // The wrapper holds one field, so a top-level required list naming spec would report it missing
  // while only status is checked. Required lists deeper down still apply.
  sub.erase("required");
  w.Object(sub, wrapper, "", true);
  // The walk may have removed the field, as undeclared or as a null, and then it has to go from
  // the object too; the move above left an empty value in its place.
  if (wrapper.contains(only)) {
    object[only] = std::move(wrapper[only]);
  } else {
    object.erase(only);
  }
  return w.out;
}

}  // namespace kl::kubesim
