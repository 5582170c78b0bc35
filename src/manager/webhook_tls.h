// The webhook server's TLS policy: the cipher-suite text of --tls-cipher-suites, and the check that
// admits only the API server's client certificate by its subject common name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "runtime/tls_config.h"

namespace kl::manager {

// Splits at every "," (nothing trimmed) and translates each piece, in order; the first piece that is
// not an accepted name fails with "Cipher suite <piece> not supported or doesn't exist".
Result<std::vector<std::uint16_t>> ParseCipherSuites(const std::string& text);

// TLS option: installs CheckClientCommonName as the per-handshake check.
void VerifyPeerCertificate(runtime::TlsConfig& config);

// Accepts a handshake whose first verified chain starts with a certificate whose subject common
// name is exactly WebhookClientCommonName; logs and refuses anything else.
Result<void> CheckClientCommonName(const std::vector<std::vector<runtime::CertificateInfo>>& verified_chains,
                                   const log::Logger& log);

}  // namespace kl::manager
