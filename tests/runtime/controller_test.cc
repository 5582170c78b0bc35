/*
 * Checks which keys reach a reconciler, when a failed or requeued key comes back, and what the
 * metrics count. The first tests build a controller on a manager: a change in FakeApi travels
 * through a watch and its informer, then the predicates and the event handler, and ends as a
 * queued key that ScriptedReconciler records. The retry tests skip the manager, add keys straight
 * to the queue and move a fake clock by hand. Since reconciles run on other threads, a check of
 * something expected polls with Eventually.
 */
#include "runtime/controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_api.h"
#include "runtime/builder.h"
#include "runtime/manager.h"
#include "runtime/metrics.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeApi;

const GroupVersionKind kService{"operator.example.io", "v1alpha1", "KessaroService"};
const GroupVersionKind kDeploy{"apps", "v1", "Deployment"};

Json Obj(const std::string& ns, const std::string& name, int gen = 1) {
  return {{"metadata", {{"namespace", ns}, {"name", name}, {"generation", gen}}}};
}

// Collects reconcile requests and answers with a scripted result per call.
class ScriptedReconciler : public Reconciler {
 public:
  // Read by Reconcile without the mutex, so assign it before the first key can be queued. `call`
  // starts at 1 and counts over all keys, not per key.
  std::function<Result<ReconcileResult>(const Request&, int call)> answer = [](const Request&, int) {
    return Result<ReconcileResult>{};
  };
  Result<ReconcileResult> Reconcile(const ReconcileContext&, const Request& req) override {
    int n;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req.Key());
      // The size after the push is the number of this call, taken under the same lock so that two
      // overlapping calls can't get the same one.
      n = static_cast<int>(requests_.size());
    }
    int now = ++in_flight_;
    // Raises the maximum to `now` without a lock. A failed exchange reloads `seen`, and the loop
    // ends once the stored maximum is at least `now`: with overlapping calls at 1 and 2, it ends
    // at 2 in whichever order they store.
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // Runs outside mu_, so overlapping calls really overlap and Requests() can be polled
    // meanwhile. The key was recorded earlier, so seeing n requests means that call n has begun,
    // not that the controller has handled its result.
    auto r = answer(req, n);
    --in_flight_;
    return r;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t Count(const std::string& key) {
    auto r = Requests();
    return static_cast<size_t>(std::count(r.begin(), r.end(), key));
  }
  std::atomic<int> max_in_flight_{0};

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> in_flight_{0};
};

// Millisecond back-off lets an informer get past an injected failure quickly, while the long sync
// timeout keeps a slow machine from failing the tests.
ManagerOptions FastManagerOptions() {
  ManagerOptions o;
  o.informer_defaults.backoff_initial = milliseconds(1);
  o.informer_defaults.backoff_max = milliseconds(5);
  o.cache_sync_timeout = seconds(10);
  return o;
}

// Runs Manager::Start on its own thread. That thread writes through `this`, so the struct must
// stay where it is once Run() was called, and `result` may be read only after the thread has been
// joined.
struct RunningManager {
  std::unique_ptr<Manager> mgr;
  std::stop_source stop;
  std::jthread thread;
  Result<void> result;
  void Run() {
    thread = std::jthread([this] { result = mgr->Start(stop.get_token()); });
  }
  ~RunningManager() {
    // The stop must come before the join, because Start is given this token and not the jthread's
    // own. A manager that was never run has no thread to join.
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(ControllerTest, DeploymentFilterPassesCreateAndUpdateButNotDelete) {
  auto api = std::make_shared<FakeApi>();
  api->Put(kService, Obj("ns", "default"));
  api->Put(kDeploy, Obj("ns", "existing"));
  RunningManager rm;
  rm.mgr = *Manager::New(api, FastManagerOptions());
  auto rec = std::make_shared<ScriptedReconciler>();
  auto c = Builder(*rm.mgr)
               .For(kService)
               .Watches(kDeploy, EnqueueRequestForObject(), {Predicate::Fixed(true, true, false, false)})
               .Complete(rec);
  ASSERT_TRUE(c) << c.error().Message();
  rm.Run();
  // Both existing objects arrive as creates.
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/default") == 1 && rec->Count("ns/existing") == 1; }));
  // The key is already stored, so FakeApi reports this Put as a modification and it arrives as an
  // update.
  api->Put(kDeploy, Obj("ns", "existing", 2));
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/existing") == 2; }));
  api->Delete(kDeploy, "ns", "existing");
  api->Put(kDeploy, Obj("ns", "marker"));  // ordered after the delete on the same watch
  // Once the marker has been reconciled, the earlier delete has gone through the filter. Without
  // this wait the count below could be 2 merely because the delete had not arrived yet.
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/marker") == 1; }));
  EXPECT_EQ(rec->Count("ns/existing"), 2u) << "deletes of Deployments are dropped";
  // The primary kind has no filter: a delete enqueues.
  api->Delete(kService, "ns", "default");
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/default") == 2; }));
  // Generic events go through the same filter.
  (*c)->Generic(std::make_shared<const Json>(Obj("ns", "generic")), EnqueueRequestForObject(),
                {Predicate::Fixed(true, true, false, false)});
  (*c)->Generic(std::make_shared<const Json>(Obj("ns", "generic-ok")), EnqueueRequestForObject(), {});
  // The unfiltered event was sent second, so its arrival gives the zero count below a meaning: the
  // filtered one had its chance first.
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/generic-ok") == 1; }));
  EXPECT_EQ(rec->Count("ns/generic"), 0u);
}

TEST(ControllerTest, MapFunctionEnqueuesOtherRequests) {
  auto api = std::make_shared<FakeApi>();
  RunningManager rm;
  rm.mgr = *Manager::New(api, FastManagerOptions());
  auto rec = std::make_shared<ScriptedReconciler>();
  ASSERT_TRUE(Builder(*rm.mgr)
                  .For(kService)
                  .Watches(kDeploy, EnqueueRequestsFromMapFunc([](const ObjectPtr& o) {
                             // The returned request need not name a stored object: Deployment ns/d
                             // yields the key ns/owner-of-d, although no such KessaroService
                             // exists.
                             return std::vector<Request>{{NamespaceOf(*o), "owner-of-" + NameOf(*o)}};
                           }))
                  .Complete(rec));
  rm.Run();
  api->Put(kDeploy, Obj("ns", "d"));
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/owner-of-d") == 1; }));
}

TEST(ControllerTest, NoReconcileBeforeTheCachesSynced) {
  auto api = std::make_shared<FakeApi>();
  api->Put(kService, Obj("ns", "default"));
  // Failures are kept per verb, not per kind, so whichever informer lists first takes this one and
  // syncs later than it would have. That opens a gap in which a controller that did not wait for
  // both caches would reconcile too early.
  api->FailNext("list", Error::FromStatus({500, "InternalError", "not yet"}));
  // Declared before `rm`, so it outlives the manager thread whose reconciles write to it: locals
  // are destroyed in reverse order.
  std::atomic<bool> synced_at_reconcile{true};
  RunningManager rm;
  rm.mgr = *Manager::New(api, FastManagerOptions());
  auto rec = std::make_shared<ScriptedReconciler>();
  Manager* mgr = rm.mgr.get();
  rec->answer = [&, mgr](const Request&, int) {
    auto* a = mgr->GetCache().FindInformer(kService);
    auto* b = mgr->GetCache().FindInformer(kDeploy);
    // Goes only from true to false, so a single early reconcile stays visible to the check at the
    // end.
    if (!a->HasSynced() || !b->HasSynced()) synced_at_reconcile = false;
    return Result<ReconcileResult>{};
  };
  ASSERT_TRUE(Builder(*rm.mgr).For(kService).Watches(kDeploy, EnqueueRequestForObject()).Complete(rec));
  rm.Run();
  ASSERT_TRUE(Eventually([&] { return rec->Count("ns/default") == 1; }));
  EXPECT_TRUE(synced_at_reconcile.load());
}

TEST(ControllerTest, FailsWhenCachesDoNotSyncInTime) {
  auto api = std::make_shared<FakeApi>();
  // Enough failures to outlast the 100 ms timeout: with waits of 1 ms between attempts, only about
  // 100 lists fit into it.
  for (int i = 0; i < 1000; ++i) api->FailNext("list", Error::FromStatus({403, "Forbidden", "no"}));
  auto opts = FastManagerOptions();
  opts.cache_sync_timeout = milliseconds(100);
  auto mgr = *Manager::New(api, opts);
  ASSERT_TRUE(Builder(*mgr).For(kService).Complete(std::make_shared<ScriptedReconciler>()));
  // Runs on the test's own thread. Nobody ever requests a stop through this token, so Start has to
  // come back by itself when the sync times out.
  auto r = mgr->Start(std::stop_source().get_token());
  ASSERT_FALSE(r);
  // No name was given to the builder, so the controller is called after its primary kind in lower
  // case, while the cache is named by the kind as written.
  EXPECT_EQ(r.error().Message(),
            "failed to wait for kessaroservice caches to sync KessaroService: timed out waiting for cache to be synced");
}

// The retry rules, driven through a controller with a fake clock.
class RetryRulesTest : public ::testing::Test {
 protected:
  // The controller is already running when a test body starts. That leaves room to set `answer`,
  // because no key is queued until the test adds one.
  void SetUp() override {
    ControllerOptions o;
    o.clock = clock_;
    o.metrics = &reg_;
    controller_ = std::make_unique<Controller>("svc", rec_, std::move(o));
    runner_ = std::jthread([this](std::stop_token st) { ASSERT_TRUE(controller_->Start(st)); });
  }
  void TearDown() override {
    runner_.request_stop();
    runner_.join();
  }
  // Advances the fake clock once a worker is waiting for a delayed key.
  void AdvanceWhenWaiting(Duration d) {
    // Advancing too early would shift the due time: if the clock moved 5 ms before the failed key
    // began its 5 ms delay, the key would be due only at 10 ms and the test would hang.
    ASSERT_TRUE(Eventually([&] { return clock_->Waiters() > 0; }));
    clock_->Advance(d);
  }
  double Metric(const std::string& line_prefix) {
    std::string text = reg_.Render();
    // The space after the prefix makes the match end where the series name and labels end. The
    // number after it is parsed up to the line break; -1 stands for a series that isn't rendered,
    // which differs from one that is 0.
    auto pos = text.find(line_prefix + " ");
    if (pos == std::string::npos) return -1;
    return std::stod(text.substr(pos + line_prefix.size() + 1));
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The controller holds a raw pointer to the registry, so it is declared first and destroyed
  // later.
  metrics::Registry reg_;
  std::shared_ptr<ScriptedReconciler> rec_ = std::make_shared<ScriptedReconciler>();
  std::unique_ptr<Controller> controller_;
  std::jthread runner_;
};

TEST_F(RetryRulesTest, ErrorsBackOffThenSuccessForgets) {
  rec_->answer = [](const Request&, int call) -> Result<ReconcileResult> {
    if (call <= 3) return Fail("boom");
    return ReconcileResult{};
  };
  controller_->queue().Add("ns/a");
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 1; }));
  // 5 ms, 10 ms, 20 ms: the third retry is not due after 19 ms.
  AdvanceWhenWaiting(milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 2; }));
  AdvanceWhenWaiting(milliseconds(10));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 3; }));
  AdvanceWhenWaiting(milliseconds(19));
  // The clock stands at 19 of 20 ms. The next AdvanceWhenWaiting also needs a key that is still
  // waiting, so a retry released too early would fail there.
  EXPECT_EQ(rec_->Requests().size(), 3u);
  AdvanceWhenWaiting(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 4; }));
  // Polled, because the fourth request is recorded before its result is handled, and the key is
  // forgotten only after that.
  ASSERT_TRUE(Eventually([&] { return controller_->queue().NumRequeues("ns/a") == 0; }));
  EXPECT_EQ(Metric("controller_runtime_reconcile_total{controller=\"svc\",result=\"error\"}"), 3);
  EXPECT_EQ(Metric("controller_runtime_reconcile_errors_total{controller=\"svc\"}"), 3);
  EXPECT_EQ(Metric("controller_runtime_reconcile_total{controller=\"svc\",result=\"success\"}"), 1);
  // Expects 0 and not -1: the series is rendered even though no reconcile ended that way.
  EXPECT_EQ(Metric("controller_runtime_reconcile_total{controller=\"svc\",result=\"requeue_after\"}"), 0);
}

TEST_F(RetryRulesTest, TerminalErrorIsLoggedAndForgottenWithoutRetry) {
  rec_->answer = [](const Request&, int call) -> Result<ReconcileResult> {
    // The mark is set before the error is wrapped, so this also checks that wrapping keeps it.
    if (call == 1) return Fail(Error::New("cannot work").AsTerminal().Wrap("pass"));
    return ReconcileResult{};
  };
  controller_->queue().Add("ns/a");
  // No second request will come to wait for, so the metric tells when the result of the first call
  // has been handled.
  ASSERT_TRUE(Eventually([&] {
    return Metric("controller_runtime_terminal_reconcile_errors_total{controller=\"svc\"}") == 1;
  }));
  EXPECT_EQ(controller_->queue().NumRequeues("ns/a"), 0);
  // Far beyond the first back-off step, nothing comes back.
  clock_->Advance(seconds(10));
  EXPECT_EQ(clock_->Waiters(), 0);
  EXPECT_EQ(rec_->Requests().size(), 1u);
  // A terminal error counts as an error too, besides its own metric.
  EXPECT_EQ(Metric("controller_runtime_reconcile_errors_total{controller=\"svc\"}"), 1);
  // The next event still reaches the reconciler.
  controller_->queue().Add("ns/a");
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 2; }));
}

TEST_F(RetryRulesTest, RequeueAfterForgetsAndWaitsExactlyThatLong) {
  rec_->answer = [](const Request&, int call) -> Result<ReconcileResult> {
    if (call == 1) return Fail("first fails");
    // No requeue flag, only a delay. Call 1 left one counted failure; this result clears it and
    // sets the delay itself.
    if (call == 2) return ReconcileResult{false, seconds(5)};
    return ReconcileResult{};
  };
  controller_->queue().Add("ns/a");
  AdvanceWhenWaiting(milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return controller_->queue().NumRequeues("ns/a") == 0; }));
  // 4999 ms and then 1 ms make the full 5 s. A retry on the back-off schedule would have come back
  // within the first of these steps.
  AdvanceWhenWaiting(milliseconds(4999));
  EXPECT_EQ(rec_->Requests().size(), 2u);
  AdvanceWhenWaiting(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 3; }));
  EXPECT_EQ(Metric("controller_runtime_reconcile_total{controller=\"svc\",result=\"requeue_after\"}"), 1);
}

TEST_F(RetryRulesTest, RequeueFlagIsRateLimitedWithoutForget) {
  rec_->answer = [](const Request&, int call) -> Result<ReconcileResult> {
    // Without a duration the rate limiter chooses the delay, just as it does after an error.
    if (call <= 2) return ReconcileResult{true, Duration::zero()};
    return ReconcileResult{};
  };
  controller_->queue().Add("ns/a");
  AdvanceWhenWaiting(milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 2; }));
  EXPECT_EQ(controller_->queue().NumRequeues("ns/a"), 2);
  // The first requeue stays counted, so the second delay is the doubled step of 10 ms instead of 5
  // ms again.
  AdvanceWhenWaiting(milliseconds(10));
  ASSERT_TRUE(Eventually([&] { return rec_->Requests().size() == 3; }));
  EXPECT_EQ(Metric("controller_runtime_reconcile_total{controller=\"svc\",result=\"requeue\"}"), 2);
}

TEST(ControllerConcurrencyTest, OneReconcileAtATimeByDefault) {
  auto rec = std::make_shared<ScriptedReconciler>();
  rec->answer = [](const Request&, int) {
    std::this_thread::sleep_for(milliseconds(2));  // widen the window for overlap
    return Result<ReconcileResult>{};
  };
  Controller c("c", rec, {});
  std::stop_source stop;
  std::jthread runner([&] { ASSERT_TRUE(c.Start(stop.get_token())); });
  // Distinct keys, so that reaching 20 requests does not depend on how the queue treats repeated
  // ones.
  for (int i = 0; i < 20; ++i) c.queue().Add("ns/k" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return rec->Requests().size() == 20; }));
  EXPECT_EQ(rec->max_in_flight_.load(), 1);
  // Start got this token, not the jthread's own, so the join at the end of the scope returns only
  // because of this request.
  stop.request_stop();
}

}  // namespace
}  // namespace kl::runtime
