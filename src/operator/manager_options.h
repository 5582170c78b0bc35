// The options of the `manager` command and their flags. --metrics-addr stays on the command; the
// other four settings go into the process-wide flag registry and so become global flags.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace kl::op {

// The six suites the webhook server accepts unless told otherwise.
inline constexpr const char* DefaultTlsCipherSuites =
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
    "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384";

struct ManagerOptions {
  std::string MetricsAddr = "0";
  bool EnableLeaderElection = false;
  int WebhookPort = 0;
  bool WebhookClientVerification = true;

  // Binds --metrics-addr to the command and the other settings to the process-wide registry; each
  // flag's default is the field's value now.
  void BindFlags(CLI::App& command);
  // The process-wide part of BindFlags: --enable-leader-election, --webhook-port,
  // --tls-cipher-suites and --webhook-client-verification.
  void BindProcessFlags();
};

// The process-wide cipher-suite text of --tls-cipher-suites.
std::string& TlsCipherSuites();

// Help text of --tls-cipher-suites: what the flag is, then every accepted name, sorted.
std::string TlsCipherSuitesHelp();

}  // namespace kl::op
