// Mutating admission webhooks: matching, the AdmissionReview sent, patches, denials, failure policy,
// time-outs and the client certificate kubesim presents.
#include <gtest/gtest.h>

#include <mutex>

#include "net/cert_gen.h"
#include "net/http_server.h"
#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

struct Webhook {
  kl::net::CertKey ca;
  kl::net::CertKey client_ca;
  kl::net::CertKey client;  // what kubesim presents
  std::unique_ptr<kl::net::HttpServer> server;
  std::mutex mu;
  std::vector<json> reviews;
  std::vector<std::string> peers;
  std::function<json(const json& request)> respond;  // returns the "response" object minus uid
  std::chrono::milliseconds delay{0};

  ~Webhook() {
    if (server) server->Stop();  // before the members its handler uses go away
  }

  void Start() {
    ca = *kl::net::MakeCa("webhook-ca");
    client_ca = *kl::net::MakeCa("webhook-client-ca");
    client = *kl::net::IssueClientCert(client_ca, "kubesim-apiserver");
    auto serving = *kl::net::IssueServerCert(ca);
    kl::net::ServerOptions o;
    o.tls = kl::net::TlsOptions{serving.cert_pem, serving.key_pem};
    o.tls->client_ca_pem = client_ca.cert_pem;
    o.tls->peer_hook = [this](const kl::net::PeerCertificate& p) {
      std::lock_guard lock(mu);
      peers.push_back(p.subject_cn);
      return std::string();
    };
    server = std::make_unique<kl::net::HttpServer>(o, [this](const kl::net::Request& req, kl::net::ResponseWriter& w) {
      if (delay.count() > 0) w.WaitClosed(delay);
      json review = json::parse(req.body);
      json response;
      {
        std::lock_guard lock(mu);
        reviews.push_back(review);
        response = respond ? respond(review["request"]) : json{{"allowed", true}};
      }
      response["uid"] = review["request"]["uid"];
      w.Send({200, {{"Content-Type", "application/json"}},
              json{{"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"response", response}}.dump()});
    });
    ASSERT_TRUE(server->Start());
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(server->port()) + "/mutate"; }
};

std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_.Start();
    ts_ = TestServer::Start({.webhook_client_cert_pem = hook_.client.cert_pem, .webhook_client_key_pem = hook_.client.key_pem});
    api_ = std::make_unique<Api>(*ts_);
  }
  json Config(const std::string& url, json extra = json::object()) {
    json hook = {{"name", "default.configmaps.example.com"},
                 {"clientConfig", {{"url", url}, {"caBundle", Base64(hook_.ca.cert_pem)}}},
                 {"rules", {{{"operations", {"CREATE", "UPDATE"}}, {"apiGroups", {""}}, {"apiVersions", {"v1"}},
                             {"resources", {"configmaps"}}, {"scope", "Namespaced"}}}},
                 {"sideEffects", "None"},
                 {"admissionReviewVersions", {"v1"}},
                 {"timeoutSeconds", 5}};
    hook.merge_patch(extra);
    return {{"apiVersion", "admissionregistration.k8s.io/v1"}, {"kind", "MutatingWebhookConfiguration"},
            {"metadata", {{"name", "cfg"}}}, {"webhooks", {hook}}};
  }
  void Install(const json& config) {
    auto r = api_->Post("/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations", config);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  Webhook hook_;
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<Api> api_;
};

const char* kCms = "/api/v1/namespaces/default/configmaps";

TEST_F(AdmissionTest, MatchingCreateIsReviewedAndPatched) {
  hook_.respond = [](const json&) {
    json patch = json::array({{{"op", "add"}, {"path", "/metadata/labels/mutated"}, {"value", "yes"}}});
    return json{{"allowed", true}, {"patchType", "JSONPatch"}, {"patch", Base64(patch.dump())}};
  };
  Install(Config(hook_.Url()));
  auto created = api_->Post(kCms, ConfigMap("c1", "default", {{"app", "x"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.object["metadata"]["labels"]["mutated"], "yes");
  EXPECT_EQ(ts_->store().Get("v1", "ConfigMap", "default", "c1")->at("metadata")["labels"]["mutated"], "yes");
  // Secrets do not match the rules.
  ASSERT_EQ(api_->Post("/api/v1/namespaces/default/secrets",
                       {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}}).status, 201);
  std::lock_guard lock(hook_.mu);
  ASSERT_EQ(hook_.reviews.size(), 1u);
  const json& req = hook_.reviews[0]["request"];
  EXPECT_EQ(hook_.reviews[0]["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ(req["operation"], "CREATE");
  EXPECT_EQ(req["kind"], (json{{"group", ""}, {"version", "v1"}, {"kind", "ConfigMap"}}));
  EXPECT_EQ(req["resource"], (json{{"group", ""}, {"version", "v1"}, {"resource", "configmaps"}}));
  EXPECT_EQ(req["namespace"], "default");
  EXPECT_EQ(req["name"], "c1");
  EXPECT_EQ(req["userInfo"]["username"], "kubesim-admin");
  EXPECT_TRUE(req["oldObject"].is_null());
  EXPECT_EQ(req["object"]["data"]["k"], "v");
  EXPECT_FALSE(req["uid"].get<std::string>().empty());
  ASSERT_FALSE(hook_.peers.empty());
  EXPECT_EQ(hook_.peers[0], "kubesim-apiserver") << "kubesim presents its configured client certificate";
}

TEST_F(AdmissionTest, UpdateCarriesTheOldObjectAndDenialReachesTheClient) {
  hook_.respond = [](const json& req) {
    if (req["operation"] == "UPDATE" && req["object"]["data"].contains("big")) {
      return json{{"allowed", false}, {"status", {{"code", 403}, {"reason", "Forbidden"}, {"message", "too big"}}}};
    }
    return json{{"allowed", true}};
  };
  Install(Config(hook_.Url()));
  ASSERT_EQ(api_->Post(kCms, ConfigMap("c")).status, 201);
  auto denied = api_->Patch(std::string(kCms) + "/c", {{"data", {{"big", "1"}}}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.object["message"], R"(admission webhook "default.configmaps.example.com" denied the request: too big)");
  EXPECT_EQ(ts_->store().Get("v1", "ConfigMap", "default", "c")->at("data").count("big"), 0u) << "nothing stored";
  std::lock_guard lock(hook_.mu);
  ASSERT_EQ(hook_.reviews.size(), 2u);
  EXPECT_EQ(hook_.reviews[1]["request"]["oldObject"]["data"], (json{{"k", "v"}}));
}

TEST_F(AdmissionTest, SelectorsLimitWhichObjectsAreSent) {
  Install(Config(hook_.Url(), {{"objectSelector", {{"matchLabels", {{"watched", "true"}}}}},
                               {"namespaceSelector", {{"matchExpressions", {{{"key", "kubernetes.io/metadata.name"},
                                                                             {"operator", "In"},
                                                                             {"values", {"default"}}}}}}}}));
  ASSERT_EQ(api_->Post("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}}).status, 201);
  ASSERT_EQ(api_->Post(kCms, ConfigMap("plain")).status, 201);
  ASSERT_EQ(api_->Post(kCms, ConfigMap("watched", "default", {{"watched", "true"}})).status, 201);
  ASSERT_EQ(api_->Post("/api/v1/namespaces/other/configmaps", ConfigMap("elsewhere", "other", {{"watched", "true"}})).status, 201);
  std::lock_guard lock(hook_.mu);
  ASSERT_EQ(hook_.reviews.size(), 1u);
  EXPECT_EQ(hook_.reviews[0]["request"]["name"], "watched");
}

struct FailureCase {
  const char* name;
  bool unreachable;
  bool slow;
  bool without_client_cert;
  const char* policy;
  int expect_status;
  const char* message_part;
};

class AdmissionFailureTest : public AdmissionTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AdmissionFailureTest, FailurePolicyDecides) {
  const auto& c = GetParam();
  if (c.without_client_cert) {
    ts_ = TestServer::Start();
    api_ = std::make_unique<Api>(*ts_);
  }
  std::string url = hook_.Url();
  if (c.unreachable) {
    kl::net::HttpServer closed({}, [](const kl::net::Request&, kl::net::ResponseWriter&) {});
    ASSERT_TRUE(closed.Start());
    url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/mutate";
    closed.Stop();
  }
  if (c.slow) hook_.delay = std::chrono::milliseconds(3000);
  Install(Config(url, {{"failurePolicy", c.policy}, {"timeoutSeconds", 1}}));
  auto r = api_->Post(kCms, ConfigMap("c"));
  EXPECT_EQ(r.status, c.expect_status) << r.body;
  if (c.expect_status == 500) {
    std::string msg = r.object.value("message", "");
    EXPECT_EQ(msg.rfind("Internal error occurred: failed calling webhook \"default.configmaps.example.com\": failed "
                        "to call webhook: Post \"" + url + "?timeout=1s\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmissionFailureTest,
                         ::testing::Values(FailureCase{"unreachable_fail", true, false, false, "Fail", 500, "onnect"},
                                           FailureCase{"unreachable_ignore", true, false, false, "Ignore", 201, ""},
                                           FailureCase{"timeout_fail", false, true, false, "Fail", 500, "deadline"},
                                           FailureCase{"no_client_cert_fail", false, false, true, "Fail", 500, ""},
                                           FailureCase{"no_client_cert_ignore", false, false, true, "Ignore", 201, ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kl::kubesim::testing
