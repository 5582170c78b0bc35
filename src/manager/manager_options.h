// The options of the `manager` command and their flags. --metrics-addr and --health-probe-addr stay
// on the command; the other four settings go into the process-wide flag registry and so become
// global flags.
#pragma once

#include <string>

#include "base/result.h"
#include "kube/rest_config.h"
#include "runtime/manager.h"

namespace CLI {  // NOLINT(readability-identifier-naming): the command-line library's own namespace
class App;
}

namespace kl::manager {

// The six suites the webhook server accepts unless told otherwise.
inline constexpr const char* DefaultTlsCipherSuites =
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
    "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384";

// The Lease that replicas of the operator elect their leader on, in the operator namespace.
inline constexpr const char* LeaderElectionID = "kessaro-lumora-operator-leader";

struct ManagerOptions {
  std::string MetricsAddr = "0";
  // Serves /healthz and /readyz; "0" turns the endpoint off.
  std::string HealthProbeAddr = "0";
  bool EnableLeaderElection = false;
  int WebhookPort = 0;
  bool WebhookClientVerification = true;

  // Binds --metrics-addr and --health-probe-addr to the command and the other settings to the
  // process-wide registry; each flag's default is the field's value now.
  void BindFlags(CLI::App& command);
  // The process-wide part of BindFlags: --enable-leader-election, --webhook-port,
  // --tls-cipher-suites and --webhook-client-verification.
  void BindProcessFlags();

  // Runs the operator until the first interrupt or termination signal. Failures end the process with
  // exit code 1 after logging; a clean stop returns no error.
  Result<void> Run();

  // The controller-manager options: scheme, metrics and probe addresses, leader election and the
  // webhook server with its TLS settings (these read the cluster's capability report in webhook mode).
  Result<runtime::ManagerOptions> createManagerBuildOptions(const kube::RestConfig& config) const;
};

// The process-wide cipher-suite text of --tls-cipher-suites.
std::string& TlsCipherSuites();

// Help text of --tls-cipher-suites: what the flag is, then every accepted name, sorted.
std::string TlsCipherSuitesHelp();

}  // namespace kl::manager
