// Builds OpenSSL server contexts from TlsOptions and reads peer certificates. Internal to kl_net and
// its tests.
#pragma once

#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/result.h"
#include "net/tls_options.h"

namespace kl::net {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context with the certificate, key, protocol floor, ciphers and client verification set.
// The hook in `options.peer_hook` must outlive the context.
Result<SslCtxPtr> MakeServerContext(const TlsOptions& options, const PeerHook* hook);

// Subject CN, O entries and issuer CN of a certificate.
PeerCertificate DescribeCertificate(X509* cert);

// The newest OpenSSL error queue entry as text, clearing the queue.
std::string TakeOpenSslError();

}  // namespace kl::net
