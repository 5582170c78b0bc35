// Builds a controller for a primary kind, with further watches, and registers it with a manager:
//   Builder(mgr).For(gvk).Watches(other, EnqueueRequestForObject(), filter, ObjectShape::Keys())
//       .Complete(reconciler)
// Each watch names the shape its informer keeps (whole objects by default); handlers and predicates
// get objects in that shape. Only whole-object watches let the manager's client read the kind from
// the cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/controller.h"
#include "runtime/manager.h"

namespace kl::runtime {

class Builder {
 public:
  explicit Builder(Manager& manager) : mgr_(manager) {}
  Builder& For(const GroupVersionKind& gvk, std::vector<Predicate> predicates = {}, ObjectShape shape = {});
  Builder& Watches(const GroupVersionKind& gvk, MapFunc handler, std::vector<Predicate> predicates = {},
                   ObjectShape shape = {});
  // Filters applied to every watch of the controller.
  Builder& WithEventFilter(Predicate predicate);
  Builder& Named(std::string name);
  Builder& WithOptions(ControllerOptions options);
  Result<Controller*> Complete(std::shared_ptr<Reconciler> reconciler);

 private:
  struct WatchSpec {
    GroupVersionKind gvk;
    MapFunc handler;
    std::vector<Predicate> predicates;
    ObjectShape shape;
  };
  Manager& mgr_;
  std::optional<WatchSpec> primary_;
  std::vector<WatchSpec> watches_;
  std::vector<Predicate> global_;
  std::string name_;
  ControllerOptions options_;
};

}  // namespace kl::runtime
