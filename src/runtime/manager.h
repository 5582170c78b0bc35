// The manager owns what controllers and webhooks share: the API connection, the cache, the cached
// client, event recorders, the webhook server, metrics and health endpoints and leader election. Start
// runs everything until the stop token ends or a component fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "kube/scheme.h"
#include "runtime/api_client.h"
#include "runtime/cache.h"
#include "runtime/controller.h"
#include "runtime/event_recorder.h"
#include "runtime/health.h"
#include "runtime/metrics.h"
#include "runtime/runnable_group.h"
#include "runtime/webhook_server.h"

namespace kl::net {
class HttpServer;
}  // namespace kl::net

namespace kl::runtime {

class LeaderElector;

struct ManagerOptions {
  const kube::Scheme* scheme = nullptr;
  // "host:port" or ":port"; "0" (or empty) turns the endpoint off. Port 0 after a colon picks a free port.
  std::string metrics_bind_address = "0";
  std::string health_probe_bind_address = "0";
  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;
  bool leader_election_release_on_cancel = false;
  std::string leader_election_identity;  // empty: host name + "_" + random UUID
  Duration lease_duration = std::chrono::seconds(15);
  Duration renew_deadline = std::chrono::seconds(10);
  Duration retry_period = std::chrono::seconds(2);
  // Called as soon as the Lease is lost, before the leader's work is stopped and waited for. A
  // process should end here: a reconcile still running would go on writing while another replica
  // may already lead. Unset, Start stops the leader's work and returns "leader election lost".
  std::function<void()> on_leadership_lost;
  std::shared_ptr<WebhookServer> webhook_server;  // default: a server with default options
  InformerOptions informer_defaults;
  // Whole objects in every informer (CacheOptions::whole_objects): a benchmark's reference only.
  bool whole_object_caches = false;
  EventBroadcasterOptions events;
  Duration cache_sync_timeout = std::chrono::minutes(2);
  log::Logger logger;
};

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(std::shared_ptr<ApiClient> api, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reads served from the cache for kinds it holds; everything else goes to the API server.
  [[nodiscard]] std::shared_ptr<Reader> GetClient() const { return client_; }
  // Straight to the API server.
  [[nodiscard]] std::shared_ptr<ApiClient> GetAPIReader() const { return api_; }
  [[nodiscard]] Cache& GetCache() { return *cache_; }
  [[nodiscard]] const kube::Scheme* GetScheme() const { return opt_.scheme; }
  [[nodiscard]] EventRecorder GetEventRecorderFor(const std::string& name);
  [[nodiscard]] WebhookServer& GetWebhookServer() { return *opt_.webhook_server; }
  [[nodiscard]] metrics::Registry& GetMetrics() { return *registry_; }
  [[nodiscard]] const log::Logger& GetLogger() const { return opt_.logger; }
  [[nodiscard]] EventBroadcaster& GetEventBroadcaster() { return *events_; }

  void Add(std::shared_ptr<Runnable> runnable);
  // A controller run by this manager (leader-only), with the manager's logger, metrics and sync timeout.
  Controller& NewController(const std::string& name, std::shared_ptr<Reconciler> reconciler,
                            ControllerOptions options = {});
  void AddHealthzCheck(const std::string& name, HealthCheck check) { healthz_.Add(name, std::move(check)); }
  void AddReadyzCheck(const std::string& name, HealthCheck check) { readyz_.Add(name, std::move(check)); }

  Result<void> Start(std::stop_token stop);

  // Bound ports once Start is under way (0 when off or not yet listening).
  [[nodiscard]] int metrics_port() const { return metrics_port_.load(); }
  [[nodiscard]] int health_port() const { return health_port_.load(); }
  // True while this process leads (always true without leader election once started).
  [[nodiscard]] bool Elected() const { return elected_.load(); }

 private:
  Manager(std::shared_ptr<ApiClient> api, ManagerOptions options);
  // The metrics and health-probe servers, those that are on.
  Result<void> StartEndpoints(std::vector<std::unique_ptr<net::HttpServer>>& servers);
  Result<std::shared_ptr<LeaderElector>> NewLeaderElector();
  // Waits for the Lease, runs the leader-only components while it is renewed, stops them before it
  // is released. Losing the Lease fails the outcome.
  void LeadWhileElected(LeaderElector& elector, const std::vector<std::shared_ptr<Runnable>>& leader_only,
                        Outcome& outcome, std::stop_token stop);

  std::shared_ptr<ApiClient> api_;
  ManagerOptions opt_;
  std::unique_ptr<metrics::Registry> registry_;
  std::unique_ptr<Cache> cache_;
  std::shared_ptr<CachedClient> client_;
  std::unique_ptr<EventBroadcaster> events_;
  HealthChecks healthz_;
  HealthChecks readyz_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::atomic<int> metrics_port_{0};
  std::atomic<int> health_port_{0};
  std::atomic<bool> elected_{false};
  bool started_ = false;
};

// Parses "host:port", ":port" (all interfaces) or "port". Error on anything else.
Result<std::pair<std::string, int>> ParseBindAddress(const std::string& address);

}  // namespace kl::runtime
