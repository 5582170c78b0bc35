/*
 * Reads string fields from an object's metadata and joins namespace and name into a key. Anything
 * absent or of the wrong type reads as an empty string, so callers need not check the object's
 * form first.
 */
#include "runtime/object.h"

#include <nlohmann/json.hpp>

namespace kl::runtime {

namespace {
std::string MetaString(const nlohmann::json& obj, const char* field) {
  if (!obj.is_object()) return "";
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto f = m->find(field);
  // get would throw on a value that is not a string.
  if (f == m->end() || !f->is_string()) return "";
  return f->get<std::string>();
}
}  // namespace

std::string NameOf(const nlohmann::json& obj) { return MetaString(obj, "name"); }
std::string NamespaceOf(const nlohmann::json& obj) { return MetaString(obj, "namespace"); }
std::string ResourceVersionOf(const nlohmann::json& obj) { return MetaString(obj, "resourceVersion"); }

std::string ObjectKey(const std::string& namespace_name, const std::string& name) {
  return namespace_name.empty() ? name : namespace_name + "/" + name;
}

std::string ObjectKey(const nlohmann::json& obj) { return ObjectKey(NamespaceOf(obj), NameOf(obj)); }

}  // namespace kl::runtime
