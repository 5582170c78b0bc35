/*
 * Runs each component on a thread of its own and reports a failed Start to a shared Outcome, which
 * keeps the first error and requests the stop that wakes Wait.
 */
#include "runtime/runnable_group.h"

#include <utility>

namespace kl::runtime {

// The callback runs inside this constructor if outer has already stopped, so stop_ must stay
// declared before forward_.
Outcome::Outcome(std::stop_token outer)
    : forward_(std::move(outer), std::function<void()>([this] { stop_.request_stop(); })) {}

void Outcome::Failed(Error error) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!error_) error_ = std::move(error);
  }
  stop_.request_stop();
  cv_.notify_all();
}

void Outcome::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, stop_.get_token(), [this] { return error_.has_value(); });
}

std::optional<Error> Outcome::error() {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}

void RunnableGroup::Run(std::shared_ptr<Runnable> runnable, std::stop_token stop) {
  threads_.emplace_back([this, runnable = std::move(runnable), stop] {
    if (auto r = runnable->Start(stop); !r) outcome_.Failed(r.error());
  });
}

void RunnableGroup::Run(std::function<void(std::stop_token)> body, std::stop_token stop) {
  threads_.emplace_back([body = std::move(body), stop] { body(stop); });
}

}  // namespace kl::runtime
