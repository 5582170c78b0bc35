/*
 * Checks PEM text with OpenSSL before a connection uses it. For a CA bundle, the text is split
 * into blocks, each plain certificate is parsed and written out again, and the results are joined.
 * For a client pair, the certificate and key are parsed and compared. OpenSSL objects are freed by
 * hand on each return path, and its per-thread error queue is cleared after failures so that stale
 * entries are not blamed on a later TLS call.
 */
#include "kube/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

namespace kl::kube {
namespace {

// One PEM block of a text.
struct PemBlock {
  std::string type;
  // True for a block with header lines such as "Proc-Type: 4,ENCRYPTED"; LoadCaBundle skips those.
  bool has_headers = false;
  // Binary data that may contain zero bytes, hence built with an explicit length.
  std::string der;
};

// The PEM blocks of a text, in order, up to the first thing that is not PEM; `trailing_garbage`
// tells whether anything but white space was left over.
std::vector<PemBlock> ReadPemBlocks(const std::string& pem, bool& trailing_garbage) {
  std::vector<PemBlock> blocks;
  trailing_garbage = false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return blocks;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // OpenSSL passes over text before a BEGIN line, so comments between blocks do no harm. The
    // call also fails at the normal end of input, which is how the loop ends.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // Anything but white space left over is not PEM.
      char c = 0;
      while (BIO_read(bio, &c, 1) == 1) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') trailing_garbage = true;
      }
      break;
    }
    blocks.push_back({name, header != nullptr && header[0] != '\0',
                      std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    // PEM_read_bio allocates all three buffers and hands them over; the block pushed above holds
    // copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Even a clean end of input leaves a "no start line" error in the queue.
  ERR_clear_error();
  return blocks;
}

// The certificate of a DER block in PEM form, or "" when it does not parse.
std::string CertificatePem(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return "";
  }
  std::string out;
  if (BIO* bio = BIO_new(BIO_s_mem()); bio != nullptr) {
    if (PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      // The memory belongs to the BIO, so it must be copied before BIO_free.
      out.assign(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  return out;
}

}  // namespace

Result<std::string> LoadCaBundle(const std::string& pem) {
  bool trailing_garbage = false;
  auto blocks = ReadPemBlocks(pem, trailing_garbage);
  std::string bundle;
  for (const auto& b : blocks) {
    // A block that does not parse adds an empty string, so one bad certificate does not spoil the
    // good ones beside it.
    if (b.type == "CERTIFICATE" && !b.has_headers) bundle += CertificatePem(b.der);
  }
  if (!bundle.empty()) return bundle;
  const std::string prefix = "unable to load root certificates: ";
  // Nothing loaded, so a plain certificate block found here must have failed to parse. That reason
  // takes precedence over the two below.
  for (const auto& b : blocks) {
    if (b.type == "CERTIFICATE" && !b.has_headers) {
      return Fail(prefix + "failed to parse certificate: x509: malformed certificate");
    }
  }
  if (blocks.empty() || trailing_garbage) return Fail(prefix + "unable to parse bytes as PEM block");
  // Reached when there were blocks but no plain certificate, for example a text holding just a
  // private key.
  return Fail(prefix + "no valid certificate authority data seen");
}

Result<void> CheckClientCertificate(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Reads the first certificate in the text; any chain certificates after it are not examined.
  X509* cert = cert_bio == nullptr ? nullptr : PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (key == nullptr) {
    ERR_clear_error();
    X509_free(cert);
    return Fail("tls: failed to find any PEM data in key input");
  }
  // Compares the public halves only; expiry and issuer are not looked at. The result is saved so
  // that both objects can be freed before branching.
  const bool match = X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace kl::kube
