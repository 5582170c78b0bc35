// A small libcurl client for the webhook server tests: one POST over TLS with a chosen CA, client
// certificate, TLS version range and cipher list.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kl::runtime::testing {

struct HttpsCall {
  std::string url;
  std::string body;
  std::string content_type = "application/json";
  std::string ca_pem;
  std::string client_cert_pem;
  // Takes effect only together with client_cert_pem: with an empty certificate, Post leaves the
  // key unset too.
  std::string client_key_pem;
  long max_tls = 0;          // CURL_SSLVERSION_MAX_* or 0
  long min_tls = CURL_SSLVERSION_TLSv1_2;
  std::string ciphers;       // OpenSSL names for TLS <= 1.2
};

struct HttpsAnswer {
  bool ok = false;  // transport-level success
  long status = 0;
  std::string body;
  std::string error;
};

inline HttpsAnswer Post(const HttpsCall& c) {
  HttpsAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
  // libcurl keeps a pointer to the body rather than a copy, which works because `c` outlives the
  // transfer. Giving the size explicitly replaces a strlen, so a body containing zero bytes is
  // sent whole.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + c.content_type).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_blob ca{const_cast<char*>(c.ca_pem.data()), c.ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert{const_cast<char*>(c.client_cert_pem.data()), c.client_cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(c.client_key_pem.data()), c.client_key_pem.size(), CURL_BLOB_COPY};
  if (!c.client_cert_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The minimum uses the low 16 bits and the maximum the high ones, so OR packs both into one
  // option; a max_tls of 0 leaves the upper bound to libcurl.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, c.min_tls | c.max_tls);
  if (!c.ciphers.empty()) curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, c.ciphers.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than s * n would make libcurl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(h);
  // An HTTP error such as 403 still gives ok = true, because CURLOPT_FAILONERROR is not set.
  a.ok = rc == CURLE_OK;
  if (!a.ok) a.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

}  // namespace kl::runtime::testing
