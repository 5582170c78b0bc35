// Certificate generation for tests and the API server simulator: a self-signed CA, server
// certificates for loopback names and client certificates carrying a user (CN) and groups (O).
// Keys are ECDSA P-256; everything is PEM in memory.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kl::net {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

struct CertRequest {
  std::string common_name;
  std::vector<std::string> organizations;
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  int valid_days = 365;
  int valid_from_days = 0;  // negative backdates notBefore (e.g. to make an expired certificate)
};

Result<CertKey> MakeCa(const std::string& common_name, int valid_days = 3650);
// Server certificate signed by `ca` (serverAuth); defaults the SANs to localhost and 127.0.0.1.
Result<CertKey> IssueServerCert(const CertKey& ca, CertRequest request = {});
// Client certificate signed by `ca` (clientAuth) with CN = user and one O per group.
Result<CertKey> IssueClientCert(const CertKey& ca, const std::string& user, const std::vector<std::string>& groups = {});

}  // namespace kl::net
