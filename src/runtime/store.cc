#include "runtime/store.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace kl::runtime {

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List(const std::string& namespace_name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<ObjectPtr> out;
  if (namespace_name.empty()) {
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  auto ns = by_namespace_.find(namespace_name);
  if (ns == by_namespace_.end()) return out;
  for (const auto& key : ns->second) out.push_back(items_.at(key));
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

size_t Store::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return items_.size();
}

ObjectPtr Store::Upsert(const std::string& key, ObjectPtr obj) {
  std::string ns = NamespaceOf(*obj);
  std::unique_lock<std::shared_mutex> l(mu_);
  auto& slot = items_[key];
  ObjectPtr old = std::move(slot);
  slot = std::move(obj);
  if (!ns.empty()) by_namespace_[ns].insert(key);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second);
  items_.erase(it);
  std::string ns = NamespaceOf(*old);
  if (auto n = by_namespace_.find(ns); n != by_namespace_.end()) {
    n->second.erase(key);
    if (n->second.empty()) by_namespace_.erase(n);
  }
  return old;
}

}  // namespace kl::runtime
