// Test helper: raw HTTP calls against a kubesim TestServer with the admin token (or another one).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "kubesim/testing/test_server.h"
#include "testing/http_client.h"

namespace kl::kubesim::testing {

using nlohmann::json;

// Sends HTTPS requests to a running test server and returns status, raw text, parsed JSON and
// headers together, so tests can assert on the exact answer. The verb methods of Api funnel into
// Call, which adds the CA and bearer token; StreamOptions hands the same credentials to callers
// that open a stream themselves. The ConfigMap builder and the CRD text supply request bodies and
// seed data.
struct Reply {
  long status = 0;
  std::string body;
  json object;  // parsed body when it is JSON, else null
  std::map<std::string, std::string> headers;
};

class Api {
 public:
  // An empty token selects the admin token, so a test of a refused login must pass a non-empty
  // wrong one. The server is held by reference and must outlive this object.
  explicit Api(TestServer& ts, std::string token = "") : ts_(ts), token_(token.empty() ? ts.AdminToken() : token) {}

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& content_type = "application/json", std::vector<std::string> headers = {}) const {
    kl::testing::HttpOptions o;
    o.ca_pem = ts_.CaPem();
    o.bearer_token = token_;
    o.content_type = content_type;
    o.headers = std::move(headers);
    o.timeout_ms = 60000;  // megabyte bodies take a while under the sanitizers on a busy machine
    auto r = kl::testing::Http(method, ts_.Url() + path, body, o);
    // Non-fatal: a transport failure marks the test as failed, yet the caller still gets a Reply.
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << curl_easy_strerror(r.curl_code);
    Reply out{r.status, r.body, nullptr, r.headers};
    try {
      // A body that is not JSON, such as a plain-text 404, throws here and leaves object null;
      // body keeps the text.
      out.object = json::parse(r.body);
    } catch (...) {
    }
    return out;
  }
  Reply Get(const std::string& path) const { return Call("GET", path); }
  // A GET with this Accept header.
  Reply GetAs(const std::string& path, const std::string& accept) const {
    return Call("GET", path, "", "", {"Accept: " + accept});
  }
  Reply Post(const std::string& path, const json& body) const { return Call("POST", path, body.dump()); }
  Reply Put(const std::string& path, const json& body) const { return Call("PUT", path, body.dump()); }
  Reply Patch(const std::string& path, const json& body, const std::string& type = "application/merge-patch+json") const {
    return Call("PATCH", path, body.dump(), type);
  }
  // Null options send an empty body, whereas an empty JSON object would send {}.
  Reply Delete(const std::string& path, const json& options = nullptr) const {
    return Call("DELETE", path, options.is_null() ? "" : options.dump());
  }
  kl::testing::HttpOptions StreamOptions() const {
    kl::testing::HttpOptions o;
    o.ca_pem = ts_.CaPem();
    o.bearer_token = token_;
    o.timeout_ms = 20000;
    return o;
  }

 private:
  TestServer& ts_;
  std::string token_;
};

inline json ConfigMap(const std::string& name, const std::string& ns = "default", json labels = json::object()) {
  // nlohmann makes an object of a brace list whose elements are all pairs led by a string, so
  // {{"k", "v"}} becomes {"k":"v"}.
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}}, {"data", {{"k", "v"}}}};
}

inline const char* kWidgetCrd = R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    subresources: {status: {}}
)";

}  // namespace kl::kubesim::testing
