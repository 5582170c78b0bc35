// createManagerBuildOptions: what the controller manager is built with.
#include <cstdio>
#include <cstdlib>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "manager/capability.h"
#include "manager/leader_namespace.h"
#include "manager/manager_options.h"
#include "manager/webhook_tls.h"

namespace kl::manager {

namespace {

// The manager's registry, shared without copying (it lives as long as the process).
std::shared_ptr<const kube::Scheme> SharedManagerScheme() {
  return {std::shared_ptr<const void>(), &api::ManagerScheme()};
}

}  // namespace

Result<runtime::ManagerOptions> ManagerOptions::createManagerBuildOptions(const kube::RestConfig& config) const {
  auto setup = log::ProcessLogger().WithName("setup");
  runtime::ManagerOptions options;
  options.scheme = &api::ManagerScheme();
  options.metrics_bind_address = MetricsAddr;
  options.health_probe_bind_address = HealthProbeAddr;
  options.leader_election = EnableLeaderElection;
  options.logger = log::ProcessLogger();
  if (EnableLeaderElection) {
    // A fixed Lease in the operator namespace, a fresh identity per process (host name and a random
    // part), and the Lease handed back on a clean stop so that a successor takes over at once. When
    // no namespace is found the manager refuses to start.
    options.leader_election_id = LeaderElectionID;
    if (auto client = kube::Client::New(config, SharedManagerScheme())) {
      options.leader_election_namespace = LeaderElectionNamespace(*client);
    }
    options.leader_election_release_on_cancel = true;
    // A lost Lease ends the process at once, without waiting for the reconcile in progress: the
    // other replica may take the Lease as soon as it runs out, and two leaders must never write.
    options.on_leadership_lost = [] {
      std::fflush(nullptr);
      std::_Exit(1);
    };
  }

  runtime::WebhookServerOptions server;
  server.logger = log::ProcessLogger().WithName("webhook-server");
  // The change-tracking webhook decides from the manager's caches (an update it would change is
  // confirmed by the API server, through the client, which says so before it waits).
  server.quick_handlers = true;
  if (WebhookPort == 0) {
    server.port = 0;
    options.webhook_server = std::make_shared<runtime::WebhookServer>(std::move(server));
    return options;
  }

  auto suites = ParseCipherSuites(TlsCipherSuites());
  if (!suites) return Fail(suites.error());
  auto min_version = runtime::TlsVersionFromName("VersionTLS12");
  if (!min_version) return Fail(min_version.error());
  server.tls_opts.emplace_back([suites = *suites, min = *min_version](runtime::TlsConfig& tls) {
    tls.min_version = min;
    tls.cipher_suites = suites;
  });

  auto client = kube::Client::New(config, SharedManagerScheme());
  if (!client) {
    setup.Error(client.error(), "failed to create k8s client to check capability");
    return Fail(client.error());
  }
  auto enabled = IsCorvelCapabilityEnabled(*client, api::WebhookAuthCapability);
  if (!enabled) return Fail(enabled.error().Wrap("failed while fetching the capability for kessaro webhook"));
  if (*enabled && WebhookClientVerification) {
    setup.Info(
        "Capability of the Cluster to support certification verification is true and webhook client verfication is "
        "enabled");
    server.client_ca_name = api::WebhookClientCAFile;
    server.tls_opts.emplace_back(VerifyPeerCertificate);
  }
  setup.Info("WebhookPort and ClientVerification",
             {{"port", WebhookPort}, {"clientVerification", WebhookClientVerification}});
  setup.Info("Client cert config",
             {{"expectedCN", api::WebhookClientCommonName}, {"clientCAFile", api::WebhookClientCAFile}});
  server.port = WebhookPort;
  options.webhook_server = std::make_shared<runtime::WebhookServer>(std::move(server));
  return options;
}

}  // namespace kl::manager
