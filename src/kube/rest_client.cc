/*
 * Sends requests to one API server through libcurl and hands back either a whole response or a
 * stream of lines. RestClient::New checks the config and fills Impl; after that Send, and Do on
 * top of it, run pooled easy handles, while Stream gives each CurlStream a handle of its own. Both
 * paths go through the same steps: Throttle, then Creds, then Prepare, then their own callbacks,
 * because Prepare resets the handle and would wipe callbacks set earlier. Retries and the read
 * time-out belong to Send; a stream is tried once and may stay quiet for as long as the server
 * likes.
 */
#include "kube/rest_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include "base/gofmt.h"
#include "base/logger.h"
#include "kube/credentials.h"
#include "kube/curl_library.h"
#include "kube/tls_material.h"
#include "net/http_server.h"
#include "net/url.h"

namespace kl::kube {
namespace {

constexpr int kMaxRetries = 10;

// Every call below runs on behalf of a client, and building one loaded the library.
const curl::Library& Curl() { return curl::Get(); }

// FullUrl joins these parts by plain concatenation: prefix is either empty or starts with '/', and
// the request path that follows it has to bring its own leading '/'.
struct Url {
  std::string scheme;
  std::string host;  // without port; IPv6 keeps its brackets
  std::string port;
  std::string prefix;  // path prefix without trailing '/'
};

Result<Url> ParseHost(const std::string& server) {
  Url u;
  std::string rest = server;
  auto sep = rest.find("://");
  if (sep == std::string::npos) {
    u.scheme = "https";
  } else {
    u.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  if (u.scheme != "https" && u.scheme != "http")
    return Fail("unsupported scheme in server URL " + gofmt::Quote(net::RedactUrl(server)));
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) u.prefix = rest.substr(slash);
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  // The last colon starts a port only when it comes after any closing bracket. In "[::1]" the last
  // colon lies inside the brackets, so the whole text is the host and the port comes from the
  // scheme: 443 for https, 80 for http.
  auto colon = hostport.rfind(':');
  auto bracket = hostport.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    u.host = hostport.substr(0, colon);
    u.port = hostport.substr(colon + 1);
  } else {
    u.host = hostport;
    u.port = u.scheme == "https" ? "443" : "80";
  }
  if (u.host.empty()) return Fail("no host in server URL " + gofmt::Quote(net::RedactUrl(server)));
  return u;
}

// Keeps the first letter and lowers the rest, so "GET" becomes "Get" in error texts.
std::string GoMethod(const std::string& m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out.push_back(i == 0 ? m[i] : static_cast<char>(std::tolower(static_cast<unsigned char>(m[i]))));
  }
  return out;
}

// What one attempt authenticates with. It is a copy made by Creds, so it stays the same during the
// attempt even if another thread refreshes the sources.
struct Credentials {
  std::string token;
  std::string cert_pem;
  std::string key_pem;
};

// Longest wait a Retry-After header can impose on one attempt.
constexpr int kMaxRetryAfterSeconds = 60;

// libcurl's write callback for Send; `user` is the response body string. Any return value other
// than the size offered ends the transfer with CURLE_WRITE_ERROR, which Send turns into the
// message about the size limit.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A body that never ends must not fill memory; returning short makes curl fail the transfer.
  if (body->size() + size * n > kMaxResponseBodyBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

// Filled by OnHeader while a response arrives. `done` means that the blank line after the headers
// was seen; CurlStream::Start waits for it.
struct HeaderState {
  std::string content_type;
  std::optional<int> retry_after;
  bool done = false;
  size_t bytes = 0;  // every header line received, interim answers included
};

// libcurl's header callback, called with one complete header line at a time, line ending included.
// It returns the full size on every path, so a header that makes no sense is skipped and does not
// fail the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  st->bytes += size * n;
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    st->done = true;
    return size * n;
  }
  // A status line opens a new header block, for instance the final answer after an interim one, so
  // what the earlier block set must not leak into it. The byte count is carried over because
  // IdleWatch reads it as a measure of progress.
  if (line.rfind("HTTP/", 0) == 0) {
    size_t bytes = st->bytes;
    *st = HeaderState{};
    st->bytes = bytes;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, so they are compared in lower case.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (name == "content-type") {
    st->content_type = std::string(value);
  } else if (name == "retry-after") {
    // An integer that does not fit is no Retry-After at all (as a failed integer parse is); one that
    // fits is capped, so a hostile server cannot park the client for ages.
    int v = 0;
    // "120" is read as 1, 12, 120 and then capped to 60. The date form of the header fails at its
    // first letter and leaves retry_after unset, so Send does not retry on it. The bound on v is
    // tested before the multiplication, which keeps the int from overflowing.
    bool ok = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || v > (std::numeric_limits<int>::max() - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) st->retry_after = std::min(v, kMaxRetryAfterSeconds);
  }
  return size * n;
}

// The read time-out of a request: it ends once nothing has been sent or received (request body,
// response head or body) for the configured time. libcurl calls the progress function about once a
// second while a transfer is idle, so the request ends within a second of the limit.
struct IdleWatch {
  // The two pointers refer to the header count and body of the running attempt, which must outlive
  // the transfer. `seen` starts at -1, a total that cannot occur, so the first call registers as
  // movement and starts the clock afresh.
  std::chrono::milliseconds limit{0};
  const size_t* header_bytes = nullptr;
  const std::string* body = nullptr;
  curl_off_t seen = -1;
  std::chrono::steady_clock::time_point last;
  bool fired = false;

  static int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                        curl_off_t ulnow) {
    auto* w = static_cast<IdleWatch*>(user);
    // Uploaded bytes, header bytes and body bytes are added into one number; only a change in it
    // matters, so progress in any phase restarts the wait.
    auto moved = ulnow + static_cast<curl_off_t>(*w->header_bytes + w->body->size());
    auto now = std::chrono::steady_clock::now();
    if (moved != w->seen) {
      w->seen = moved;
      w->last = now;
      return 0;
    }
    if (now - w->last < w->limit) return 0;
    w->fired = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
};

// Why a request got no answer, with the time-outs told apart by phase.
std::string TransportFailure(CURLcode rc, const char* errbuf, const IdleWatch* idle, bool got_headers,
                             const RestConfig& cfg) {
  // This comes first because libcurl reports the abort only as a callback's decision, which would
  // hide the time-out. Streams pass a null `idle`, as they have no read time-out.
  if (idle != nullptr && idle->fired) {
    return std::string(got_headers ? "timeout reading the response body" : "timeout awaiting response headers") +
           ": nothing received for " + gofmt::Duration(idle->limit) + " (read time-out)";
  }
  // The connect limit is the one time-out set on the handle itself, so this code means that the
  // connection was not made in time.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return "no connection to the server within " + gofmt::Duration(cfg.connect_timeout) + " (connect time-out)";
  }
  return errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(rc);
}

}  // namespace

// The state behind a RestClient. New fills it before the client is shared; afterwards requests on
// several threads use it, and `pool` is the part guarded by pool_mu.
struct RestClient::Impl {
  Url url;
  std::string connect_to;  // when tls-server-name differs from the host
  curl_slist* connect_to_list = nullptr;
  std::mutex pool_mu;
  std::vector<CURL*> pool;
  std::unique_ptr<TokenFileSource> token_file;
  std::shared_ptr<ExecCredentialProvider> exec;
  std::string user_agent;
  std::string ca_bundle;  // the certificates of the config's CA data that load

  // The handles go first, because they may still point at connect_to_list, which libcurl does not
  // copy.
  ~Impl() {
    for (CURL* h : pool) Curl().easy_cleanup(h);
    if (connect_to_list != nullptr) Curl().slist_free_all(connect_to_list);
  }

  // Hands out the handle returned last, whose connection is the most likely to be still open, or
  // makes a new one when the pool is empty. The caller owns it until Give, and no other thread may
  // use it meanwhile. The result is null when libcurl cannot create a handle.
  CURL* Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return Curl().easy_init();
  }

  void Give(CURL* h) {
    std::lock_guard lock(pool_mu);
    pool.push_back(h);
  }

  // With a differing TLS server name the URL carries that name, so libcurl verifies the
  // certificate against it, while the CONNECT_TO entry leads the connection to the real host.
  // Query names and values are percent-encoded here; req.path is used as it is.
  std::string FullUrl(const HttpRequest& req) const {
    std::string host = connect_to.empty() ? url.host : connect_to.substr(0, connect_to.find(':'));
    std::string out = url.scheme + "://" + host + ":" + url.port + url.prefix + req.path;
    char sep = '?';
    for (const auto& [k, v] : req.query) {
      out += sep + net::PercentEncode(k) + "=" + net::PercentEncode(v);
      sep = '&';
    }
    return out;
  }

  // Picks the credentials of one attempt, later sources winning: the config's own values, then the
  // token file, then the exec provider. Asking again on each attempt is what lets a retry after
  // Refresh use new ones.
  Result<Credentials> Creds(const RestConfig& cfg) {
    Credentials c{cfg.bearer_token, cfg.cert_pem, cfg.key_pem};
    if (token_file) {
      auto t = token_file->Token();
      if (t) {
        // A token file that cannot be read is an error only when the config has no token of its
        // own to fall back on.
        c.token = *t;
      } else if (c.token.empty()) {
        return Fail(t.error());
      }
    }
    if (exec) {
      auto e = exec->Get();
      if (!e) return Fail(e.error().Wrap("getting credentials"));
      c.token = e->token;
      // The certificate and key are replaced together, so a provider's certificate is not paired
      // with the config's key.
      if (!e->cert_pem.empty()) {
        c.cert_pem = e->cert_pem;
        c.key_pem = e->key_pem;
      }
    }
    return c;
  }

  // Sets every option of one request on a handle; returns the header list to free afterwards.
  curl_slist* Prepare(CURL* h, const RestConfig& cfg, const HttpRequest& req, const Credentials& creds,
                      std::string& url_out, char* errbuf) {
    // Clears all options of the previous request, credentials included, but keeps the handle's
    // open connections and its DNS and TLS session caches, which is the gain from pooling.
    Curl().easy_reset(h);
    url_out = FullUrl(req);
    Curl().easy_setopt(h, CURLOPT_URL, url_out.c_str());
    // Keeps libcurl from using signals for time-outs, which is not safe in a program with several
    // threads.
    Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Curl().easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    Curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    Curl().easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    if (connect_to_list != nullptr) Curl().easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_list);
    if (cfg.insecure) {
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      // The first option checks the certificate's chain, the second (2, the full check) that the
      // certificate names the host in the URL.
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!ca_bundle.empty()) {
      curl_blob blob{const_cast<char*>(ca_bundle.data()), ca_bundle.size(), CURL_BLOB_COPY};
      Curl().easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!creds.cert_pem.empty()) {
      // The blob structs are locals and the credentials live only as long as the attempt, so
      // libcurl is told to copy the data.
      curl_blob cert{const_cast<char*>(creds.cert_pem.data()), creds.cert_pem.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(creds.key_pem.data()), creds.key_pem.size(), CURL_BLOB_COPY};
      Curl().easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      Curl().easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      Curl().easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      Curl().easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!cfg.proxy_url.empty()) Curl().easy_setopt(h, CURLOPT_PROXY, cfg.proxy_url.c_str());
    curl_slist* headers = nullptr;
    headers = Curl().slist_append(headers, ("Accept: " + req.accept).c_str());
    if (!req.content_type.empty())
      headers = Curl().slist_append(headers, ("Content-Type: " + req.content_type).c_str());
    // A bearer token takes precedence; user name and password are used only when there is none.
    if (!creds.token.empty()) {
      headers = Curl().slist_append(headers, ("Authorization: Bearer " + creds.token).c_str());
    } else if (!cfg.username.empty()) {
      Curl().easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      Curl().easy_setopt(h, CURLOPT_USERNAME, cfg.username.c_str());
      Curl().easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
    }
    // An empty value removes the header libcurl would add by itself for larger bodies, which would
    // make it wait for a "100 Continue" before sending them.
    headers = Curl().slist_append(headers, "Expect:");
    Curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (req.method == "GET") {
      Curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // POST, PUT and PATCH set the body even when it is empty, so the request states a length of
    // zero; other methods, such as DELETE, do so only when there is something to send. libcurl
    // keeps the pointer without copying, so req.body must stay alive and unchanged while it is
    // sent.
    if (req.method != "GET" &&
        (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
      Curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    return headers;
  }

  // After a 401: drop cached credentials that can be refreshed; true when a retry may help.
  bool Refresh(const Credentials& used) {
    bool refreshable = false;
    if (token_file) {
      token_file->Invalidate();
      refreshable = true;
    }
    if (exec) {
      exec->Invalidate(used.token);
      refreshable = true;
    }
    return refreshable;
  }
};

namespace {

// A response read line by line through a multi handle, which lets Stop interrupt the wait. One
// thread calls Start, NextLine and DrainBody; Stop and Stopped touch only the atomic flag and
// libcurl's wakeup call, so another thread may call them while the object lives.
class CurlStream : public ResponseStream {
 public:
  CurlStream() : multi_(Curl().multi_init()), easy_(Curl().easy_init()) { errbuf_[0] = '\0'; }
  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list is freed last because the easy handle points at it.
  ~CurlStream() override {
    Curl().multi_remove_handle(multi_, easy_);
    Curl().easy_cleanup(easy_);
    Curl().multi_cleanup(multi_);
    if (headers_ != nullptr) Curl().slist_free_all(headers_);
  }

  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    // Returning 0 makes libcurl end the transfer with a write error. NextLine tests the stop flag
    // before the result, so the reader sees a normal end.
    if (self->stopped_.load()) return 0;
    if (self->buffer_.size() + size * n > kMaxResponseBodyBytes) return 0;  // a line that never ends
    self->buffer_.append(data, size * n);
    return size * n;
  }

  // Drives the transfer until the response headers are in (or it ends).
  Result<void> Start(const std::string& url) {
    // The easy handle must have been through Prepare already. Body data that arrives along with
    // the headers stays in buffer_ for NextLine or DrainBody.
    url_ = url;
    Curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStream::OnData);
    Curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(easy_, CURLOPT_HEADERDATA, &headers_state_);
    Curl().multi_add_handle(multi_, easy_);
    while (!headers_state_.done && !done_) Pump();
    return {};
  }

  // One step of the transfer: reads what has arrived; waits (up to a second, or until Stop) only when
  // nothing did, so a line that just came in reaches the caller at once and not a poll later.
  void Pump() {
    // These two values are compared after the transfer step to tell whether it brought anything
    // for the caller.
    const size_t buffered = buffer_.size();
    const bool had_headers = headers_state_.done;
    int running = 0;
    Curl().multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_) return;
    if (running == 0) {
      // The handle finished without a message (should not happen); treat as ended.
      done_ = true;
      return;
    }
    if (buffer_.size() != buffered || headers_state_.done != had_headers) return;
    // Stop wakes this wait through multi_wakeup; without a wakeup or traffic it ends after 1000 ms
    // and the caller's loop comes round again.
    Curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  // Returns the next line without its line ending, or an empty optional at the end or after Stop.
  // Complete lines already buffered are still handed out after either; a broken transfer gives an
  // error once they are used up.
  Result<std::optional<std::string>> NextLine() override {
    for (;;) {
      // The search resumes where the last one ended, so a long line arriving in pieces is not
      // scanned from its start each time. With "abc" pending and scanned_ at 3, the arrival of
      // "d\ne" finds the newline at 4, returns "abcd" and leaves "e" with scanned_ back at 0.
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (stopped_.load()) return std::optional<std::string>{};
      if (done_) {
        if (result_ != CURLE_OK && !stopped_.load()) {
          std::string why = errbuf_[0] != '\0' ? errbuf_ : Curl().easy_strerror(result_);
          return Fail(Error::OfKind(ErrorKind::kTransport, "stream interrupted: " + why));
        }
        // After a clean end, text without a closing newline is the last line. The buffer is then
        // empty, so the next call reports the end.
        if (!buffer_.empty()) {
          std::string line = std::move(buffer_);
          buffer_.clear();
          scanned_ = 0;
          return std::optional<std::string>(std::move(line));
        }
        return std::optional<std::string>{};
      }
      Pump();
    }
  }

  void Stop() override {
    // The flag is set before the wakeup, so the reader finds it set when the wait returns.
    stopped_.store(true);
    Curl().multi_wakeup(multi_);
  }
  [[nodiscard]] bool Stopped() const override { return stopped_.load(); }

  // Reads to the end of the transfer and gives the whole text away; Stream uses it for the body of
  // an error answer. No lines can be read afterwards.
  std::string DrainBody() {
    while (!done_) Pump();
    return std::move(buffer_);
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  HeaderState headers_state_;
  char errbuf_[CURL_ERROR_SIZE];
  std::string url_;
  std::string buffer_;
  // Number of bytes at the front of buffer_ known to hold no newline; it goes back to 0 whenever a
  // line is taken out.
  size_t scanned_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> stopped_{false};
};

}  // namespace

RestClient::RestClient(RestConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}
RestClient::~RestClient() = default;

Result<std::shared_ptr<RestClient>> RestClient::New(RestConfig config) {
  // This must come before anything that calls Curl(), including the destructor of Impl.
  if (auto lib = curl::Load(); !lib) return Fail(lib.error());
  auto url = ParseHost(config.host);
  if (!url) return Fail(url.error());
  // TLS material is checked now, so a bad CA or key pair fails building the client rather than
  // the first request.
  std::string ca_bundle;
  if (!config.ca_pem.empty()) {
    auto loaded = LoadCaBundle(config.ca_pem);
    if (!loaded) return Fail(loaded.error());
    ca_bundle = std::move(*loaded);
  }
  if (!config.cert_pem.empty() || !config.key_pem.empty()) {
    KL_TRY(CheckClientCertificate(config.cert_pem, config.key_pem));
  }
  std::shared_ptr<RestClient> c(new RestClient(std::move(config)));
  c->impl_->url = *url;
  c->impl_->ca_bundle = std::move(ca_bundle);
  // `config` has been moved from by now, so the rest reads the client's own copy.
  const auto& cfg = c->config_;
  if (!cfg.tls_server_name.empty() && cfg.tls_server_name != url->host) {
    // Verify the certificate against tls-server-name while connecting to the real host.
    c->impl_->connect_to = cfg.tls_server_name + ":" + url->port + ":" + url->host + ":" + url->port;
    // The entry has libcurl's form "name:port:real-host:real-port": a connection meant for the
    // first pair goes to the second.
    c->impl_->connect_to_list = Curl().slist_append(nullptr, c->impl_->connect_to.c_str());
  }
  if (!cfg.bearer_token_file.empty()) c->impl_->token_file = std::make_unique<TokenFileSource>(cfg.bearer_token_file);
  if (cfg.exec) c->impl_->exec = ExecCredentialProvider::For(*cfg.exec, cfg);
  c->impl_->user_agent = cfg.user_agent.empty() ? DefaultUserAgent() : cfg.user_agent;
  // A limiter in the config is used as given, so clients holding the same one share its tokens.
  // Otherwise zero means the default (5 per second, burst 10) and a negative QPS leaves limiter_
  // null, which Throttle takes as no limit.
  if (cfg.rate_limiter) {
    c->limiter_ = cfg.rate_limiter;
  } else if (cfg.qps >= 0) {
    double qps = cfg.qps == 0 ? RateLimiter::kDefaultQps : cfg.qps;
    int burst = cfg.burst == 0 ? RateLimiter::kDefaultBurst : cfg.burst;
    if (burst < 0)
      return Fail(
          "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
    c->limiter_ = std::make_shared<RateLimiter>(qps, burst, cfg.clock);
  }
  return c;
}

namespace {

// Runs before every attempt, retries included, and may block until the limiter's token is due.
// Waits over 50 ms are logged with the path alone, without host or query.
void Throttle(RateLimiter* limiter, const HttpRequest& req) {
  // The request waits for the limiter and the server: a request handler of our own that makes it (an
  // admission confirmed by the API server) lets another thread watch its server's connections.
  net::BeforeBlockingCall();
  if (limiter == nullptr) return;
  auto waited = limiter->Wait();
  if (waited > std::chrono::milliseconds(50)) {
    log::ProcessLogger().WithName("client").V(3).Info("Waited before sending request",
                                                      {{"delay", gofmt::Duration(waited)},
                                                       {"reason", "client-side throttling, not priority and fairness"},
                                                       {"verb", req.method},
                                                       {"URL", req.path}});
  }
}

}  // namespace

// Returns whatever answer the server finally gives, error statuses included; a failure here means
// that no usable answer arrived. The loop repeats for three reasons, each with its own limit:
// refused credentials, a dropped connection and a Retry-After header.
Result<HttpResponse> RestClient::Send(const HttpRequest& req) {
  bool refreshed = false;
  bool transport_retried = false;
  for (int attempt = 0;; ++attempt) {
    Throttle(limiter_.get(), req);
    auto creds = impl_->Creds(config_);
    if (!creds) return Fail(creds.error());
    CURL* h = impl_->Take();
    if (h == nullptr) return Fail("unable to create an HTTP handle");
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string url;
    HttpResponse resp;
    HeaderState hs;
    curl_slist* headers = impl_->Prepare(h, config_, req, *creds, url, errbuf);
    Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    Curl().easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(h, CURLOPT_HEADERDATA, &hs);
    // The watch points at this attempt's counters. Its start time is set by hand so that the limit
    // runs from the moment before the transfer.
    IdleWatch idle{config_.read_timeout, &hs.bytes, &resp.body};
    idle.last = std::chrono::steady_clock::now();
    if (config_.read_timeout.count() > 0) {
      Curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &IdleWatch::OnProgress);
      Curl().easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
      // libcurl calls the progress function only when this option is 0.
      Curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    sent_.fetch_add(1);
    CURLcode rc = Curl().easy_perform(h);
    Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    // The list may go only once the transfer is over. The option is cleared as well, so the pooled
    // handle does not keep a pointer to freed memory.
    Curl().slist_free_all(headers);
    Curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    std::string why;
    if (rc != CURLE_OK) why = TransportFailure(rc, errbuf, &idle, hs.done, config_);
    impl_->Give(h);
    // libcurl passes at most CURL_MAX_WRITE_SIZE body bytes per call, so when AppendBody refuses a
    // piece the body is already within that distance of the limit.
    if (rc == CURLE_WRITE_ERROR && resp.body.size() + CURL_MAX_WRITE_SIZE > kMaxResponseBodyBytes) {
      return Fail(Error::OfKind(ErrorKind::kTransport, GoMethod(req.method) + " " + gofmt::Quote(net::RedactUrl(url)) +
                                                           ": response body exceeds the limit of " +
                                                           std::to_string(kMaxResponseBodyBytes) + " bytes"));
    }
    if (rc != CURLE_OK) {
      // These codes are typical of a kept-alive connection that the server closed in the meantime.
      // Only GET is repeated, and once, because a write may have taken effect before the
      // connection broke.
      bool resettable = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
      if (req.method == "GET" && resettable && !transport_retried) {
        transport_retried = true;
        continue;
      }
      return Fail(Error::OfKind(ErrorKind::kTransport,
                                GoMethod(req.method) + " " + gofmt::Quote(net::RedactUrl(url)) + ": " + why));
    }
    resp.content_type = hs.content_type;
    resp.retry_after = hs.retry_after;
    // A second 401 in the same call is returned as the answer, which keeps bad credentials from
    // looping.
    if (resp.status == 401 && !refreshed && impl_->Refresh(*creds)) {
      refreshed = true;
      continue;
    }
    // Without a Retry-After header the answer goes back at once, even for 429 or 5xx. `attempt`
    // counts repeats of every kind from 0, so waits are possible at 0 to 9 and such an answer at
    // 10 is returned.
    if ((resp.status == 429 || resp.status >= 500) && resp.retry_after && attempt < kMaxRetries) {
      config_.clock->Sleep(std::chrono::seconds(*resp.retry_after));
      continue;
    }
    return resp;
  }
}

// Turns any status outside 200 to 299 into an error built from the response body; the verb in it
// defaults to the HTTP method.
Result<std::string> RestClient::Do(const HttpRequest& req, const RequestInfo& info) {
  auto resp = Send(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    RequestInfo i = info;
    if (i.verb.empty()) i.verb = req.method;
    return Fail(ErrorFromResponse(resp->status, resp->body, i));
  }
  return std::move(resp->body);
}

// Returns once the response headers are in, so a refused request fails here and not at the first
// NextLine. Later breaks are reported by NextLine.
Result<std::unique_ptr<ResponseStream>> RestClient::Stream(const HttpRequest& req, const RequestInfo& info) {
  Throttle(limiter_.get(), req);
  auto creds = impl_->Creds(config_);
  if (!creds) return Fail(creds.error());
  auto s = std::make_unique<CurlStream>();
  std::string url;
  s->headers_ = impl_->Prepare(s->easy_, config_, req, *creds, url, s->errbuf_);
  sent_.fetch_add(1);
  KL_TRY(s->Start(url));
  long status = 0;
  Curl().easy_getinfo(s->easy_, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means that no response came at all. If a status did arrive before the transfer broke,
  // the check below decides by it.
  if (s->done_ && s->result_ != CURLE_OK && status == 0) {
    std::string why = TransportFailure(s->result_, s->errbuf_, nullptr, false, config_);
    return Fail(Error::OfKind(ErrorKind::kTransport,
                              GoMethod(req.method) + " " + gofmt::Quote(net::RedactUrl(url)) + ": " + why));
  }
  if (status < 200 || status > 299) {
    // Nothing is retried here, but dropping the refused credentials lets the caller's next request
    // load new ones.
    if (status == 401) impl_->Refresh(*creds);
    std::string body = s->DrainBody();
    RequestInfo i = info;
    if (i.verb.empty()) i.verb = req.method;
    return Fail(ErrorFromResponse(status, body, i));
  }
  return std::unique_ptr<ResponseStream>(std::move(s));
}

}  // namespace kl::kube
