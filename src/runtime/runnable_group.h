// Components run on threads of their own under one stop: the first failure is kept and stops the
// group. The manager runs its cache, webhook server, controllers and leader-only work in groups.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kl::runtime {

// Something the manager runs: Start blocks until the token ends (success) or the component fails.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual Result<void> Start(std::stop_token stop) = 0;
  // Leader-only components wait for leadership when leader election is on.
  [[nodiscard]] virtual bool NeedLeaderElection() const { return true; }
};

// The first failure of any of several groups, and the stop it triggers.
class Outcome {
 public:
  explicit Outcome(std::stop_token outer);
  // Keeps the first failure and requests the stop.
  void Failed(Error error);
  // Blocks until the outer token ends or a component fails.
  void Wait();
  // The first failure, if any (read it after the groups have joined: a component may fail while
  // stopping).
  [[nodiscard]] std::optional<Error> error();
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  void RequestStop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> error_;
};

class RunnableGroup {
 public:
  explicit RunnableGroup(Outcome& outcome) : outcome_(outcome) {}
  ~RunnableGroup() { Join(); }
  RunnableGroup(const RunnableGroup&) = delete;
  RunnableGroup& operator=(const RunnableGroup&) = delete;

  // Starts `runnable` under `stop`; its failure goes to the outcome.
  void Run(std::shared_ptr<Runnable> runnable, std::stop_token stop);
  // Starts a plain function under `stop` (one that cannot fail).
  void Run(std::function<void(std::stop_token)> body, std::stop_token stop);
  // Waits for every thread of the group; request the stop first.
  void Join() { threads_.clear(); }

 private:
  Outcome& outcome_;
  std::vector<std::jthread> threads_;
};

}  // namespace kl::runtime
