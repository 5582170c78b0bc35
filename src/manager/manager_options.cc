/*
 * Ties the manager's settings to the command line. Two address flags are bound to the command
 * itself, the rest are registered process-wide, and both kinds are handed the address of the
 * variable they set. The cipher-suite text lives outside ManagerOptions, so every instance shares
 * it.
 */
#include "manager/manager_options.h"

#include <CLI/CLI.hpp>

#include "base/flag_registry.h"
#include "runtime/tls_config.h"

namespace kl::manager {

// The function-local static is built on first use and lives until the process exits, so its
// address can be registered as a flag target.
std::string& TlsCipherSuites() {
  static std::string value = DefaultTlsCipherSuites;
  return value;
}

std::string TlsCipherSuitesHelp() {
  std::string names;
  for (const auto& n : runtime::AcceptedCipherSuiteNames()) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return "Comma-separated list of cipher suites for the server. If omitted, the default TLS library cipher "
         "suites will be used.\nPossible values are " +
         names + ".";
}

// The flags point into this object, so it must stay at the same address until parsing is done;
// NewCommand holds it in a shared_ptr for that.
void ManagerOptions::BindFlags(CLI::App& command) {
  command.add_option("--metrics-addr", MetricsAddr, "The address the metric endpoint binds to")
      ->capture_default_str();
  command.add_option("--health-probe-addr", HealthProbeAddr, "The address the probe endpoint binds to")
      ->capture_default_str();
  BindProcessFlags();
}

void ManagerOptions::BindProcessFlags() {
  auto& registry = FlagRegistry::Process();
  registry.Add({"enable-leader-election",
                "Enable leader election for controller manager. Enabling this will ensure there is only one active "
                "controller manager.",
                &EnableLeaderElection});
  registry.Add({"webhook-port", "Webhook server port (set to 0 to disable)", &WebhookPort});
  registry.Add({"tls-cipher-suites", TlsCipherSuitesHelp(), &TlsCipherSuites()});
  registry.Add({"webhook-client-verification", "Enable client cert authentication of apiserver to webhook",
                &WebhookClientVerification});
}

}  // namespace kl::manager
