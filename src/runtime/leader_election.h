// Leader election on a coordination.k8s.io/v1 Lease. A candidate takes the Lease when it is absent,
// free or expired (judged by when this process last saw it change plus leaseDurationSeconds, so clock
// skew between machines does not matter), renews it every retry period, and loses leadership when it
// cannot renew within the renew deadline. With release_on_cancel a clean stop hands the Lease back
// (holderIdentity cleared, leaseDurationSeconds 1) so a successor takes over at once.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>

#include "base/logger.h"
#include "runtime/api_client.h"
#include "base/clock.h"

namespace kl::runtime {

namespace metrics {
class Gauge;
}

struct LeaderElectionConfig {
  std::string lock_name;
  std::string lock_namespace;
  std::string identity;  // empty: DefaultLeaderIdentity()
  Duration lease_duration = std::chrono::seconds(15);
  Duration renew_deadline = std::chrono::seconds(10);
  Duration retry_period = std::chrono::seconds(2);
  bool release_on_cancel = false;  // read by the caller, which calls Release after its leader work stopped
  log::Logger logger;
  metrics::Gauge* master_status = nullptr;  // leader_election_master_status{name}
  // Lease times, expiry and the waits between attempts read this clock; the acquire jitter draws
  // from `random` (a source of the elector's own when empty).
  std::shared_ptr<Clock> clock = DefaultClock();
  RandomSource random;
};

// host name + "_" + a random UUID.
std::string DefaultLeaderIdentity();
// RFC 3339 with six fractional digits, as Lease times are written.
std::string MicroTime(std::chrono::system_clock::time_point t);

class LeaderElector {
 public:
  // Checks the configuration: lock name and namespace set; lease > renew deadline > 1.2 x retry period > 0.
  static Result<std::unique_ptr<LeaderElector>> New(std::shared_ptr<ApiClient> client, LeaderElectionConfig config);

  // Tries until the Lease is ours (true) or `stop` (false).
  bool Acquire(std::stop_token stop);
  // Keeps renewing until `stop` (success) or until renewing fails for longer than the renew deadline
  // (error "leader election lost").
  Result<void> Renew(std::stop_token stop);
  // Hands the Lease back if we hold it: holderIdentity cleared, leaseDurationSeconds 1. Call once the
  // leader's work has stopped.
  void Release();
  [[nodiscard]] bool IsLeader() const { return leader_.load(); }
  [[nodiscard]] const std::string& identity() const { return cfg_.identity; }

 private:
  LeaderElector(std::shared_ptr<ApiClient> client, LeaderElectionConfig config);
  // One attempt; true when we hold the Lease afterwards.
  bool TryAcquireOrRenew();
  void SetLeader(bool leader);
  bool SleepJittered(std::stop_token stop, Duration d, double jitter);

  std::shared_ptr<ApiClient> client_;
  LeaderElectionConfig cfg_;
  std::atomic<bool> leader_{false};
  std::mutex mu_;
  nlohmann::json observed_spec_;  // the Lease spec as last seen
  Clock::TimePoint observed_time_{};
  RandomSource random_;
};

}  // namespace kl::runtime
