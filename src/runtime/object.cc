#include "runtime/object.h"

#include <nlohmann/json.hpp>

namespace kl::runtime {

namespace {
std::string MetaString(const nlohmann::json& obj, const char* field) {
  if (!obj.is_object()) return "";
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto f = m->find(field);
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

nlohmann::json StripToMetadata(nlohmann::json&& obj, const kube::GroupVersionKind& gvk) {
  nlohmann::json out = nlohmann::json::object();
  std::string api_version = obj.is_object() ? obj.value("apiVersion", "") : "";
  std::string kind = obj.is_object() ? obj.value("kind", "") : "";
  if (api_version.empty() || api_version == "meta.k8s.io/v1" || kind == "PartialObjectMetadata") {
    api_version = gvk.ApiVersion();
    kind = gvk.kind;
  }
  out["apiVersion"] = std::move(api_version);
  out["kind"] = std::move(kind);
  if (obj.is_object()) {
    auto m = obj.find("metadata");
    if (m != obj.end()) {
      nlohmann::json meta = std::move(*m);
      if (meta.is_object()) meta.erase("managedFields");
      out["metadata"] = std::move(meta);
    }
  }
  return out;
}

}  // namespace kl::runtime
