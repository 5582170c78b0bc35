/*
 * Collects the watches, filters and options of one controller, then creates and wires it in
 * Complete. The setters may be called in any order, but Complete moves the handlers and options
 * out, so a builder is used up by it.
 */
#include "runtime/builder.h"

#include <cctype>

namespace kl::runtime {

Builder& Builder::For(const GroupVersionKind& gvk, std::vector<Predicate> predicates, ObjectShape shape) {
  primary_ = WatchSpec{gvk, EnqueueRequestForObject(), std::move(predicates), std::move(shape)};
  return *this;
}

Builder& Builder::Watches(const GroupVersionKind& gvk, MapFunc handler, std::vector<Predicate> predicates,
                          ObjectShape shape) {
  watches_.push_back(WatchSpec{gvk, std::move(handler), std::move(predicates), std::move(shape)});
  return *this;
}

Builder& Builder::WithEventFilter(Predicate predicate) {
  global_.push_back(std::move(predicate));
  return *this;
}

Builder& Builder::Named(std::string name) {
  name_ = std::move(name);
  return *this;
}

Builder& Builder::WithOptions(ControllerOptions options) {
  options_ = std::move(options);
  return *this;
}

Result<Controller*> Builder::Complete(std::shared_ptr<Reconciler> reconciler) {
  if (!primary_) return Fail("must provide an object for reconciliation");
  if (!reconciler) return Fail("must provide a non-nil Reconciler");
  // Shapes are checked before NewController, so a bad one fails without leaving a half-wired
  // controller behind.
  KL_TRY(primary_->shape.Validate());
  for (const auto& w : watches_) KL_TRY(w.shape.Validate());
  std::string name = name_;
  // The default name is the kind in lower case: ConfigMap gives configmap.
  if (name.empty()) {
    name = primary_->gvk.kind;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Controller& c = mgr_.NewController(name, std::move(reconciler), std::move(options_));
  auto add = [&](WatchSpec& w) {
    // The watch's own predicates come first, and the global ones are copied because every watch
    // needs them.
    auto preds = w.predicates;
    preds.insert(preds.end(), global_.begin(), global_.end());
    c.Watch(&mgr_.GetCache().GetInformer(w.gvk, w.shape), std::move(w.handler), std::move(preds));
  };
  add(*primary_);
  for (auto& w : watches_) add(w);
  return &c;
}

}  // namespace kl::runtime
