/*
 * Turns the cipher-suite text into numeric ids and supplies the client-certificate check.
 * VerifyPeerCertificate only installs a callback; CheckClientCommonName does its work later,
 * during a handshake.
 */
#include "manager/webhook_tls.h"

#include "api/names.h"

namespace kl::manager {

Result<std::vector<std::uint16_t>> ParseCipherSuites(const std::string& text) {
  std::vector<std::uint16_t> suites;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // With no comma left, npos as the count takes the rest of the text. "A,,B" gives "A", "" and
    // "B", and an empty text still gives one empty piece to look up.
    auto id = runtime::CipherSuiteFromName(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (!id) return Fail(id.error());
    suites.push_back(*id);
    if (comma == std::string::npos) return suites;
    start = comma + 1;
  }
}

void VerifyPeerCertificate(runtime::TlsConfig& config) {
  auto log = log::ProcessLogger().WithName("setup");
  log.Info("setting up certificate verification");
  // The logger is captured by value because the callback outlives this function.
  config.verify_peer_certificate = [log](const std::vector<std::vector<runtime::CertificateInfo>>& chains) {
    return CheckClientCommonName(chains, log);
  };
}

Result<void> CheckClientCommonName(const std::vector<std::vector<runtime::CertificateInfo>>& verified_chains,
                                   const log::Logger& log) {
  // Both levels are tested before front() is used, which is undefined on an empty vector. The
  // first certificate of a chain is the peer's own.
  if (!verified_chains.empty() && !verified_chains.front().empty()) {
    const std::string& cn = verified_chains.front().front().subject_common_name;
    if (cn == api::WebhookClientCommonName) return {};
    log.Error(Error::New("unauthorized"), "unauthorized client CN: " + cn);
    return Fail("unauthorized client CN: " + cn);
  }
  log.Error(Error::New("invalid"), "no verified chains found in the certificate");
  return Fail("no verified chains");
}

}  // namespace kl::manager
