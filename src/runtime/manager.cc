#include "runtime/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#include "net/http_server.h"
#include "runtime/leader_election.h"

namespace kl::runtime {

namespace {

class ControllerRunnable final : public Runnable {
 public:
  explicit ControllerRunnable(Controller* c) : c_(c) {}
  Result<void> Start(std::stop_token stop) override { return c_->Start(stop); }

 private:
  Controller* c_;
};

class WebhookRunnable final : public Runnable {
 public:
  explicit WebhookRunnable(WebhookServer* s) : s_(s) {}
  Result<void> Start(std::stop_token stop) override { return s_->Start(stop); }
  [[nodiscard]] bool NeedLeaderElection() const override { return false; }

 private:
  WebhookServer* s_;
};

std::vector<std::string> QueryAll(const std::string& query, const std::string& key) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) out.push_back(eq == std::string::npos ? "" : part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Collects the first failure and wakes the waiting Start.
struct Outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> error;
  void Failed(Error e) {
    std::lock_guard<std::mutex> l(mu);
    if (!error) error = std::move(e);
    cv.notify_all();
  }
};

}  // namespace

Result<std::pair<std::string, int>> ParseBindAddress(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit) || port.size() > 5) {
    return Fail("invalid bind address " + address);
  }
  int p = std::stoi(port);
  if (p > 65535) return Fail("invalid bind address " + address);
  return std::make_pair(host.empty() ? std::string("0.0.0.0") : host, p);
}

Result<std::unique_ptr<Manager>> Manager::New(std::shared_ptr<ApiClient> api, ManagerOptions options) {
  if (!api) return Fail("must specify a cluster connection");
  if (options.leader_election && options.leader_election_id.empty()) {
    return Fail("LeaderElectionID must be configured");
  }
  if (options.leader_election && options.leader_election_namespace.empty()) {
    return Fail("unable to find leader election namespace: not running in-cluster, please specify "
                "LeaderElectionNamespace");
  }
  for (const auto* addr : {&options.metrics_bind_address, &options.health_probe_bind_address}) {
    if (!addr->empty() && *addr != "0") KL_TRY(ParseBindAddress(*addr));
  }
  return std::unique_ptr<Manager>(new Manager(std::move(api), std::move(options)));
}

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

Manager::~Manager() {
  events_->Shutdown();
  controllers_.clear();
}

EventRecorder Manager::GetEventRecorderFor(const std::string& name) { return events_->NewRecorder(name); }

void Manager::Add(std::shared_ptr<Runnable> runnable) {
  std::lock_guard<std::mutex> l(mu_);
  runnables_.push_back(std::move(runnable));
}

Controller& Manager::NewController(const std::string& name, std::shared_ptr<Reconciler> reconciler,
                                   ControllerOptions options) {
  if (!options.logger.Enabled()) options.logger = opt_.logger;
  if (options.metrics == nullptr) options.metrics = registry_.get();
  options.cache_sync_timeout = std::min(options.cache_sync_timeout, opt_.cache_sync_timeout);
  auto c = std::make_unique<Controller>(name, std::move(reconciler), std::move(options));
  Controller& ref = *c;
  std::lock_guard<std::mutex> l(mu_);
  controllers_.push_back(std::move(c));
  runnables_.push_back(std::make_shared<ControllerRunnable>(&ref));
  return ref;
}

Result<void> Manager::Start(std::stop_token stop) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return Fail("manager already started");
    started_ = true;
  }
  auto log = opt_.logger;
  std::stop_source internal;
  std::stop_callback forward(stop, [&internal] { internal.request_stop(); });
  Outcome outcome;

  // Metrics and health endpoints.
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  auto serve = [&](const std::string& address, net::Handler handler, std::atomic<int>& port,
                   const char* what) -> Result<void> {
    if (address.empty() || address == "0") return {};
    auto hp = ParseBindAddress(address);
    if (!hp) return Fail(hp.error());
    net::ServerOptions so;
    so.address = hp->first;
    so.port = static_cast<std::uint16_t>(hp->second);
    auto server = std::make_unique<net::HttpServer>(std::move(so), std::move(handler));
    if (auto r = server->Start(); !r) return Fail(r.error().Wrap(std::string("failed to start ") + what + " server"));
    port = server->port();
    log.Info(std::string("Starting ") + what + " server", {{"bindAddress", address}, {"port", port.load()}});
    servers.push_back(std::move(server));
    return {};
  };
  metrics::Registry* reg = registry_.get();
  KL_TRY(serve(
      opt_.metrics_bind_address,
      [reg](const net::Request& req, net::ResponseWriter& w) {
        if (req.path != "/metrics") {
          w.Send({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
          return;
        }
        w.Send({200, {{"Content-Type", std::string(metrics::kContentType)}}, reg->Render()});
      },
      metrics_port_, "metrics"));
  HealthChecks* healthz = &healthz_;
  HealthChecks* readyz = &readyz_;
  KL_TRY(serve(
      opt_.health_probe_bind_address,
      [healthz, readyz](const net::Request& req, net::ResponseWriter& w) {
        const HealthChecks* checks = nullptr;
        std::string sub;
        for (auto [prefix, c] : {std::pair{std::string("/healthz"), healthz}, std::pair{std::string("/readyz"), readyz}}) {
          if (req.path == prefix || req.path.rfind(prefix + "/", 0) == 0) {
            checks = c;
            sub = req.path.substr(prefix.size());
          }
        }
        if (checks == nullptr) {
          w.Send({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
          return;
        }
        auto a = checks->Serve(sub, req.Query("verbose").has_value(), QueryAll(req.query, "exclude"));
        w.Send({a.status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                a.body});
      },
      health_port_, "health probe"));

  std::vector<std::jthread> threads;
  // Runs a component on its own thread in `into`; a failure stops everything.
  auto run_in = [&internal, &outcome](std::vector<std::jthread>& into, std::shared_ptr<Runnable> r,
                                      std::stop_token token) {
    into.emplace_back([r, token, &internal, &outcome] {
      auto res = r->Start(token);
      if (!res) {
        outcome.Failed(res.error());
        internal.request_stop();
      }
    });
  };
  auto run = [&](std::shared_ptr<Runnable> r) { run_in(threads, std::move(r), internal.get_token()); };

  // Components that do not wait for leadership: the webhook server and the cache.
  std::vector<std::shared_ptr<Runnable>> leader_only;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (opt_.webhook_server->HasHandlers()) run(std::make_shared<WebhookRunnable>(opt_.webhook_server.get()));
    for (auto& r : runnables_) {
      if (r->NeedLeaderElection()) {
        leader_only.push_back(r);
      } else {
        run(r);
      }
    }
  }
  threads.emplace_back([this, &internal] { cache_->Start(internal.get_token()); });


  if (opt_.leader_election) {
    LeaderElectionConfig lc;
    lc.lock_name = opt_.leader_election_id;
    lc.lock_namespace = opt_.leader_election_namespace;
    lc.identity = opt_.leader_election_identity;
    lc.lease_duration = opt_.lease_duration;
    lc.renew_deadline = opt_.renew_deadline;
    lc.retry_period = opt_.retry_period;
    lc.release_on_cancel = opt_.leader_election_release_on_cancel;
    lc.logger = log.WithName("leader-election");
    lc.master_status = &registry_->Gauges("leader_election_master_status",
                                          "Gauge of if the reporting system is master of the relevant lease, 0 "
                                          "indicates backup, 1 indicates master. 'name' is the string used to "
                                          "identify the lease. Please make sure to group by name.",
                                          {"name"})
                            .With({opt_.leader_election_id});
    auto elector = LeaderElector::New(api_, std::move(lc));
    if (!elector) {
      internal.request_stop();
      threads.clear();
      return Fail(elector.error());
    }
    std::shared_ptr<LeaderElector> le = std::move(*elector);
    threads.emplace_back([&, le] {
      if (!le->Acquire(internal.get_token())) return;
      // Leader work runs under its own token so it has stopped before the Lease is released.
      std::stop_source leader_stop;
      std::vector<std::jthread> leader_threads;
      elected_ = true;
      for (auto& r : leader_only) run_in(leader_threads, r, leader_stop.get_token());
      auto r = le->Renew(internal.get_token());
      if (!r) {
        log.Error(r.error(), "leader election lost");
        if (opt_.on_leadership_lost) opt_.on_leadership_lost();
      }
      leader_stop.request_stop();
      leader_threads.clear();
      elected_ = false;
      if (!r) {
        outcome.Failed(r.error());
        internal.request_stop();
        return;
      }
      if (opt_.leader_election_release_on_cancel) le->Release();
    });
  } else {
    elected_ = true;
    for (auto& r : leader_only) run(r);
  }

  {
    std::unique_lock<std::mutex> l(outcome.mu);
    outcome.cv.wait(l, internal.get_token(), [&] { return outcome.error.has_value(); });
  }
  internal.request_stop();
  threads.clear();  // joins every component
  for (auto& s : servers) s->Stop();
  events_->Flush(std::chrono::seconds(5));
  elected_ = false;
  std::lock_guard<std::mutex> l(outcome.mu);
  if (outcome.error) return Fail(*outcome.error);
  return {};
}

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
  KL_TRY(primary_->shape.Validate());
  for (const auto& w : watches_) KL_TRY(w.shape.Validate());
  std::string name = name_;
  if (name.empty()) {
    name = primary_->gvk.kind;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Controller& c = mgr_.NewController(name, std::move(reconciler), std::move(options_));
  auto add = [&](WatchSpec& w) {
    auto preds = w.predicates;
    preds.insert(preds.end(), global_.begin(), global_.end());
    c.Watch(&mgr_.GetCache().GetInformer(w.gvk, w.shape), std::move(w.handler), std::move(preds));
  };
  add(*primary_);
  for (auto& w : watches_) add(w);
  return &c;
}

}  // namespace kl::runtime
