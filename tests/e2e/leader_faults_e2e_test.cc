// Two replicas of the operator in controller mode with leader election, each with its own identity
// at the simulator (so that the request log tells them apart), under 500, 503 and 409 answers for a
// while. A replica that exits (a leader that could not renew its Lease in time stops) is started again,
// as its Deployment would. From the request log: every write but the Lease's and events comes from
// the replica whose Lease write last succeeded. The leader is killed with SIGKILL after the
// installation; the other takes the Lease only once it ran out, and the lifecycle still ends
// "Completed" and then released.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/faults_fixture.h"

namespace kl::e2e {
namespace {

using nlohmann::json;
using kubesim::FaultRule;
using std::chrono::system_clock;

inline constexpr const char* kLease = "kessaro-lumora-operator-leader";
constexpr std::chrono::seconds kLeaseDuration{15};

// A Lease time ("2006-01-02T15:04:05.000000Z").
system_clock::time_point LeaseTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  auto t = system_clock::from_time_t(timegm(&tm));
  auto dot = text.find('.');
  if (dot != std::string::npos) t += std::chrono::microseconds(std::stoll(text.substr(dot + 1, 6)));
  return t;
}

double Seconds(system_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool IsWrite(const std::string& verb) {
  return verb == "create" || verb == "update" || verb == "patch" || verb == "delete" || verb == "deletecollection";
}

class LeaderReplicas : public FaultsTest {
 protected:
  struct Replica {
    std::string user;
    std::string kubeconfig;
    std::unique_ptr<kl::testing::BackgroundProcess> process;
    int starts = 0;
  };

  void SetUp() override {
    FaultsTest::SetUp();
    for (const char* user : {"replica-a", "replica-b"}) {
      Replica r;
      r.user = user;
      r.kubeconfig = sim_->KubeconfigFor(sim_->AddUser(user, {"system:masters"}), std::string(user) + ".kubeconfig");
      replicas_.push_back(std::move(r));
    }
  }
  void TearDown() override {
    for (auto& r : replicas_) r.process.reset();
    FaultsTest::TearDown();
  }

  void Launch(Replica& r) {
    r.process = LaunchOperator({"--enable-leader-election"}, r.kubeconfig);
    ++r.starts;
  }
  // A replica that exited is started again.
  void Supervise() {
    for (auto& r : replicas_) {
      if (r.process && !r.process->Running()) Launch(r);
    }
  }
  bool SupervisedWait(const std::function<bool()>& condition) {
    return WaitFor([&] {
      Supervise();
      return condition();
    });
  }
  std::vector<std::string> Users() const {
    std::vector<std::string> out;
    for (const auto& r : replicas_) out.push_back(r.user);
    return out;
  }

  // The user whose Lease write last succeeded ("" before any).
  static std::string Holder() {
    std::string holder;
    for (const auto& r : sim_->Requests()) {
      if (r.resource == "leases" && IsWrite(r.verb) && r.code / 100 == 2) holder = r.user;
    }
    return holder;
  }
  Replica& ByUser(const std::string& user) {
    for (auto& r : replicas_) {
      if (r.user == user) return r;
    }
    ADD_FAILURE() << "no replica " << user;
    return replicas_.front();
  }
  static json Lease() {
    auto l = sim_->store().Get("coordination.k8s.io/v1", "Lease", kOperatorNs, kLease);
    return l ? (*l)["spec"] : json::object();
  }

  // Writes of the replicas (the Lease's and events aside) that did not come from the replica whose
  // Lease write last succeeded before them in the log; and how often the Lease changed hands.
  std::vector<std::string> WritesByNonHolder(int* handovers) const {
    std::vector<std::string> out;
    std::string holder;
    *handovers = 0;
    auto users = Users();
    for (const auto& r : sim_->Requests()) {
      if (!IsWrite(r.verb) || std::count(users.begin(), users.end(), r.user) == 0) continue;
      if (r.resource == "leases") {
        if (r.code / 100 == 2 && r.user != holder) {
          *handovers += holder.empty() ? 0 : 1;
          holder = r.user;
        }
        continue;
      }
      if (r.resource == "events" || r.user == holder) continue;
      out.push_back(r.user + " " + r.verb + " " + r.resource + (r.subresource.empty() ? "" : "/" + r.subresource) +
                    " " + r.ns + "/" + r.name + " -> " + std::to_string(r.code) + " (holder: " + holder + ")");
    }
    return out;
  }

  std::string Logs() const {
    std::string out;
    for (const auto& r : replicas_) out += r.user + ":\n" + (r.process ? ErrorLines(r.process.get()) : "") + "\n";
    return out;
  }

  // Starts the first replica, which takes the Lease, then the second, which waits for it.
  void StartBoth() {
    Launch(replicas_[0]);
    ASSERT_TRUE(replicas_[0].process->WaitForErr("msg=\"successfully acquired lease\"", std::chrono::seconds(90)))
        << replicas_[0].process->Err();
    Launch(replicas_[1]);
    ASSERT_TRUE(
        replicas_[1].process->WaitForErr("msg=\"attempting to acquire leader lease\"", std::chrono::seconds(90)))
        << replicas_[1].process->Err();
  }

  std::vector<Replica> replicas_;
};

struct LeaderCase {
  std::string name;
  std::vector<FaultRule> rules;  // every rule unlimited; the first one's status is what is counted
  int hits;
};

class LeaderElectionUnderFaults : public LeaderReplicas, public ::testing::WithParamInterface<LeaderCase> {};

// Install, change tracking on and uninstall, each under the faults, with the leader killed between
// the installation and the change.
TEST_P(LeaderElectionUnderFaults, OneWriterAtATimeAndTakeoverAfterAKill) {
  const LeaderCase& c = GetParam();
  StartBoth();

  int hit = UnderFaults(c.rules, c.hits, [&] { Install(); }, false, Users());
  ASSERT_TRUE(SupervisedWait([&] { return Phase() == "Completed" || Phase() == "Failed"; })) << Phase() << Logs();
  ASSERT_EQ(Phase(), "Completed") << Status().dump();

  // The leader goes without handing the Lease back; the other may take it once it ran out.
  Replica& leader = ByUser(Holder());
  Replica& follower = &leader == &replicas_[0] ? replicas_[1] : replicas_[0];
  ASSERT_TRUE(leader.process && follower.process);
  leader.process->Signal(SIGKILL);
  leader.process->Wait(std::chrono::seconds(10));
  auto killed_at = system_clock::now();
  leader.process.reset();
  json lease_at_kill = Lease();

  // The follower takes over (no faults meanwhile: a replica that cannot read the Lease cannot take it).
  ASSERT_TRUE(SupervisedWait([&] { return Holder() == follower.user; })) << Logs();
  json lease_taken = Lease();

  hit += UnderFaults(c.rules, c.hits, [&] {
    auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
    ASSERT_EQ(enable.exit_code, 0) << enable.err;
  }, false, Users());
  ASSERT_TRUE(SupervisedWait([&] { return Status().value("guestcbtenabled", false); })) << Logs();
  ASSERT_TRUE(SupervisedWait([&] {
    return Cbt("vm-1") == json{{"changeBlockTracking", true}} && Cbt("vm-2") == json{{"changeBlockTracking", true}};
  })) << Logs();
  EXPECT_EQ(Phase(), "Completed");
  EXPECT_TRUE(HasFinalizer());

  // The Lease changed hands only once it had run out: the new holder's acquisition is at least a
  // lease duration after the killed leader's last renewal.
  auto last_renewal = LeaseTime(lease_at_kill.value("renewTime", ""));
  auto acquired = LeaseTime(lease_taken.value("acquireTime", ""));
  EXPECT_EQ(lease_at_kill.value("leaseDurationSeconds", 0), kLeaseDuration.count());
  EXPECT_GE(acquired - last_renewal, kLeaseDuration - std::chrono::milliseconds(100))
      << lease_at_kill.dump() << " then " << lease_taken.dump();

  Launch(leader);  // its Deployment starts it again
  std::future<kl::testing::ProcessResult> uninstall;
  hit += UnderFaults(c.rules, c.hits, [&] {
    uninstall = std::async(std::launch::async, [&] { return AdminCli({"uninstall", "-n", kServiceNs}); });
  }, false, Users());
  ASSERT_TRUE(SupervisedWait([&] { return !StoredService(); })) << Logs();
  ExpectReleased(/*removed=*/false);
  auto uninstalled = uninstall.get();
  EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.err;
  ExpectPhasesForward();
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());

  int handovers = 0;
  EXPECT_EQ(WritesByNonHolder(&handovers), std::vector<std::string>());
  EXPECT_GE(handovers, 1);
  int starts = 0;
  for (const auto& r : replicas_) starts += r.starts;
  std::cout << "leader election under faults (" << c.name << "): " << hit << " requests faulted, " << handovers
            << " handovers, " << starts << " process starts; leader killed " << Seconds(killed_at - last_renewal)
            << " s after its last renewal, Lease taken " << Seconds(acquired - last_renewal)
            << " s after that renewal (" << Seconds(acquired - killed_at) << " s after the kill)\n";
  RecordProperty("takeover_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     acquired - last_renewal).count()));
}

std::vector<LeaderCase> LeaderCases() {
  std::vector<FaultRule> conflicts;
  for (const char* verb : {"create", "update", "patch", "delete", "deletecollection"}) {
    conflicts.push_back({.verb = verb, .count = -1, .status = 409});
  }
  return {
      {"Error500OnEveryVerb", {{.count = -1, .status = 500}}, 12},
      {"Unavailable503OnEveryVerb", {{.count = -1, .status = 503}}, 12},
      // The Lease's writes are faulted too, so the hit that stops the faults can be the first pass's
      // claim on the operator namespace, with its status write let through right after.
      {"Conflict409OnEveryWrite", conflicts, 6},
  };
}

INSTANTIATE_TEST_SUITE_P(Faults, LeaderElectionUnderFaults, ::testing::ValuesIn(LeaderCases()),
                         [](const ::testing::TestParamInfo<LeaderCase>& p) { return p.param.name; });

// The leader cannot reach its Lease for longer than its renew deadline while it is in the middle of
// an installation (every creation slowed to 3 s: the installation's 19 would take about a minute):
// it must stop writing at once, before the Lease runs out, since the other replica may take it from
// then on. The installation cut off by the loss ends as one cut off by a crash ("Failed" when the
// first pass had already claimed the service namespace).
TEST_F(LeaderReplicas, ALeaderThatCannotRenewStopsWritingBeforeItsLeaseRunsOut) {
  StartBoth();
  Replica& leader = replicas_[0];
  Replica& follower = replicas_[1];
  auto slow_creates = [&] {
    for (const auto& user : Users()) {
      sim_->InjectFault({.user = user, .verb = "create", .count = -1, .delay = std::chrono::milliseconds(3000)});
    }
  };
  slow_creates();
  for (const auto& user : Users()) sim_->InjectFault({.user = user, .resource = "leases", .count = -1, .status = 500});
  Install();
  ASSERT_TRUE(leader.process->WaitForErr("msg=\"failed to renew lease\"", std::chrono::seconds(90)))
      << ErrorLines(leader.process.get());
  sim_->ClearFaults();  // the Lease can be reached again; creations stay slow until the follower took over
  slow_creates();
  // The replica that lost the Lease is not started again here: the follower is the only candidate, so
  // the request log's identities tell the two leaders apart.
  ASSERT_TRUE(WaitFor([&] { return Holder() == follower.user; })) << Logs();
  sim_->ClearFaults();
  ASSERT_TRUE(WaitFor([&] {
    auto p = Phase();
    return p == "Completed" || p == "Failed";
  })) << Logs();
  EXPECT_EQ(leader.process->Wait(std::chrono::seconds(30)), 1) << leader.process->Err();
  EXPECT_NE(leader.process->Err().find("msg=\"leader election lost\""), std::string::npos);

  int handovers = 0;
  EXPECT_EQ(WritesByNonHolder(&handovers), std::vector<std::string>());
  EXPECT_EQ(handovers, 1);
  ExpectPhasesForward();
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());
}

}  // namespace
}  // namespace kl::e2e
