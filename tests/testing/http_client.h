// A small libcurl client for tests of our HTTP(S) servers (kubesim, the webhook, metrics): whole
// requests with a chosen CA, client certificate, TLS version range and ciphers, and line-streamed
// responses.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kl::testing {

// Settings for one request or stream; the defaults give a plain JSON request without credentials.
struct HttpOptions {
  std::string ca_pem;        // trust anchor; empty = no TLS verification set (plain HTTP)
  std::string bearer_token;
  // When empty, no client certificate is presented and client_key_pem is ignored.
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string content_type = "application/json";
  // Complete "Name: value" lines, appended after the headers built from the fields above.
  std::vector<std::string> headers;
  // Limits the whole transfer, so for a LineStream it also bounds how long the stream can live.
  long timeout_ms = 10000;
  long tls_version = 0;      // CURL_SSLVERSION_* | CURL_SSLVERSION_MAX_*; 0: libcurl's default range
  std::string ciphers;       // OpenSSL cipher names for TLS 1.2 and below; empty: libcurl's default
  CURL* reuse = nullptr;     // keep-alive: pass the same handle for several requests
};

struct HttpResult {
  CURLcode curl_code = CURLE_OK;
  // Stays 0 when no response arrived, for example after a failed handshake.
  long status = 0;
  std::string body;
  // A header sent more than once keeps only its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  // Speaks of the transfer only: a 404 is still ok, so callers check status as well.
  [[nodiscard]] bool ok() const { return curl_code == CURLE_OK; }
  [[nodiscard]] const char* error() const { return curl_easy_strerror(curl_code); }
};

namespace detail {
// libcurl treats any return value other than the size it passed as an error and aborts the
// transfer.
inline size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
// Receives one header line per call. "Content-Type: text/plain\r\n" is stored as "content-type"
// with value "text/plain"; the status line and the closing blank line have no colon and are
// skipped.
inline size_t Header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}
// Applies the options shared by Http and LineStream. The caller must free the returned header
// list, but only after the transfer, because libcurl reads it while sending. blobs needs room for
// three entries: CA, client certificate and key.
inline curl_slist* Setup(CURL* curl, const std::string& method, const std::string& url, const std::string& body,
                         const HttpOptions& o, curl_blob* blobs) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not mix with the threads these tests
  // run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST only changes the method word; without this libcurl would wait for a body
  // that a HEAD response never has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // POST, PUT and PATCH set the body even when it is empty, so the request states a length of
  // zero.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size lets bodies contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* headers = nullptr;
  if (!o.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + o.content_type).c_str());
  if (!o.bearer_token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + o.bearer_token).c_str());
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  // Removes the "Expect: 100-continue" header, which libcurl may add to larger bodies and which
  // can delay them while it waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!o.ca_pem.empty()) {
    // With CURL_BLOB_COPY libcurl takes its own copy and does not write through the pointer, so
    // the cast only satisfies the struct's type.
    blobs[0] = {const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blobs[0]);
  }
  if (o.tls_version != 0) curl_easy_setopt(curl, CURLOPT_SSLVERSION, o.tls_version);
  if (!o.ciphers.empty()) curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, o.ciphers.c_str());
  if (!o.client_cert_pem.empty()) {
    blobs[1] = {const_cast<char*>(o.client_cert_pem.data()), o.client_cert_pem.size(), CURL_BLOB_COPY};
    blobs[2] = {const_cast<char*>(o.client_key_pem.data()), o.client_key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &blobs[1]);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &blobs[2]);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  return headers;
}
}  // namespace detail

inline HttpResult Http(const std::string& method, const std::string& url, const std::string& body = "",
                       const HttpOptions& o = {}) {
  HttpResult r;
  CURL* curl = o.reuse != nullptr ? o.reuse : curl_easy_init();
  // A reused handle still points at the previous call's freed headers and result. The reset drops
  // those options but keeps open connections, which is the point of reuse.
  if (o.reuse != nullptr) curl_easy_reset(curl);
  curl_blob blobs[3];
  curl_slist* headers = detail::Setup(curl, method, url, body, o, blobs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  r.curl_code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  // A handle passed in belongs to the caller and stays open for the next request.
  if (o.reuse == nullptr) curl_easy_cleanup(curl);
  return r;
}

// Reads a streamed response line by line on a background thread. The stream ends when the server
// ends it, on Stop(), or after the request's timeout.
class LineStream {
 public:
  // The thread starts in the constructor body, when all members are initialised, including those
  // declared after thread_.
  LineStream(std::string url, HttpOptions o) : url_(std::move(url)), options_(std::move(o)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LineStream() { Stop(); }

  // Next complete line, waiting up to `timeout`; false when none came (check ended()).
  bool Next(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
    // Lines that arrived before the end are still delivered; false means that the queue is empty,
    // through timeout or end.
    if (lines_.empty()) return false;
    *line = lines_.front();
    lines_.pop_front();
    return true;
  }
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // Filled in when the stream ends, so it reads 0 while the stream is running.
  long status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Returns only after the thread has finished. The flag is noticed at libcurl's next progress
  // call, which on an idle stream can take about a second. A second call finds nothing to join.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Chunks need not end at line ends: "ab\ncd" queues "ab" and keeps "cd" until its newline
  // arrives. Text left without a newline at the end is never delivered.
  static size_t Write(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<LineStream*>(user);
    std::lock_guard lock(self->mu_);
    self->partial_.append(data, size * n);
    size_t nl;
    while ((nl = self->partial_.find('\n')) != std::string::npos) {
      self->lines_.push_back(self->partial_.substr(0, nl));
      self->partial_.erase(0, nl + 1);
    }
    self->cv_.notify_all();
    return size * n;
  }
  // A nonzero return makes libcurl abort the transfer, which is how Stop ends a stream the server
  // keeps open.
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<LineStream*>(user)->stop_ ? 1 : 0;
  }
  void Run() {
    CURL* curl = curl_easy_init();
    curl_blob blobs[3];
    curl_slist* headers = detail::Setup(curl, "GET", url_, "", options_, blobs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Progress calls are off by default; without this the stop flag would never be looked at.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Status and end flag change under one lock, so whoever sees the end also sees the final
    // status.
    std::lock_guard lock(mu_);
    status_ = status;
    ended_ = true;
    cv_.notify_all();
  }

  std::string url_;
  HttpOptions options_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
  long status_ = 0;
  // Atomic because Stop writes it and Progress reads it without taking mu_.
  std::atomic<bool> stop_{false};
};

}  // namespace kl::testing
