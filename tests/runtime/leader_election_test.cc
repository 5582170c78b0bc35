/*
 * Checks leader election at two levels against an in-memory API. The LeaderElectionTest cases
 * mostly run whole managers on their own threads with short real timings, and watch who
 * reconciles, what the stored Lease says and how Start ends. The LeaderElectorTest cases drive
 * single electors on a fake clock, so that the moments at which a lease expires or a renewal gives
 * up can be pinned to a retry step. In both, the contenders share one FakeApi, and the Lease
 * stored there is the only link between them. A test takes a Lease away from its holder by
 * overwriting that stored object.
 */
#include "runtime/leader_election.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include "fake_api.h"
#include "runtime/builder.h"
#include "runtime/manager.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::FakeApi;

const GroupVersionKind kService{"operator.example.io", "v1alpha1", "KessaroService"};
const GroupVersionKind kLease{"coordination.k8s.io", "v1", "Lease"};

class Counting : public Reconciler {
 public:
  // Atomic because the manager's side increments it while the test thread polls it.
  std::atomic<int> calls{0};
  Result<ReconcileResult> Reconcile(const ReconcileContext&, const Request&) override {
    calls++;
    return ReconcileResult{};
  }
};

// One contender: a manager with one controller, running on its own thread. The thread captures
// this, so a Candidate must stay at one address; the tests hold it through unique_ptr.
struct Candidate {
  std::unique_ptr<Manager> mgr;
  std::shared_ptr<Counting> rec = std::make_shared<Counting>();
  std::stop_source stop;
  std::jthread thread;
  std::optional<Result<void>> result;
  std::atomic<bool> done{false};

  // The timings must keep lease > renew deadline > retry, here 1000 > 600 > 100 ms, or the
  // configuration is refused. They are short because these tests wait in real time. A caller that
  // passes its own reconciler leaves rec unused, so rec->calls then stays 0.
  Candidate(std::shared_ptr<ApiClient> api, const std::string& identity, bool release,
            std::shared_ptr<Reconciler> reconciler = nullptr, std::function<void()> on_lost = {}) {
    ManagerOptions o;
    o.on_leadership_lost = std::move(on_lost);
    o.leader_election = true;
    o.leader_election_id = "kessaro-operator-lock";
    o.leader_election_namespace = "kessaro-system";
    o.leader_election_identity = identity;
    o.leader_election_release_on_cancel = release;
    o.lease_duration = milliseconds(1000);
    o.renew_deadline = milliseconds(600);
    o.retry_period = milliseconds(100);
    o.informer_defaults.backoff_initial = milliseconds(1);
    mgr = *Manager::New(std::move(api), std::move(o));
    EXPECT_TRUE(Builder(*mgr).For(kService).Complete(reconciler ? reconciler : rec));
    // Started last, since the thread uses mgr, stop, result and done, and the controller has to be
    // registered before Start.
    thread = std::jthread([this] {
      result = mgr->Start(stop.get_token());
      // Set after result, so a test that has seen done as true may read result without joining the
      // thread.
      done = true;
    });
  }
  // May be called more than once: the destructor calls it again, and joinable() is false after the
  // first join. Once it returns, Start has finished and result is set.
  void Stop() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  ~Candidate() { Stop(); }
};

// at() throws when the Lease does not exist, so call this only after some candidate has acquired
// it.
Json Lease(FakeApi& api) { return api.Objects("Lease").at("kessaro-system/kessaro-operator-lock"); }

TEST(LeaderElectionTest, OnlyTheLeaderReconcilesAndASuccessorTakesOverAfterARelease) {
  auto api = std::make_shared<FakeApi>();
  api->Put(kService, {{"metadata", {{"namespace", "ns"}, {"name", "default"}}}});
  auto a = std::make_unique<Candidate>(api, "a", /*release=*/true);
  // Waiting for "a" before creating "b" fixes who wins the first election.
  ASSERT_TRUE(Eventually([&] { return a->mgr->Elected(); }));
  auto b = std::make_unique<Candidate>(api, "b", true);
  ASSERT_TRUE(Eventually([&] { return a->rec->calls.load() == 1; }));
  // b keeps trying (several retry periods) without getting the Lease.
  ASSERT_TRUE(Eventually([&] { return api->CallsOf("get", "Lease").size() >= 8; }));
  // The reads counted above come from both candidates, as a holder reads the Lease on renewal too.
  EXPECT_FALSE(b->mgr->Elected());
  EXPECT_EQ(b->rec->calls.load(), 0);

  Json held = Lease(*api);
  EXPECT_EQ(held["spec"]["holderIdentity"], "a");
  EXPECT_EQ(held["spec"]["leaseDurationSeconds"], 1);
  // The first acquisition counts as no transition; the takeover by "b" below raises this to 1.
  EXPECT_EQ(held["spec"]["leaseTransitions"], 0);
  // Six fractional digits are required, as in 2024-01-02T03:04:05.000000Z.
  std::regex micro(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  EXPECT_TRUE(std::regex_match(held["spec"]["renewTime"].get<std::string>(), micro)) << held.dump();

  a->Stop();
  ASSERT_TRUE(a->result.has_value());
  EXPECT_TRUE(*a->result) << "a clean stop is not an error";
  Json released = Lease(*api);
  // A release empties the holder but keeps the Lease object, so the transition count carries on
  // for the successor.
  EXPECT_EQ(released["spec"]["holderIdentity"], "");
  EXPECT_EQ(released["spec"]["leaseDurationSeconds"], 1);

  // The Service was stored before either manager started, so "b" has to pick up an existing object
  // once it leads, not just new events.
  ASSERT_TRUE(Eventually([&] { return b->mgr->Elected() && b->rec->calls.load() == 1; }));
  Json taken = Lease(*api);
  EXPECT_EQ(taken["spec"]["holderIdentity"], "b");
  EXPECT_EQ(taken["spec"]["leaseTransitions"], 1);
}

TEST(LeaderElectionTest, AnExpiredLeaseIsTakenOverWithoutRelease) {
  auto api = std::make_shared<FakeApi>();
  auto a = std::make_unique<Candidate>(api, "a", /*release=*/false);
  ASSERT_TRUE(Eventually([&] { return a->mgr->Elected(); }));
  auto b = std::make_unique<Candidate>(api, "b", false);
  a->Stop();
  // The Lease still names "a" after its manager has ended, so "b" has to wait out the 1 s lease
  // before it can win.
  EXPECT_EQ(Lease(*api)["spec"]["holderIdentity"], "a") << "no release without release_on_cancel";
  ASSERT_TRUE(Eventually([&] { return b->mgr->Elected(); }));
  EXPECT_EQ(Lease(*api)["spec"]["holderIdentity"], "b");
}

TEST(LeaderElectionTest, LosingTheLeaseStopsTheManagerWithAnError) {
  auto api = std::make_shared<FakeApi>();
  auto a = std::make_unique<Candidate>(api, "a", false);
  ASSERT_TRUE(Eventually([&] { return a->mgr->Elected(); }));
  // Another holder writes the Lease for a long term; every renew of "a" now fails.
  Json lease = Lease(*api);
  lease["spec"]["holderIdentity"] = "intruder";
  // An hour outlasts the test, so "a" cannot win the Lease back by waiting for it to expire.
  lease["spec"]["leaseDurationSeconds"] = 3600;
  api->Put(kLease, lease);
  ASSERT_TRUE(Eventually([&] { return a->done.load(); }));
  ASSERT_TRUE(a->result.has_value());
  ASSERT_FALSE(*a->result);
  EXPECT_EQ(a->result->error().Message(), "leader election lost");
  EXPECT_FALSE(a->mgr->Elected());
}

// A reconcile that runs until released.
class Blocking : public Reconciler {
 public:
  // The two flags form a handshake: the test waits for entered, then sets release. The loop does
  // not look at a stop request, so a manager running this reconcile can finish only after release
  // is set.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  Result<ReconcileResult> Reconcile(const ReconcileContext&, const Request&) override {
    entered = true;
    while (!release) std::this_thread::sleep_for(milliseconds(5));
    return ReconcileResult{};
  }
};

TEST(LeaderElectionTest, ALostLeaseIsReportedBeforeTheLeaderWorkIsWaitedFor) {
  auto api = std::make_shared<FakeApi>();
  api->Put(kService, {{"metadata", {{"namespace", "ns"}, {"name", "default"}}}});
  auto blocking = std::make_shared<Blocking>();
  std::atomic<bool> lost{false};
  std::atomic<bool> reconcile_running_when_lost{false};
  // The hook refers to locals declared before the candidate, so they outlive the candidate's
  // thread, which is joined in its destructor.
  auto a = std::make_unique<Candidate>(api, "a", false, blocking, [&] {
    // Recorded before lost is set, because the test reads this value as soon as it sees lost.
    reconcile_running_when_lost = blocking->entered && !blocking->release;
    lost = true;
  });
  ASSERT_TRUE(Eventually([&] { return blocking->entered.load(); }));
  Json lease = Lease(*api);
  lease["spec"]["holderIdentity"] = "intruder";
  lease["spec"]["leaseDurationSeconds"] = 3600;
  api->Put(kLease, lease);
  // The hook runs while the reconcile is still in progress: the manager does not wait for it first.
  ASSERT_TRUE(Eventually([&] { return lost.load(); }));
  EXPECT_TRUE(reconcile_running_when_lost.load());
  // Start cannot have returned yet: its reconcile is still held by the release flag.
  EXPECT_FALSE(a->done.load());
  blocking->release = true;
  ASSERT_TRUE(Eventually([&] { return a->done.load(); }));
  ASSERT_TRUE(a->result.has_value());
  EXPECT_EQ(a->result->error().Message(), "leader election lost");
}

// Electors on the fake clock with the default timing (lease 15 s, renew deadline 10 s, retry 2 s)
// and no jitter.
std::unique_ptr<LeaderElector> Elector(std::shared_ptr<ApiClient> api, std::shared_ptr<FakeClock> clock,
                                       const std::string& identity) {
  LeaderElectionConfig c;
  c.lock_name = "kessaro-operator-lock";
  c.lock_namespace = "kessaro-system";
  c.identity = identity;
  c.clock = std::move(clock);
  // Keeps each wait at exactly 2 s. A longer, jittered wait could outlast the step taken by
  // AdvanceInSteps, which would then wait in vain for a read.
  c.random = [] { return 0.0; };
  return std::move(*LeaderElector::New(std::move(api), std::move(c)));
}

// Moves the clock in retry-period steps: each once the elector waits on it, and the next only after
// the elector has read the Lease again (so a step never lands between its read and its next wait).
void AdvanceInSteps(FakeApi& api, FakeClock& clock, std::chrono::seconds total) {
  // Totals are rounded up to whole steps: 14 s makes 7 steps, while 15 s would make 8 and move the
  // clock by 16 s.
  for (auto done = std::chrono::seconds(0); done < total; done += std::chrono::seconds(2)) {
    ASSERT_TRUE(testing::AwaitClockWaiters(clock, 1));
    // Counted before the clock moves. Counting afterwards could already include the read this step
    // causes, and the wait below would then look for one more.
    const auto reads = api.CallsOf("get", "Lease").size();
    clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(Eventually([&] { return api.CallsOf("get", "Lease").size() > reads; }));
  }
}

// A holder that stopped renewing is replaced once the lease has run out, counted from when the
// candidate first saw it, never earlier.
TEST(LeaderElectorTest, ACandidateTakesAnAbandonedLeaseOnlyAfterItsDuration) {
  auto api = std::make_shared<FakeApi>();
  auto clock = std::make_shared<FakeClock>();
  auto a = Elector(api, clock, "a");
  // A default stop token never asks to stop. "a" gets the free Lease at once and, as Renew is
  // never called, abandons it from then on.
  ASSERT_TRUE(a->Acquire({}));
  auto b = Elector(api, clock, "b");
  std::atomic<bool> acquired{false};
  // The jthread hands its stop token to the lambda. It is declared after b and acquired, so on an
  // early return it is stopped and joined before they are destroyed.
  std::jthread candidate([&](std::stop_token st) { acquired = b->Acquire(st); });
  AdvanceInSteps(*api, *clock, std::chrono::seconds(14));
  // Once the elector waits again, it has finished acting on its read at 14 s, so the checks below
  // do not race with it.
  ASSERT_TRUE(testing::AwaitClockWaiters(*clock, 1));
  EXPECT_FALSE(acquired.load()) << "taken 14 s after it was first seen, before its 15 s ran out";
  EXPECT_EQ(Lease(*api)["spec"]["holderIdentity"], "a");
  // Brings the total to 16 s, the first retry after the 15 s lease has run out.
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return acquired.load(); }));
  Json lease = Lease(*api);
  EXPECT_EQ(lease["spec"]["holderIdentity"], "b");
  EXPECT_EQ(lease["spec"]["leaseTransitions"], 1);
  // An exact match is possible because only the test moves this clock.
  EXPECT_EQ(lease["spec"]["renewTime"], MicroTime(clock->WallNow()));
}

// A read that takes its time, as one waiting out a Retry-After does: `during_read` runs once, inside
// the next Get, before the stored object is read.
class SlowRead : public FakeApi {
 public:
  std::function<void()> during_read;
  Result<Json> Get(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) override {
    // The hook is cleared before it runs, so later reads go straight through.
    if (auto f = std::exchange(during_read, nullptr)) f();
    // Reading after the hook makes this Get return whatever the hook stored.
    return FakeApi::Get(gvk, ns, name);
  }
};

// The holder renews while the candidate's read is still waiting: the renewed lease runs from when the
// candidate got it, so the candidate may not take it 15 s after its read began.
TEST(LeaderElectorTest, ALeaseRenewedDuringASlowReadRunsFromTheRead) {
  auto api = std::make_shared<SlowRead>();
  auto clock = std::make_shared<FakeClock>();
  auto a = Elector(api, clock, "a");
  ASSERT_TRUE(a->Acquire({}));
  // Set only after "a" has acquired, so that the slow read is the first one made by "b".
  api->during_read = [&] {
    // The read begins at 0 s and returns at 3 s with the renewed Lease, which therefore runs until
    // 18 s. The seven steps below reach 17 s, when it must still be held, and the last one reaches
    // 19 s. Counting from the start of the read would allow a takeover after 15 s.
    clock->Advance(std::chrono::seconds(3));
    Json renewed = Lease(*api);
    renewed["spec"]["renewTime"] = MicroTime(clock->WallNow());
    api->Put(kLease, renewed);
  };
  auto b = Elector(api, clock, "b");
  std::atomic<bool> acquired{false};
  std::jthread candidate([&](std::stop_token st) { acquired = b->Acquire(st); });
  AdvanceInSteps(*api, *clock, std::chrono::seconds(14));
  ASSERT_TRUE(testing::AwaitClockWaiters(*clock, 1));
  EXPECT_FALSE(acquired.load()) << "taken 14 s after the renewal it read, 17 s after its read began";
  EXPECT_EQ(Lease(*api)["spec"]["holderIdentity"], "a");
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return acquired.load(); }));
  EXPECT_EQ(Lease(*api)["spec"]["holderIdentity"], "b");
}

// A leader whose renewals fail keeps leading through the renew deadline and gives up after it.
TEST(LeaderElectorTest, RenewalsFailingPastTheDeadlineLoseTheLease) {
  auto api = std::make_shared<FakeApi>();
  auto clock = std::make_shared<FakeClock>();
  auto a = Elector(api, clock, "a");
  ASSERT_TRUE(a->Acquire({}));
  Json lease = Lease(*api);
  lease["spec"]["holderIdentity"] = "intruder";
  lease["spec"]["leaseDurationSeconds"] = 3600;
  api->Put(kLease, lease);
  std::optional<Result<void>> renewed;
  std::atomic<bool> done{false};
  // Renew blocks for as long as the lease is kept, so it runs on its own thread, and done is set
  // only after its result is stored.
  std::jthread leader([&](std::stop_token st) {
    renewed = a->Renew(st);
    done = true;
  });
  // Five steps reach exactly 10 s, which still counts as within the deadline; the next retry at 12
  // s is past it.
  AdvanceInSteps(*api, *clock, std::chrono::seconds(10));
  ASSERT_TRUE(testing::AwaitClockWaiters(*clock, 1));
  EXPECT_FALSE(done.load()) << "gave up within the 10 s renew deadline";
  // Leadership is the elector's own view: it holds until the deadline has passed, although the
  // stored Lease already names another holder.
  EXPECT_TRUE(a->IsLeader());
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  ASSERT_FALSE(*renewed);
  EXPECT_EQ(renewed->error().Message(), "leader election lost");
  EXPECT_FALSE(a->IsLeader());
}

TEST(LeaderElectionTest, ConfigurationIsChecked) {
  auto api = std::make_shared<FakeApi>();
  struct Case {
    LeaderElectionConfig cfg;
    std::string error;
  };
  LeaderElectionConfig ok;
  ok.lock_name = "l";
  ok.lock_namespace = "ns";
  // Changes a copy of the valid configuration, so each case breaks one setting and the error can
  // only come from that one.
  auto with = [&](auto f) {
    LeaderElectionConfig c = ok;
    f(c);
    return c;
  };
  // The timing cases sit at the edges of the defaults. A renew deadline of 15 s equals the lease
  // duration, so equality is refused. A retry period of 9 s is below the 10 s deadline and fails
  // only through the jitter factor.
  std::vector<Case> cases{
      {with([](auto& c) { c.lock_name.clear(); }), "LeaderElectionID must be configured"},
      {with([](auto& c) { c.lock_namespace.clear(); }),
       "unable to find leader election namespace: not running in-cluster, please specify LeaderElectionNamespace"},
      {with([](auto& c) { c.renew_deadline = std::chrono::seconds(15); }),
       "leaseDuration must be greater than renewDeadline"},
      {with([](auto& c) { c.retry_period = std::chrono::seconds(9); }),
       "renewDeadline must be greater than retryPeriod*JitterFactor"},
  };
  for (const auto& c : cases) {
    auto r = LeaderElector::New(api, c.cfg);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto good = LeaderElector::New(api, ok);
  ASSERT_TRUE(good);
  // With no identity configured, one is generated: a prefix, an underscore and a random version 4
  // UUID, hence the fixed 4 and the [89ab] digit.
  EXPECT_TRUE(std::regex_match((*good)->identity(), std::regex(R"(.+_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << (*good)->identity();
}

}  // namespace
}  // namespace kl::runtime
