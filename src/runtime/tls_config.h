// The webhook server's TLS configuration as option functions see it, with the standard (IANA) cipher
// suite names and TLS version names used on command lines, and their OpenSSL equivalents.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl::runtime {

// What a per-handshake check learns about one certificate of a verified chain.
struct CertificateInfo {
  std::string subject_common_name;
  std::vector<std::string> organizations;
  std::string issuer_common_name;
};
// Verified chains, each leaf first. Returning an error refuses the handshake.
using VerifyPeerFunc = std::function<Result<void>(const std::vector<std::vector<CertificateInfo>>& verified_chains)>;

inline constexpr std::uint16_t kVersionTLS10 = 0x0301;
inline constexpr std::uint16_t kVersionTLS11 = 0x0302;
inline constexpr std::uint16_t kVersionTLS12 = 0x0303;
inline constexpr std::uint16_t kVersionTLS13 = 0x0304;

struct TlsConfig {
  std::uint16_t min_version = 0;            // 0: the library default (TLS 1.2)
  std::vector<std::uint16_t> cipher_suites;  // empty: the library default
  VerifyPeerFunc verify_peer_certificate;   // runs after chain verification, once per handshake
};
using TlsOption = std::function<void(TlsConfig&)>;

// Suite number for a name: every IANA name of the secure and insecure lists plus the two older
// CHACHA20 aliases, matched exactly. Unknown: "Cipher suite <name> not supported or doesn't exist".
Result<std::uint16_t> CipherSuiteFromName(const std::string& name);
// Every accepted name, sorted.
std::vector<std::string> AcceptedCipherSuiteNames();
// The IANA name of a suite number ("" if unknown).
std::string CipherSuiteName(std::uint16_t id);
// The OpenSSL name of a suite (TLS 1.3 suites keep their IANA name); "" if unknown.
std::string OpenSslCipherName(std::uint16_t id);
bool IsTls13Suite(std::uint16_t id);
// "VersionTLS10" ... "VersionTLS13".
Result<std::uint16_t> TlsVersionFromName(const std::string& name);

}  // namespace kl::runtime
