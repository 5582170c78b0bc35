/*
 * Assembles the shared parts of a controller process in Manager's constructor and runs them in
 * Start. Controllers, added runnables and the webhook server are wrapped as Runnables; Start sorts
 * them by NeedLeaderElection, running some at once and holding the rest until this process may
 * lead. One Outcome links them all: its token tells them to stop, and its error becomes Start's
 * result. Shutdown order matters: work is joined first, then the endpoint servers stop, then
 * events are flushed. The lists of controllers and runnables are guarded by mu_.
 */
#include "runtime/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "net/http_server.h"
#include "runtime/leader_election.h"
#include "runtime/manager_endpoints.h"
#include "runtime/runnable_group.h"

namespace kl::runtime {

namespace {

// Borrows the Controller, which controllers_ owns. It keeps the base class's answer to
// NeedLeaderElection, unlike WebhookRunnable.
class ControllerRunnable final : public Runnable {
 public:
  explicit ControllerRunnable(Controller* c) : c_(c) {}
  Result<void> Start(std::stop_token stop) override { return c_->Start(stop); }

 private:
  Controller* c_;
};

// Opts out of leader election, so replicas that are waiting for the Lease serve webhooks too.
// Start creates it on the spot; it is not kept in runnables_.
class WebhookRunnable final : public Runnable {
 public:
  explicit WebhookRunnable(WebhookServer* s) : s_(s) {}
  Result<void> Start(std::stop_token stop) override { return s_->Start(stop); }
  [[nodiscard]] bool NeedLeaderElection() const override { return false; }

 private:
  WebhookServer* s_;
};

}  // namespace

Result<std::pair<std::string, int>> ParseBindAddress(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits get through, which keeps std::stoi from overflowing; 65536 to 99999 are
  // left for the range check below.
  if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit) || port.size() > 5) {
    return Fail("invalid bind address " + address);
  }
  int p = std::stoi(port);
  if (p > 65535) return Fail("invalid bind address " + address);
  return std::make_pair(host.empty() ? std::string("0.0.0.0") : host, p);
}

// Rejects bad options before anything is built. The Lease durations are not checked here but in
// LeaderElector::New, so a bad set of those shows up only in Start.
Result<std::unique_ptr<Manager>> Manager::New(std::shared_ptr<ApiClient> api, ManagerOptions options) {
  if (!api) return Fail("must specify a cluster connection");
  if (options.leader_election && options.leader_election_id.empty()) {
    return Fail("LeaderElectionID must be configured");
  }
  if (options.leader_election && options.leader_election_namespace.empty()) {
    return Fail("unable to find leader election namespace: not running in-cluster, please specify "
                "LeaderElectionNamespace");
  }
  // "0" has to be skipped before parsing: ParseBindAddress would accept it as port 0, which means
  // any free port rather than off.
  for (const auto* addr : {&options.metrics_bind_address, &options.health_probe_bind_address}) {
    if (!addr->empty() && *addr != "0") KL_TRY(ParseBindAddress(*addr));
  }
  return std::unique_ptr<Manager>(new Manager(std::move(api), std::move(options)));
}

// The registry comes first because the default webhook server is given a pointer to it. A webhook
// server supplied in the options is used as it is, without this registry or logger being set on
// it.
Manager::Manager(std::shared_ptr<ApiClient> api, ManagerOptions options)
    : api_(std::move(api)), opt_(std::move(options)), registry_(std::make_unique<metrics::Registry>()) {
  metrics::RegisterProcessMetrics(*registry_);
  CacheOptions co{opt_.informer_defaults, opt_.logger.WithName("cache"), opt_.whole_object_caches};
  cache_ = std::make_unique<Cache>(api_, std::move(co));
  client_ = std::make_shared<CachedClient>(api_, cache_.get(), opt_.scheme);
  if (!opt_.events.logger.Enabled()) opt_.events.logger = opt_.logger.WithName("events");
  events_ = std::make_unique<EventBroadcaster>(api_, opt_.events);
  if (!opt_.webhook_server) {
    WebhookServerOptions wo;
    wo.logger = opt_.logger.WithName("webhook");
    wo.metrics = registry_.get();
    opt_.webhook_server = std::make_shared<WebhookServer>(std::move(wo));
  }
}

// Members are destroyed only after this body, so the broadcaster shuts down and the controllers go
// while the API client, cache and registry still exist.
Manager::~Manager() {
  events_->Shutdown();
  controllers_.clear();
}

EventRecorder Manager::GetEventRecorderFor(const std::string& name) { return events_->NewRecorder(name); }

// Call before Start, which walks the list once; a runnable added after that walk is not started.
void Manager::Add(std::shared_ptr<Runnable> runnable) {
  std::lock_guard<std::mutex> l(mu_);
  runnables_.push_back(std::move(runnable));
}

Controller& Manager::NewController(const std::string& name, std::shared_ptr<Reconciler> reconciler,
                                   ControllerOptions options) {
  if (!options.logger.Enabled()) options.logger = opt_.logger;
  if (options.metrics == nullptr) options.metrics = registry_.get();
  // The manager's timeout is a ceiling: with the default 2 minutes, a controller asking for 5 gets
  // 2, and one asking for 30 seconds keeps 30.
  options.cache_sync_timeout = std::min(options.cache_sync_timeout, opt_.cache_sync_timeout);
  auto c = std::make_unique<Controller>(name, std::move(reconciler), std::move(options));
  // The reference stays valid as controllers_ grows, since the vector moves the unique_ptrs and
  // not the Controllers.
  Controller& ref = *c;
  std::lock_guard<std::mutex> l(mu_);
  controllers_.push_back(std::move(c));
  runnables_.push_back(std::make_shared<ControllerRunnable>(&ref));
  return ref;
}

Result<void> Manager::Start(std::stop_token stop) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // started_ is never reset, so a manager runs once, even if that Start failed.
    if (started_) return Fail("manager already started");
    started_ = true;
  }
  Outcome outcome(stop);
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  // Done before any component runs, so a port that cannot be bound ends Start with nothing to stop
  // or join.
  KL_TRY(StartEndpoints(servers));

  // Components that do not wait for leadership (the webhook server, the cache) start at once.
  std::vector<std::shared_ptr<Runnable>> leader_only;
  RunnableGroup group(outcome);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Asked once, here: without a handler registered by now, the webhook server is not run.
    if (opt_.webhook_server->HasHandlers()) {
      group.Run(std::make_shared<WebhookRunnable>(opt_.webhook_server.get()), outcome.token());
    }
    for (auto& r : runnables_) {
      if (r->NeedLeaderElection()) {
        leader_only.push_back(r);
      } else {
        group.Run(r, outcome.token());
      }
    }
  }
  // Runs whether or not this process leads, so a standby fills its cache while it waits for the
  // Lease.
  group.Run([this](std::stop_token token) { cache_->Start(token); }, outcome.token());

  if (opt_.leader_election) {
    auto elector = NewLeaderElector();
    if (!elector) {
      // Components are already running and use this frame's outcome, so they must be stopped and
      // joined before returning.
      outcome.RequestStop();
      group.Join();
      return Fail(elector.error());
    }
    // Capturing locals by reference is sound because group is joined before Start returns.
    group.Run([this, &outcome, &leader_only, le = std::move(*elector)](std::stop_token token) {
      LeadWhileElected(*le, leader_only, outcome, token);
    }, outcome.token());
  } else {
    elected_ = true;
    for (auto& r : leader_only) group.Run(r, outcome.token());
  }

  outcome.Wait();
  // When a component's failure ended the wait, the others still need to be told to stop, or Join
  // would not return.
  outcome.RequestStop();
  group.Join();
  // Stopped after the join, so metrics and probes still answer while work drains. The flush
  // follows, to include events recorded during shutdown, and waits 5 seconds at most.
  for (auto& s : servers) s->Stop();
  events_->Flush(std::chrono::seconds(5));
  elected_ = false;
  if (auto error = outcome.error()) return Fail(*error);
  return {};
}

Result<void> Manager::StartEndpoints(std::vector<std::unique_ptr<net::HttpServer>>& servers) {
  auto serve = [&](const std::string& address, net::Handler handler, std::atomic<int>& port,
                   const char* what) -> Result<void> {
    if (address.empty() || address == "0") return {};
    auto hp = ParseBindAddress(address);
    if (!hp) return Fail(hp.error());
    net::ServerOptions so;
    so.address = hp->first;
    so.port = static_cast<std::uint16_t>(hp->second);
    so.quick_handlers = true;  // metrics and probes answer from memory
    auto server = std::make_unique<net::HttpServer>(std::move(so), std::move(handler));
    if (auto r = server->Start(); !r) return Fail(r.error().Wrap(std::string("failed to start ") + what + " server"));
    // Read back from the server because a configured port 0 is replaced by the one actually bound.
    port = server->port();
    opt_.logger.Info(std::string("Starting ") + what + " server", {{"bindAddress", address}, {"port", port.load()}});
    servers.push_back(std::move(server));
    return {};
  };
  // The handlers hold bare pointers into the manager; the servers live in Start's frame and so end
  // before it does.
  const metrics::Registry* registry = registry_.get();
  KL_TRY(serve(
      opt_.metrics_bind_address,
      [registry](const net::Request& req, net::ResponseWriter& w) { w.Send(ServeMetrics(*registry, req)); },
      metrics_port_, "metrics"));
  const HealthChecks* healthz = &healthz_;
  const HealthChecks* readyz = &readyz_;
  KL_TRY(serve(
      opt_.health_probe_bind_address,
      [healthz, readyz](const net::Request& req, net::ResponseWriter& w) {
        w.Send(ServeHealthProbes(*healthz, *readyz, req));
      },
      health_port_, "health probe"));
  return {};
}

Result<std::shared_ptr<LeaderElector>> Manager::NewLeaderElector() {
  LeaderElectionConfig lc;
  lc.lock_name = opt_.leader_election_id;
  lc.lock_namespace = opt_.leader_election_namespace;
  lc.identity = opt_.leader_election_identity;
  lc.lease_duration = opt_.lease_duration;
  lc.renew_deadline = opt_.renew_deadline;
  lc.retry_period = opt_.retry_period;
  lc.release_on_cancel = opt_.leader_election_release_on_cancel;
  lc.logger = opt_.logger.WithName("leader-election");
  // The elector keeps a bare pointer to this gauge, which stays valid because a family's children
  // are stable and the registry outlives Start.
  lc.master_status = &registry_->Gauges("leader_election_master_status",
                                        "Gauge of if the reporting system is master of the relevant lease, 0 "
                                        "indicates backup, 1 indicates master. 'name' is the string used to "
                                        "identify the lease. Please make sure to group by name.",
                                        {"name"})
                          .With({opt_.leader_election_id});
  auto elector = LeaderElector::New(api_, std::move(lc));
  if (!elector) return Fail(elector.error());
  // Shared rather than unique ownership keeps the lambda in Start that captures it copyable.
  return std::shared_ptr<LeaderElector>(std::move(*elector));
}

void Manager::LeadWhileElected(LeaderElector& elector, const std::vector<std::shared_ptr<Runnable>>& leader_only,
                               Outcome& outcome, std::stop_token stop) {
  // False means stop came first: no leader work was started and there is no Lease to release, so
  // this is not a failure.
  if (!elector.Acquire(stop)) return;
  {
    // Leader work runs under its own stop so it has ended before the Lease is released.
    std::stop_source leader_stop;
    RunnableGroup leader_group(outcome);
    elected_ = true;
    for (const auto& r : leader_only) leader_group.Run(r, leader_stop.get_token());
    // Blocks for as long as this process leads. A stop request makes it return success, and only
    // then is the leader's work told to stop.
    auto renewed = elector.Renew(stop);
    if (!renewed) {
      opt_.logger.Error(renewed.error(), "leader election lost");
      // Before the leader's work is waited for: a reconcile in progress must not go on writing
      // while another replica may already lead.
      if (opt_.on_leadership_lost) opt_.on_leadership_lost();
    }
    leader_stop.request_stop();
    leader_group.Join();
    elected_ = false;
    // After a loss the Lease is not released, as another replica may hold it by now; the error
    // makes Start fail.
    if (!renewed) {
      outcome.Failed(renewed.error());
      return;
    }
  }
  // Reached only after a clean stop with the leader's work joined, so a successor taking over at
  // once does not overlap with it.
  if (opt_.leader_election_release_on_cancel) elector.Release();
}

}  // namespace kl::runtime
