// The informer's thread-safe store: objects by key ("namespace/name"), sorted, so that one
// namespace's objects are one range of keys.
//
// Whole objects are shared as they are; readers must not change them. Reduced shapes are held packed
// (MessagePack of the reduced object; for Keys the resourceVersion alone, name and namespace being
// the key) and unpacked into a fresh object on every read: a few hundred bytes per object instead of
// a tree of maps and strings.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kube/scheme.h"
#include "runtime/object.h"
#include "runtime/object_shape.h"

namespace kl::runtime {

class Store {
 public:
  // `gvk` gives unpacked objects their apiVersion and kind.
  explicit Store(ObjectShape::Kind shape = ObjectShape::Kind::kWhole, kube::GroupVersionKind gvk = {});

  [[nodiscard]] ObjectPtr Get(const std::string& key) const;
  // Every object, or those of one namespace; sorted by key.
  [[nodiscard]] std::vector<ObjectPtr> List(const std::string& namespace_name = "") const;
  [[nodiscard]] std::vector<std::string> Keys() const;
  [[nodiscard]] size_t Size() const;
  // Counts the changes: moves on with every Upsert and Remove, so that a reader may keep what it
  // derived from the objects until it does.
  [[nodiscard]] std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Inserts or replaces an object already reduced to the store's shape; returns the previous object
  // (null if none).
  ObjectPtr Upsert(const std::string& key, const ObjectPtr& obj);
  // Removes; returns the removed object (null if none).
  ObjectPtr Remove(const std::string& key);

 private:
  struct Entry {
    ObjectPtr object;    // Whole
    std::string packed;  // other shapes
  };
  [[nodiscard]] Entry Pack(const ObjectPtr& obj) const;
  [[nodiscard]] ObjectPtr Unpack(const std::string& key, const Entry& entry) const;

  ObjectShape::Kind shape_;
  kube::GroupVersionKind gvk_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> items_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kl::runtime
