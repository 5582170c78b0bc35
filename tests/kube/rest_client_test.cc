// The REST client against a server that misbehaves on purpose: absurd Retry-After values, and URLs
// with passwords that must never reach a message.
#include "kube/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kube/curl_library.h"
#include "net/http_server.h"
#include "net/url.h"

namespace kl::kube {
namespace {

struct RetryCase {
  std::string retry_after;
  int want_requests;  // 1: not retried; 2: retried once, then answered 200
  long want_status;
};

TEST(RestClientTest, RetryAfterThatDoesNotFitIsNoRetryAndSmallOnesAreHonoured) {
  const std::vector<RetryCase> cases = {
      {"99999999999999999999", 1, 503},  // overflows any integer: no Retry-After
      {"2147483648", 1, 503},
      {"1e3", 1, 503},
      {"1", 2, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    std::atomic<int> requests{0};
    net::HttpServer server({}, [&](const net::Request&, net::ResponseWriter& w) {
      if (requests++ == 0) {
        w.Send({503, {{"Retry-After", c.retry_after}}, "busy"});
      } else {
        w.Send({200, {{"Content-Type", "application/json"}}, "{}"});
      }
    });
    ASSERT_TRUE(server.Start());
    RestConfig cfg;
    cfg.host = "http://127.0.0.1:" + std::to_string(server.port());
    auto rest = RestClient::New(cfg);
    ASSERT_TRUE(rest) << rest.error().Message();
    HttpRequest req;
    req.path = "/api";
    auto resp = (*rest)->Send(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(requests.load(), c.want_requests);
  }
}

TEST(RestClientTest, PasswordsInServerUrlsAreRedactedInErrors) {
  net::HttpServer closed({}, [](const net::Request&, net::ResponseWriter& w) { w.Send({200, {}, ""}); });
  ASSERT_TRUE(closed.Start());
  std::string port = std::to_string(closed.port());
  closed.Stop();  // nothing listens there any more: the request fails in transport
  const std::vector<std::string> hosts = {"http://admin:s3cret@127.0.0.1:" + port,
                                          "https://admin:s3cret@127.0.0.1:" + port + "/prefix",
                                          "ftp://admin:s3cret@127.0.0.1:" + port};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    RestConfig cfg;
    cfg.host = host;
    cfg.insecure = true;
    std::string message;
    auto rest = RestClient::New(cfg);
    if (!rest) {
      message = rest.error().Message();
    } else {
      auto resp = (*rest)->Send(HttpRequest{"GET", "/api", {}, "", "", "application/json"});
      ASSERT_FALSE(resp);
      message = resp.error().Message();
      message += "\n" + cfg.DebugString();
    }
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_NE(message.find("admin:***@127.0.0.1"), std::string::npos) << message;
  }
}

// The HTTP client library is opened when a client is built, not linked: a machine without it (or
// with one too old) gets an error naming it rather than a loader failure before main.
TEST(CurlLibraryTest, OpenResolvesEveryFunctionOrNamesWhatIsMissing) {
  auto missing = curl::Open("libcurl-absent.so.99");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("cannot load the HTTP client library libcurl-absent.so.99: "),
            std::string::npos)
      << missing.error().Message();

  // A library that loads but is not libcurl: the first function it lacks is named.
  auto other = curl::Open("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "the HTTP client library libz.so.1 has no curl_global_init (libcurl 7.68 or later is needed)");

  auto lib = curl::Load();
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(*lib, &curl::Get());
  EXPECT_EQ(*curl::Load(), *lib);  // opened once
  EXPECT_STREQ((*lib)->easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");
}

TEST(RedactUrlTest, OnlyThePasswordIsHidden) {
  EXPECT_EQ(net::RedactUrl("https://u:p@h:1/x?y=1"), "https://u:***@h:1/x?y=1");
  EXPECT_EQ(net::RedactUrl("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(net::RedactUrl("https://h/a@b"), "https://h/a@b");
  EXPECT_EQ(net::RedactUrl("u:p:q@h"), "u:***@h");
  EXPECT_EQ(net::RedactUrl("https://u:p@x@h/"), "https://u:***@h/");
}

}  // namespace
}  // namespace kl::kube
