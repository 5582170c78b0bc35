/*
 * Competes for a Kubernetes Lease and keeps it renewed, so that replicas can agree on one leader.
 * New checks the configuration; the caller then runs Acquire, Renew and, if wanted, Release, in
 * that order. Acquire and Renew are loops around TryAcquireOrRenew, which reads the Lease, decides
 * whether it may be taken and writes it back. The last spec seen and the local time of that
 * sighting persist between attempts and decide when another holder's lease has run out.
 */
#include "runtime/leader_election.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "base/gofmt.h"
#include "runtime/metrics.h"
#include "runtime/object.h"

namespace kl::runtime {

namespace {

// TryAcquireOrRenew spells the same group, version and kind by hand in the body of a new Lease, so
// the two must change together.
const GroupVersionKind kLeaseGvk{"coordination.k8s.io", "v1", "Lease"};

std::string RandomUuid() {
  std::random_device rd;
  std::mt19937_64 g((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::uint64_t a = g();
  std::uint64_t b = g();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  char buf[40];
  // a supplies the first 8, 4 and 4 hex digits, b the last 4 and 12. With four dashes that is 36
  // characters, which fits buf with its terminator.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffff), static_cast<unsigned long long>(a & 0xffff),
                static_cast<unsigned long long>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

std::string DefaultLeaderIdentity() {
  char host[256] = {};
  // The array starts zeroed and its last byte is kept out of the call, so a truncated name is
  // still terminated. The UUID keeps two processes on one host apart.
  gethostname(host, sizeof host - 1);
  return std::string(host) + "_" + RandomUuid();
}

std::string MicroTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::string base = gofmt::Rfc3339(std::chrono::system_clock::to_time_t(secs));  // ...Z
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  // Drops the trailing Z to fit the fraction in: 12:00:05Z with 7 microseconds becomes
  // 12:00:05.000007Z. The zero padding matters, since ".7" would read as 700 milliseconds.
  return base.substr(0, base.size() - 1) + frac + "Z";
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(std::shared_ptr<ApiClient> client,
                                                          LeaderElectionConfig config) {
  if (config.lock_name.empty()) return Fail("LeaderElectionID must be configured");
  if (config.lock_namespace.empty()) {
    return Fail("unable to find leader election namespace: not running in-cluster, please specify "
                "LeaderElectionNamespace");
  }
  if (config.lease_duration <= config.renew_deadline) return Fail("leaseDuration must be greater than renewDeadline");
  // 1.2 is the jitter factor Acquire uses. With the defaults, 1.2 x 2 s = 2.4 s, well under the 10
  // s deadline. A zero retry period can pass this test, which is why it has its own check below.
  if (config.renew_deadline.count() <= static_cast<Duration::rep>(1.2 * static_cast<double>(config.retry_period.count()))) {
    return Fail("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (config.retry_period <= Duration::zero()) return Fail("retryPeriod must be greater than zero");
  if (config.identity.empty()) config.identity = DefaultLeaderIdentity();
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(client), std::move(config)));
}

LeaderElector::LeaderElector(std::shared_ptr<ApiClient> client, LeaderElectionConfig config)
    : client_(std::move(client)), cfg_(std::move(config)), random_(cfg_.random ? cfg_.random : NewRandomSource()) {
  SetLeader(false);
}

void LeaderElector::SetLeader(bool leader) {
  leader_ = leader;
  if (cfg_.master_status != nullptr) cfg_.master_status->Set(leader ? 1 : 0);
}

bool LeaderElector::SleepJittered(std::stop_token stop, Duration d, double jitter) {
  auto total = d + Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * jitter * random_()));
  return SleepFor(*cfg_.clock, stop, total);
}

bool LeaderElector::TryAcquireOrRenew() {
  std::lock_guard<std::mutex> l(mu_);
  // Wall time goes only into the fields written to the Lease. Expiry is measured with Now()
  // further down.
  const std::string now = MicroTime(cfg_.clock->WallNow());
  // Whole seconds, rounded up so a sub-second test lease does not read as already expired.
  const auto lease_secs = std::chrono::ceil<std::chrono::seconds>(cfg_.lease_duration).count();
  nlohmann::json spec = {{"holderIdentity", cfg_.identity},
                         {"leaseDurationSeconds", lease_secs},
                         {"acquireTime", now},
                         {"renewTime", now},
                         {"leaseTransitions", 0}};
  auto current = client_->Get(kLeaseGvk, cfg_.lock_namespace, cfg_.lock_name);
  if (!current) {
    // Only a Lease known to be absent may be created. Another error says nothing about who holds
    // it, so the attempt ends and the caller's loop tries again.
    if (!IsNotFound(current.error())) {
      cfg_.logger.Error(current.error(), "error retrieving resource lock",
                        {{"lock", cfg_.lock_namespace + "/" + cfg_.lock_name}});
      return false;
    }
    nlohmann::json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                            {"kind", "Lease"},
                            {"metadata", {{"name", cfg_.lock_name}, {"namespace", cfg_.lock_namespace}}},
                            {"spec", spec}};
    // If two candidates both found no Lease, the API server accepts one create and refuses the
    // other, whose attempt then fails here.
    auto created = client_->Create(kLeaseGvk, lease);
    if (!created) {
      cfg_.logger.Error(created.error(), "error initially creating leader election record");
      return false;
    }
    observed_spec_ = spec;
    observed_time_ = cfg_.clock->Now();
    return true;
  }
  // A record is timed from when it was read, not from when the read began: a read that waited out a
  // Retry-After may return a renewal made during the wait, and that lease runs from then.
  const auto mono = cfg_.clock->Now();
  nlohmann::json old = current->value("spec", nlohmann::json::object());
  // A holder that renews changes renewTime, which restarts the timer. On the first read nothing
  // has been observed yet, so even a long-dead holder gets one full lease duration from now.
  if (old != observed_spec_) {
    observed_spec_ = old;
    observed_time_ = mono;
  }
  std::string holder = old.value("holderIdentity", "");
  auto held_for = std::chrono::seconds(old.value("leaseDurationSeconds", 0));
  // With a spec last seen to change at 100 s and a duration of 15, the Lease is refused before 115
  // s and open from then on. An empty holder, or our own identity, goes ahead without waiting; a
  // missing duration counts as 0.
  if (!holder.empty() && holder != cfg_.identity && observed_time_ + held_for > mono) {
    return false;  // someone else holds a valid lease
  }
  // A renewal keeps acquireTime and the transition count. A takeover, also of a released Lease,
  // starts a new acquireTime and adds one, so 3 becomes 4.
  if (holder == cfg_.identity) {
    spec["acquireTime"] = old.value("acquireTime", now);
    spec["leaseTransitions"] = old.value("leaseTransitions", 0);
  } else {
    spec["leaseTransitions"] = old.value("leaseTransitions", 0) + 1;
  }
  // Starting from the object just read keeps its resourceVersion. The API server refuses the
  // update if the Lease changed in between, so of two candidates that saw the same expired Lease
  // only one succeeds.
  nlohmann::json updated = *current;
  updated["spec"] = spec;
  auto r = client_->Update(kLeaseGvk, updated);
  if (!r) {
    cfg_.logger.V(1).Info("failed to update lock", {{"error", r.error().Message()}});
    return false;
  }
  observed_spec_ = spec;
  observed_time_ = cfg_.clock->Now();
  return true;
}

bool LeaderElector::Acquire(std::stop_token stop) {
  cfg_.logger.Info("attempting to acquire leader lease", {{"lock", cfg_.lock_namespace + "/" + cfg_.lock_name}});
  while (!stop.stop_requested()) {
    if (TryAcquireOrRenew()) {
      SetLeader(true);
      cfg_.logger.Info("successfully acquired lease", {{"lock", cfg_.lock_namespace + "/" + cfg_.lock_name},
                                                       {"identity", cfg_.identity}});
      return true;
    }
    // The jitter spreads out candidates that would otherwise retry in step.
    if (!SleepJittered(stop, cfg_.retry_period, 1.2)) break;
  }
  return false;
}

Result<void> LeaderElector::Renew(std::stop_token stop) {
  auto last_renew = cfg_.clock->Now();
  while (!stop.stop_requested()) {
    if (!SleepJittered(stop, cfg_.retry_period, 0.0)) break;
    if (TryAcquireOrRenew()) {
      last_renew = cfg_.clock->Now();
      continue;
    }
    // Checked only after a failed attempt, with strict comparison. With the defaults, instant
    // attempts and exact waits, failures 2 to 10 s after the last renewal are tolerated and the
    // one at 12 s gives up, before the 15 s lease ends.
    if (cfg_.clock->Now() - last_renew > cfg_.renew_deadline) {
      SetLeader(false);
      cfg_.logger.Info("failed to renew lease", {{"lock", cfg_.lock_namespace + "/" + cfg_.lock_name}});
      return Fail("leader election lost");
    }
  }
  SetLeader(false);
  return {};
}

void LeaderElector::Release() {
  std::lock_guard<std::mutex> l(mu_);
  auto current = client_->Get(kLeaseGvk, cfg_.lock_namespace, cfg_.lock_name);
  if (!current) return;
  nlohmann::json spec = current->value("spec", nlohmann::json::object());
  // Someone else may have taken the Lease since our last renewal, and their record must stay
  // untouched.
  if (spec.value("holderIdentity", "") != cfg_.identity) return;
  const std::string now = MicroTime(cfg_.clock->WallNow());
  // An empty holder lets the next candidate skip the expiry wait in TryAcquireOrRenew.
  // leaseTransitions is left alone, because the successor raises it.
  spec["holderIdentity"] = "";
  spec["leaseDurationSeconds"] = 1;
  spec["acquireTime"] = now;
  spec["renewTime"] = now;
  nlohmann::json updated = *current;
  updated["spec"] = spec;
  if (auto r = client_->Update(kLeaseGvk, updated); !r) {
    cfg_.logger.Error(r.error(), "Failed to release lock");
  }
}

}  // namespace kl::runtime
