// The informer's thread-safe store: objects by key ("namespace/name"), indexed by namespace.
// Objects are shared read-only; readers must not change them.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/object.h"

namespace kl::runtime {

class Store {
 public:
  [[nodiscard]] ObjectPtr Get(const std::string& key) const;
  // Every object, or those of one namespace; sorted by key.
  [[nodiscard]] std::vector<ObjectPtr> List(const std::string& namespace_name = "") const;
  [[nodiscard]] std::vector<std::string> Keys() const;
  [[nodiscard]] size_t Size() const;

  // Inserts or replaces; returns the previous object (null if none).
  ObjectPtr Upsert(const std::string& key, ObjectPtr obj);
  // Removes; returns the removed object (null if none).
  ObjectPtr Remove(const std::string& key);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ObjectPtr> items_;
  std::map<std::string, std::set<std::string>> by_namespace_;
};

}  // namespace kl::runtime
