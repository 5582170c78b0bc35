/*
 * Translates between the command-line name, the 16-bit number and the OpenSSL name of a cipher
 * suite, all held in one table. Names are parsed to numbers on the way in, and the webhook server
 * turns numbers into OpenSSL names when it builds its cipher list. The lookups scan the table from
 * the top and take the first match, so row order matters where two rows share a number.
 */
#include "runtime/tls_config.h"

#include <algorithm>
#include <array>

namespace kl::runtime {

namespace {

struct Suite {
  const char* name;
  std::uint16_t id;
  const char* openssl;
};

// Secure and insecure suites of the Go TLS stack, then the two older aliases.
constexpr std::array<Suite, 27> kSuites{{
    {"TLS_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

}  // namespace

Result<std::uint16_t> CipherSuiteFromName(const std::string& name) {
  for (const auto& s : kSuites) {
    if (name == s.name) return s.id;
  }
  return Fail("Cipher suite " + name + " not supported or doesn't exist");
}

std::vector<std::string> AcceptedCipherSuiteNames() {
  std::vector<std::string> out;
  for (const auto& s : kSuites) out.emplace_back(s.name);
  std::sort(out.begin(), out.end());
  return out;
}

// 0xCCA8 and 0xCCA9 each occur twice, and the full name stands above its alias. The alias
// TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305 therefore parses to 0xCCA8 and comes back as
// TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256; moving the aliases up would change that.
std::string CipherSuiteName(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return s.name;
  }
  return "";
}

std::string OpenSslCipherName(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return s.openssl;
  }
  return "";
}

// Tests the number range and not the table: 0x1304 and 0x1305 count as TLS 1.3 although no row has
// them and their name lookups return "".
bool IsTls13Suite(std::uint16_t id) { return id >= 0x1301 && id <= 0x1305; }

// Matches the exact spelling, so "versiontls12" or "1.2" is an error. The numbers grow with the
// version, which lets callers compare them with >=.
Result<std::uint16_t> TlsVersionFromName(const std::string& name) {
  if (name == "VersionTLS10") return kVersionTLS10;
  if (name == "VersionTLS11") return kVersionTLS11;
  if (name == "VersionTLS12") return kVersionTLS12;
  if (name == "VersionTLS13") return kVersionTLS13;
  return Fail("unknown TLS version " + name);
}

}  // namespace kl::runtime
