/*
 * Loads certificates and keys from PEM held in memory. MakeServerContext configures a context
 * once; later, when a client presents a certificate, OpenSSL calls VerifyCallback during the
 * handshake, which finds the hook in the context's ex data, describes the leaf with
 * DescribeCertificate and lets the hook refuse it. Failure texts come from the calling thread's
 * OpenSSL error queue, so stale entries are cleared before they could be reported for a later
 * step.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace kl::net {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the string's own bytes without copying them, so `pem` must outlive it unchanged.
BioPtr MemBio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

std::string NameEntry(X509_NAME* name, int nid) {
  if (name == nullptr) return {};
  // Starting from -1 finds the first match: of two CN entries, the first counts.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string OneLine(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating NUL, so it is copied by length
  // while `bio` lives.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Registered once per process, on first use; storing and looking up the hook must use the same
// index.
int ex_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this as it checks each chain certificate. It can turn a pass into a refusal, but
// hands a failure back unchanged.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 1) return preverify_ok;
  // Depth 0 is the leaf. With leaf, intermediate and root, depths 2 and 1 return here and the hook
  // waits for 0.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 1;
  auto* hook = static_cast<const PeerHook*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ex_index()));
  if (hook == nullptr || !*hook) return 1;
  PeerCertificate peer = DescribeCertificate(X509_STORE_CTX_get_current_cert(store));
  // The chain below starts with the leaf too, which would otherwise be listed twice.
  peer.chain_subjects.clear();
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      peer.chain_subjects.push_back(OneLine(X509_get_subject_name(sk_X509_value(chain, i))));
    }
  }
  if (!(*hook)(peer).empty()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

std::string TakeOpenSslError() {
  unsigned long code = 0;
  // The queue gives its oldest entry first, so the last non-zero code is the newest.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

PeerCertificate DescribeCertificate(X509* cert) {
  PeerCertificate peer;
  if (cert == nullptr) return peer;
  X509_NAME* subject = X509_get_subject_name(cert);
  peer.subject_cn = NameEntry(subject, NID_commonName);
  // Each search resumes after the previous match: with O entries at 1 and 3, `idx` goes 1, 3, then
  // -1, which ends the loop.
  for (int idx = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1); idx >= 0;
       idx = X509_NAME_get_index_by_NID(subject, NID_organizationName, idx)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      peer.organizations.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  peer.issuer_cn = NameEntry(X509_get_issuer_name(cert), NID_commonName);
  peer.chain_subjects.push_back(OneLine(subject));
  return peer;
}

Result<SslCtxPtr> MakeServerContext(const TlsOptions& options, const PeerHook* hook) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("creating TLS context: " + TakeOpenSslError());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_min_proto_version(ctx.get(), options.min_version == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (!options.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx.get(), options.cipher_list.c_str()) != 1) {
    return Fail("setting cipher list " + options.cipher_list + ": " + TakeOpenSslError());
  }

  BioPtr cert_bio = MemBio(options.cert_chain_pem);
  X509* leaf = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return Fail("reading certificate: " + TakeOpenSslError());
  int rc = SSL_CTX_use_certificate(ctx.get(), leaf);
  // The context took its own reference, so ours is dropped whether or not the call succeeded.
  X509_free(leaf);
  if (rc != 1) return Fail("using certificate: " + TakeOpenSslError());
  // Reading goes on in the same BIO, just past the leaf. On success the context owns `extra`; only
  // a refused one is freed here.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return Fail("adding chain certificate: " + TakeOpenSslError());
    }
  }
  ERR_clear_error();  // end of PEM input
  BioPtr key_bio = MemBio(options.key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail("reading private key: " + TakeOpenSslError());
  rc = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (rc != 1) return Fail("using private key: " + TakeOpenSslError());
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return Fail("private key does not match certificate");

  if (!options.client_ca_pem.empty() && options.client_auth != ClientAuth::kNone) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    BioPtr ca_bio = MemBio(options.client_ca_pem);
    int added = 0;
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    while (X509* ca = PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
      ++added;
    }
    ERR_clear_error();
    if (added == 0) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Fail("client CA: no certificate found in PEM");
    }
    // The context now owns `names`, so only the failure path above frees them.
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // This mode alone requests a certificate but accepts a client that sends none; the extra flag
    // makes that fail the handshake.
    int mode = SSL_VERIFY_PEER;
    if (options.client_auth == ClientAuth::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, VerifyCallback);
    SSL_CTX_set_ex_data(ctx.get(), ex_index(), const_cast<PeerHook*>(hook));
  }
  return ctx;
}

}  // namespace kl::net
