// The TLS material of a connection, checked when a client is built so that a CA or key pair that
// cannot be used fails there, with the texts Go's transport gives, rather than at the first request.
#pragma once

#include <string>

#include "base/result.h"

namespace kl::kube {

// The root certificates to trust from PEM text: every CERTIFICATE block that loads, re-encoded as
// PEM (other blocks are skipped, as Go's certificate pool does). None loading fails with
// "unable to load root certificates: " and why.
Result<std::string> LoadCaBundle(const std::string& pem);

// The client certificate and its private key must both load and belong together.
Result<void> CheckClientCertificate(const std::string& cert_pem, const std::string& key_pem);

}  // namespace kl::kube
