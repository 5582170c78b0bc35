/*
 * Keeps objects in a sorted map behind a reader-writer lock, in the form the store's shape asks
 * for. Upsert turns an object into an entry through Pack, and reads turn entries back through
 * Unpack, which needs the key as well because the smallest shape keeps name and namespace nowhere
 * else. Writers move the generation on while they hold the lock.
 */
#include "runtime/store.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace kl::runtime {

Store::Store(ObjectShape::Kind shape, kube::GroupVersionKind gvk) : shape_(shape), gvk_(std::move(gvk)) {}

Store::Entry Store::Pack(const ObjectPtr& obj) const {
  if (shape_ == ObjectShape::Kind::kWhole) return {obj, {}};
  if (shape_ == ObjectShape::Kind::kKeys) return {nullptr, ResourceVersionOf(*obj)};
  // apiVersion and kind are the store's own; the rest is packed.
  Json body = Json::object();
  if (obj->is_object()) {
    for (const auto& [k, v] : obj->items()) {
      if (k != "apiVersion" && k != "kind") body[k] = v;
    }
  }
  std::string packed;
  Json::to_msgpack(body, packed);
  packed.shrink_to_fit();
  return {nullptr, std::move(packed)};
}

// For Keys the object is rebuilt from the key: "default/web" gives namespace "default" and name
// "web", while a key without a slash, such as "node-1", gives a name and no namespace.
ObjectPtr Store::Unpack(const std::string& key, const Entry& entry) const {
  if (shape_ == ObjectShape::Kind::kWhole) return entry.object;
  Json out = Json::object();
  out["apiVersion"] = gvk_.ApiVersion();
  out["kind"] = gvk_.kind;
  if (shape_ == ObjectShape::Kind::kKeys) {
    Json md = Json::object();
    auto slash = key.find('/');
    if (slash == std::string::npos) {
      md["name"] = key;
    } else {
      md["namespace"] = key.substr(0, slash);
      md["name"] = key.substr(slash + 1);
    }
    if (!entry.packed.empty()) md["resourceVersion"] = entry.packed;
    out["metadata"] = std::move(md);
  } else {
    Json body = Json::from_msgpack(entry.packed);
    for (auto& [k, v] : body.items()) out[k] = std::move(v);
  }
  return std::make_shared<const Json>(std::move(out));
}

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : Unpack(it->first, it->second);
}

std::vector<ObjectPtr> Store::List(const std::string& namespace_name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<ObjectPtr> out;
  if (namespace_name.empty()) {
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(Unpack(k, v));
    return out;
  }
  // Keys of one namespace share the prefix "<namespace>/", so they are one sorted range.
  const std::string prefix = namespace_name + "/";
  // The slash in the prefix keeps similar names apart: "kube/" does not match "kube-system/dns",
  // so the walk for "kube" ends before it.
  for (auto it = items_.lower_bound(prefix); it != items_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    out.push_back(Unpack(it->first, it->second));
  }
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

size_t Store::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return items_.size();
}

ObjectPtr Store::Upsert(const std::string& key, const ObjectPtr& obj) {
  // Packed before the lock is taken, so readers do not wait for the serialisation.
  Entry entry = Pack(obj);
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = items_.find(key);
  // A reader that caches a result should read Generation before the objects: a change in between
  // then leaves it with the older number, and it derives the result again.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (it == items_.end()) {
    items_.emplace(key, std::move(entry));
    return nullptr;
  }
  ObjectPtr old = Unpack(it->first, it->second);
  it->second = std::move(entry);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // Reached only when the key exists, so removing an absent key leaves cached results valid.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  ObjectPtr old = Unpack(it->first, it->second);
  items_.erase(it);
  return old;
}

}  // namespace kl::runtime
