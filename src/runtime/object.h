// Small helpers over generic objects (nlohmann::json trees with apiVersion, kind and metadata).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace kl::runtime {

using ObjectPtr = std::shared_ptr<const nlohmann::json>;

std::string NameOf(const nlohmann::json& obj);
std::string NamespaceOf(const nlohmann::json& obj);
std::string ResourceVersionOf(const nlohmann::json& obj);
// "namespace/name", or "name" for a cluster-scoped object.
std::string ObjectKey(const nlohmann::json& obj);
std::string ObjectKey(const std::string& namespace_name, const std::string& name);

}  // namespace kl::runtime
