// TLS settings shared by every server this program runs (webhook, metrics, the test API server):
// certificate chain and key as PEM in memory, protocol floor, TLS 1.2 cipher list, optional
// client-certificate verification and a per-handshake hook that may refuse a verified peer.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kl::net {

// What the server learned about a peer's verified certificate chain.
struct PeerCertificate {
  std::string subject_cn;                  // leaf subject common name
  std::vector<std::string> organizations;  // leaf subject O entries, in order
  std::string issuer_cn;                   // leaf issuer common name
  std::vector<std::string> chain_subjects; // one-line subject of each chain entry, leaf first
};

enum class TlsVersion { kTls12, kTls13 };

enum class ClientAuth {
  kNone,     // no client certificate requested
  kRequest,  // asked for and verified when given; connections without one are accepted
  kRequire,  // required and verified
};

// Returns an empty string to accept the peer, or a reason to refuse the handshake.
using PeerHook = std::function<std::string(const PeerCertificate&)>;

struct TlsOptions {
  std::string cert_chain_pem;  // leaf first, then intermediates
  std::string key_pem;
  TlsVersion min_version = TlsVersion::kTls12;
  std::string cipher_list;     // OpenSSL names for TLS 1.2, colon-separated; empty = OpenSSL default
  std::string client_ca_pem;   // non-empty turns on client verification (kRequire unless client_auth says otherwise)
  ClientAuth client_auth = ClientAuth::kRequire;
  PeerHook peer_hook;          // called once per handshake with the verified leaf, when there is one
};

}  // namespace kl::net
