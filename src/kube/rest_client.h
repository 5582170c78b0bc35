// HTTPS transport to one API server: keep-alive connections reused through a small pool of libcurl
// handles, TLS verification on unless the config says otherwise, credentials (bearer token, token
// file, basic auth, client certificate, exec plugin), the client-side rate limit and retries of
// answers that carry Retry-After. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kube/api_error.h"
#include "kube/rest_config.h"

namespace kl::kube {

// Largest response body (and longest line of a stream) the client reads before failing the request:
// far above any honest list, far below what would exhaust memory.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{256} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // "/api/v1/namespaces/ns/configmaps"
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string content_type;
  std::string accept = "application/json";
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<int> retry_after;
};

// A streamed response body read line by line (watch streams). Stop() may be called from another
// thread and makes a blocked NextLine() return promptly.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next line without its newline; nullopt when the server ended the stream cleanly or Stop()
  // was called; an error when the connection broke mid-stream.
  virtual Result<std::optional<std::string>> NextLine() = 0;
  virtual void Stop() = 0;
  [[nodiscard]] virtual bool Stopped() const = 0;
};

class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  static Result<std::shared_ptr<RestClient>> New(RestConfig config);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends a request; any HTTP answer is a success here (see Do for status checking).
  Result<HttpResponse> Send(const HttpRequest& req);
  // Sends a request and returns the body of a 2xx answer; other answers become classified errors.
  Result<std::string> Do(const HttpRequest& req, const RequestInfo& info = {});
  // Opens a streamed request; a non-2xx answer is returned as a classified error.
  Result<std::unique_ptr<ResponseStream>> Stream(const HttpRequest& req, const RequestInfo& info = {});

  [[nodiscard]] const RestConfig& config() const { return config_; }
  [[nodiscard]] RateLimiter* rate_limiter() const { return limiter_.get(); }
  // Requests that reached the wire (retries included).
  [[nodiscard]] std::uint64_t requests_sent() const { return sent_.load(); }

  struct Impl;

 private:
  explicit RestClient(RestConfig config);

  RestConfig config_;
  std::shared_ptr<RateLimiter> limiter_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace kl::kube
