/*
 * Builds X.509 certificates with OpenSSL and returns them with their keys as PEM text. The three
 * public functions differ only in the request, usage and signer they pass to Build, which makes a
 * fresh key each time. Issuing first parses the CA's PEM through LoadCa, and those parsed objects
 * must stay alive until Build returns. Failures carry the text of OpenSSL's error queue.
 */
#include "net/cert_gen.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "net/tls_context.h"

namespace kl::net {
namespace {

// Makes an OpenSSL free function part of the deleter's type, so each unique_ptr stays
// pointer-sized and early returns release everything.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Del<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("writing key: " + TakeOpenSslError());
  }
  return BioText(bio.get());
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return Fail("writing certificate: " + TakeOpenSslError());
  return BioText(bio.get());
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to find the keys: "hash" reads the subject's public key,
  // "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a duplicate, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Borrowed pointers: the caller keeps ownership of both and sets either both or neither.
struct Signer {
  X509* cert = nullptr;  // null = self-signed
  EVP_PKEY* key = nullptr;
};

Result<CertKey> Build(const CertRequest& req, bool is_ca, const std::string& usage, Signer signer) {
  // Drops errors left on this thread's queue by earlier calls, so a failure below reports its own
  // cause.
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generating key: " + TakeOpenSslError());
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form fits in 16 bytes without a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are in seconds from now; the extra 300 let a peer whose clock is up to five minutes
  // behind accept a new certificate. With valid_from_days -10 and valid_days 5, validity starts
  // ten days and five minutes ago and ended five days ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(req.valid_from_days) * 86400 - 300);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(req.valid_from_days + req.valid_days) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& org : req.organizations) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(req.common_name.c_str()),
                             -1, -1, 0);
  // Without a signer the certificate is its own issuer, so its subject has to be complete before
  // the issuer name is copied from it.
  X509* issuer = signer.cert != nullptr ? signer.cert : cert.get();
  EVP_PKEY* issuer_key = signer.key != nullptr ? signer.key : key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  // The chain stops at the first failure. The subject key identifier needs the public key set
  // above.
  bool ok = AddExt(cert.get(), issuer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExt(cert.get(), issuer, NID_key_usage,
                   is_ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no subject key identifier; a CA from MakeCa has
  // one.
  if (ok && signer.cert != nullptr) ok = AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (ok && !usage.empty()) ok = AddExt(cert.get(), issuer, NID_ext_key_usage, usage);
  std::string san;
  for (const auto& d : req.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : req.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (ok && !san.empty()) ok = AddExt(cert.get(), issuer, NID_subject_alt_name, san);
  if (!ok) return Fail("adding certificate extensions: " + TakeOpenSslError());
  // Signing comes last because the signature covers the names, dates and extensions. X509_sign
  // returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail("signing certificate: " + TakeOpenSslError());

  CertKey out;
  auto cert_pem = CertPem(cert.get());
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = KeyPem(key.get());
  if (!key_pem) return Fail(key_pem.error());
  out.cert_pem = *cert_pem;
  out.key_pem = *key_pem;
  return out;
}

// Reads just the first certificate in the PEM text. The returned pair owns both objects.
Result<std::pair<CertPtr, KeyPtr>> LoadCa(const CertKey& ca) {
  BioPtr cb(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
  CertPtr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("reading CA certificate: " + TakeOpenSslError());
  BioPtr kb(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("reading CA key: " + TakeOpenSslError());
  return std::make_pair(std::move(cert), std::move(key));
}

}  // namespace

Result<CertKey> MakeCa(const std::string& common_name, int valid_days) {
  CertRequest req;
  req.common_name = common_name;
  req.valid_days = valid_days;
  // The empty Signer makes the result self-signed, and the empty usage leaves out the extended key
  // usage extension.
  return Build(req, true, "", {});
}

Result<CertKey> IssueServerCert(const CertKey& ca, CertRequest request) {
  auto loaded = LoadCa(ca);
  if (!loaded) return Fail(loaded.error());
  if (request.common_name.empty()) request.common_name = "localhost";
  // The defaults apply only when both lists are empty: a request with one DNS name gets no
  // loopback addresses. The common name is not copied into the alternative names.
  if (request.dns_names.empty() && request.ip_addresses.empty()) {
    request.dns_names = {"localhost"};
    request.ip_addresses = {"127.0.0.1", "::1"};
  }
  // get() lends the CA objects to Build; `loaded` still owns them.
  return Build(request, false, "serverAuth", {loaded->first.get(), loaded->second.get()});
}

Result<CertKey> IssueClientCert(const CertKey& ca, const std::string& user, const std::vector<std::string>& groups) {
  auto loaded = LoadCa(ca);
  if (!loaded) return Fail(loaded.error());
  // Validity stays at the request's default of 365 days, and no alternative names are set.
  CertRequest request;
  request.common_name = user;
  request.organizations = groups;
  return Build(request, false, "clientAuth", {loaded->first.get(), loaded->second.get()});
}

}  // namespace kl::net
