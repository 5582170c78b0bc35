/*
 * Runs the webhook server on a real loopback port and talks to it over TLS with libcurl. The
 * fixture creates throwaway CAs and certificate files, starts the server on a background thread
 * and builds requests that trust the serving CA. Tests change the options before Start, since the
 * port and the TLS settings take effect there. Coverage runs from the review exchange and bad
 * input to TLS limits, client certificates, reload and failed starts, with the name lookups tested
 * apart from any server.
 */
#include "runtime/webhook_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kube/base64.h"
#include "net/cert_gen.h"
#include "runtime/metrics.h"
#include "testing/http_client.h"
#include "wait.h"

namespace kl::runtime {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;

// One review POST, with the options a case changes.
struct ReviewCall {
  std::string url;
  std::string body;
  kl::testing::HttpOptions options;
};

kl::testing::HttpResult Post(const ReviewCall& c) { return kl::testing::Http("POST", c.url, c.body, c.options); }

// The temporary file sits beside its target, so the rename stays within one file system and a
// reader sees the old or the new content whole, never half a file. The stream is an unnamed
// temporary, hence flushed and closed before the rename.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Write then rename, as a mounted Secret is swapped.
  fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// The empty spec matters: the handler's change has no parent object to land in, which fixes the
// shape of the expected patch.
const char* kReview = R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{
  "uid":"req-1","kind":{"group":"vm.oxel.lumora","version":"v1alpha1","kind":"VirtualMachine"},
  "resource":{"group":"vm.oxel.lumora","version":"v1alpha1","resource":"virtualmachines"},
  "name":"vm","namespace":"ns","operation":"CREATE",
  "object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm"},"spec":{}}}})";

// Owns the certificates, the server and the thread that runs it. A test that wants a second server
// must stop and join runner_ first, because Start replaces server_ while the old thread may still
// be inside it.
class WebhookServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what a crashed
    // run with the same id left behind.
    dir_ = fs::temp_directory_path() /
           ("kl-webhook-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ca_ = *net::MakeCa("serving-ca");
    auto serving = *net::IssueServerCert(ca_);
    WriteFile(dir_ / "tls.crt", serving.cert_pem);
    WriteFile(dir_ / "tls.key", serving.key_pem);
    client_ca_ = *net::MakeCa("client-ca");
    WriteFile(dir_ / "client-ca" / "ca.crt", client_ca_.cert_pem);
  }
  void TearDown() override {
    // The thread runs inside server_, so it is joined before the server is destroyed. Tests that
    // never started a server, or joined it themselves, leave nothing joinable here.
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
    server_.reset();
    fs::remove_all(dir_);
  }
  WebhookServerOptions Options() {
    WebhookServerOptions o;
    o.host = "127.0.0.1";
    o.pick_free_port = true;
    o.cert_dir = dir_.string();
    o.metrics = &reg_;
    // Short enough for the reload test to see a new certificate soon after it is written.
    o.cert_poll_interval = std::chrono::milliseconds(20);
    return o;
  }
  // Starts the server with a mutating handler on /mutate.
  void Start(WebhookServerOptions o) {
    server_ = std::make_unique<WebhookServer>(std::move(o));
    server_->Register("/mutate", [](const AdmissionRequest& req) {
      auto obj = DecodeObject(req);
      if (!obj) return Errored(400, obj.error().Message());
      nlohmann::json changed = **obj;
      // Indexing a mutable JSON value creates missing objects on the way, so this works on an
      // empty spec.
      changed["spec"]["advancedOptions"]["changeBlockTracking"] = true;
      // The patch comes from comparing the object as received with the edited copy, so the handler
      // never writes patch operations itself.
      return PatchResponseFromRaw(**obj, changed);
    });
    // start_result_ is written by this thread once the server's Start returns.
    runner_ = std::jthread([this](std::stop_token st) { start_result_ = server_->Start(st); });
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(server_->WaitStarted(std::chrono::seconds(10))) << start_result_.error().Message();
  }
  // Needs a started server, because the port is only known then.
  ReviewCall Call(const std::string& path = "/mutate") {
    ReviewCall c;
    c.url = "https://127.0.0.1:" + std::to_string(server_->port()) + path;
    c.body = kReview;
    c.options.ca_pem = ca_.cert_pem;
    return c;
  }
  fs::path dir_;
  net::CertKey ca_;
  net::CertKey client_ca_;
  metrics::Registry reg_;
  std::unique_ptr<WebhookServer> server_;
  std::jthread runner_;
  Result<void> start_result_;
};

TEST_F(WebhookServerTest, AnswersAReviewWithABase64JsonPatch) {
  Start(Options());
  auto a = Post(Call());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.status, 200);
  auto review = nlohmann::json::parse(a.body);
  EXPECT_EQ(review["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ(review["kind"], "AdmissionReview");
  const auto& resp = review["response"];
  EXPECT_EQ(resp["uid"], "req-1");
  EXPECT_EQ(resp["allowed"], true);
  EXPECT_EQ(resp["patchType"], "JSONPatch");
  auto patch = kube::Base64Decode(resp["patch"].get<std::string>());
  ASSERT_TRUE(patch);
  // One operation carries the whole advancedOptions object, since a JSON Patch add needs an
  // existing parent and the spec had none.
  EXPECT_EQ(*patch, R"([{"op":"add","path":"/spec/advancedOptions","value":{"changeBlockTracking":true}}])");
  EXPECT_EQ(a.body.back(), '\n');
  std::string text = reg_.Render();
  // The series is labelled by path and HTTP status, and this one request must have been counted
  // exactly once by the time the answer is read.
  EXPECT_NE(text.find("controller_runtime_webhook_requests_total{webhook=\"/mutate\",code=\"200\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("controller_runtime_webhook_latency_seconds_count{webhook=\"/mutate\"} 1\n"), std::string::npos);
}

TEST_F(WebhookServerTest, BadRequestsGetAnErrorReviewNotACrash) {
  Start(Options());
  struct Case {
    std::string body;
    std::string content_type;
    int code;
    std::string message;
  };
  // An empty message means that only the code is checked, for cases where the exact wording is not
  // pinned. The last body is one byte above the limit of 7 MiB, 7 * 1024 * 1024 = 7340032.
  std::vector<Case> cases{
      {"", "application/json", 400, "request body is empty"},
      {kReview, "text/plain", 400, "contentType=text/plain, expected application/json"},
      {"{not json", "application/json", 400, ""},
      {R"({"apiVersion":"v1","kind":"Pod"})", "application/json", 400, ""},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u"}})", "application/json",
       400, "there is no content to decode"},
      // Hostile bodies: each is a 400 inside the review, and the next review is still answered.
      {R"({"apiVersion":1,"kind":"AdmissionReview","request":{}})", "application/json", 400,
       "couldn't get version/kind; json parse error: json: cannot unmarshal number into Go struct field .apiVersion "
       "of type string"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":{"k":1},"request":{}})", "application/json", 400,
       "couldn't get version/kind; json parse error: json: cannot unmarshal object into Go struct field .kind of "
       "type string"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":12345}})",
       "application/json", 400, "json: cannot unmarshal number into Go struct field AdmissionRequest.uid of type string"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u","kind":{"kind":[]}}})",
       "application/json", 400, "json: cannot unmarshal array into Go struct field AdmissionRequest.kind.kind of type string"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u","object":{"n":1e99999}}})",
       "application/json", 400, "json: cannot unmarshal number out of the range of a float64"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u","object":)" +
           std::string(70000, '[') + std::string(70000, ']') + "}}",
       "application/json", 400, "JSON nested deeper than 1000 levels"},
      {std::string(kMaxAdmissionBodyBytes + 1, ' '), "application/json", 413,
       "request entity is too large; limit is 7340032 bytes"},
  };
  for (const auto& c : cases) {
    auto call = Call();
    call.body = c.body;
    call.options.content_type = c.content_type;
    auto a = Post(call);
    ASSERT_TRUE(a.ok()) << a.error();
    // Errors travel inside the review: the HTTP status stays 200 even where the review's own code
    // is 400 or 413.
    EXPECT_EQ(a.status, 200) << c.body;
    // Parsing without exceptions lets the assertion below print a malformed body instead of ending
    // the test with a throw.
    auto review = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_FALSE(review.is_discarded()) << a.body;
    EXPECT_EQ(review["response"]["allowed"], false) << c.body;
    EXPECT_EQ(review["response"]["status"]["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(review["response"]["status"]["message"], c.message);
    }
    // A fresh valid review after each bad one shows that the server survived it.
    auto next = Post(Call());
    EXPECT_EQ(next.status, 200) << "no answer after: " << c.body.substr(0, 80);
  }
  // An unregistered path has no handler to build a review, so here the HTTP status itself carries
  // the error.
  auto missing = Post(Call("/nothing-here"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.status, 404);
}

TEST_F(WebhookServerTest, MinimumVersionIsEnforced) {
  struct Case {
    std::string min_version;
    long client_max;
    bool ok;
  };
  // The middle row is the refusal: a client capped at TLS 1.2 meets a server that starts at 1.3,
  // and the handshake fails. The rows around it show that either side alone is no obstacle.
  std::vector<Case> cases{
      {"VersionTLS12", CURL_SSLVERSION_MAX_TLSv1_2, true},
      {"VersionTLS13", CURL_SSLVERSION_MAX_TLSv1_2, false},
      {"VersionTLS13", CURL_SSLVERSION_MAX_TLSv1_3, true},
  };
  for (const auto& c : cases) {
    auto o = Options();
    auto v = *TlsVersionFromName(c.min_version);
    // Captured by value, as the hook is stored in the options and outlives this statement.
    o.tls_opts.push_back([v](TlsConfig& cfg) { cfg.min_version = v; });
    Start(std::move(o));
    auto call = Call();
    // libcurl takes the lowest and highest version in one number, so the two constants are
    // combined with OR.
    call.options.tls_version = CURL_SSLVERSION_TLSv1_2 | c.client_max;
    auto a = Post(call);
    EXPECT_EQ(a.ok(), c.ok) << c.min_version << " " << a.error();
    // The next round replaces server_, so this round's thread has to be out of it first.
    runner_.request_stop();
    runner_.join();
  }
}

TEST_F(WebhookServerTest, OnlyConfiguredCipherSuitesAreNegotiated) {
  auto o = Options();
  o.tls_opts.push_back([](TlsConfig& cfg) {
    cfg.min_version = kVersionTLS12;
    cfg.cipher_suites = {*CipherSuiteFromName("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
                         *CipherSuiteFromName("TLS_AES_128_GCM_SHA256")};
  });
  Start(std::move(o));
  auto call = Call();
  // The range is pinned to TLS 1.2 because the cipher list set below does not govern TLS 1.3; a
  // 1.3 handshake would succeed whatever the list says.
  call.options.tls_version = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  // The client offers only a suite the server was not given, so the two share none and the
  // handshake must fail.
  call.options.ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384";
  EXPECT_FALSE(Post(call).ok());
  call.options.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  auto a = Post(call);
  EXPECT_TRUE(a.ok()) << a.error();
}

TEST_F(WebhookServerTest, ClientCertificatesAreRequiredAndCheckedByTheHook) {
  auto o = Options();
  // Resolved against cert_dir, where SetUp wrote the client CA.
  o.client_ca_name = "client-ca/ca.crt";
  // Shared and atomic because the hook keeps its own reference inside the server and counts on
  // whichever thread handles the connection.
  auto seen = std::make_shared<std::atomic<int>>(0);
  o.tls_opts.push_back([seen](TlsConfig& cfg) {
    cfg.verify_peer_certificate = [seen](const std::vector<std::vector<CertificateInfo>>& chains) -> Result<void> {
      (*seen)++;
      if (chains.empty() || chains[0].empty()) return Fail("no verified chains");
      // The first certificate of the first chain is the client's own; its issuers follow.
      const auto& cn = chains[0][0].subject_common_name;
      if (cn != "apiserver-webhook-client") return Fail("unauthorized client CN: " + cn);
      return {};
    };
  });
  Start(std::move(o));
  auto good = *net::IssueClientCert(client_ca_, "apiserver-webhook-client");
  auto wrong_cn = *net::IssueClientCert(client_ca_, "someone-else");
  auto other_ca = *net::MakeCa("other");
  // Carries the right common name under the wrong CA, so it proves that the name alone does not
  // let a client in.
  auto foreign = *net::IssueClientCert(other_ca, "apiserver-webhook-client");

  struct Case {
    const char* what;
    const net::CertKey* cert;
    bool ok;
  };
  for (const Case& c : {Case{"no certificate", nullptr, false}, Case{"other CA", &foreign, false},
                        Case{"wrong common name", &wrong_cn, false}, Case{"expected client", &good, true}}) {
    auto call = Call();
    if (c.cert != nullptr) {
      call.options.client_cert_pem = c.cert->cert_pem;
      call.options.client_key_pem = c.cert->key_pem;
    }
    auto a = Post(call);
    EXPECT_EQ(a.ok(), c.ok) << c.what << ": " << a.error();
  }
  // Of the four clients only "wrong common name" and "expected client" have a chain to the client
  // CA; the other two are refused before the hook.
  EXPECT_EQ(seen->load(), 2) << "the hook runs only after the chain verified";
}

TEST_F(WebhookServerTest, ReloadsAChangedCertificate) {
  Start(Options());
  ASSERT_TRUE(Post(Call()).ok());
  // A different CA makes it visible which certificate is served, since a client trusting one CA
  // rejects the other's.
  auto new_ca = *net::MakeCa("rotated-ca");
  auto rotated = *net::IssueServerCert(new_ca);
  WriteFile(dir_ / "tls.key", rotated.key_pem);
  WriteFile(dir_ / "tls.crt", rotated.cert_pem);
  // The two files change one after the other, so for a moment key and certificate do not match.
  // Waiting on the reload counter avoids guessing when the server has picked up the full pair.
  ASSERT_TRUE(Eventually([&] { return server_->certificate_reloads() >= 1; }));
  auto call = Call();
  call.options.ca_pem = new_ca.cert_pem;
  auto a = Post(call);
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(Post(Call()).ok()) << "the old certificate is no longer served";
}

TEST_F(WebhookServerTest, MissingFilesFailTheStart) {
  struct Case {
    std::function<void(WebhookServerOptions&)> change;
    std::string prefix;
  };
  // The last row names a file that exists and can be read but holds a key instead of a
  // certificate, which separates a parse failure from a failure to open.
  std::vector<Case> cases{
      {[](auto& o) { o.cert_name = "absent.crt"; }, "unable to load webhook server certificate: open "},
      {[](auto& o) { o.key_name = "absent.key"; }, "unable to load webhook server key: open "},
      {[](auto& o) { o.client_ca_name = "client-ca/absent.crt"; }, "failed to read client CA cert: open "},
      {[](auto& o) { o.client_ca_name = "tls.key"; }, "failed to append client CA cert to CA pool"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    c.change(o);
    WebhookServer s(std::move(o));
    // The stop source is a temporary and is gone once Start returns; nothing ever requests a stop,
    // so Start can only come back through its own failure. That is why it can run on the test's
    // thread.
    auto r = s.Start(std::stop_source().get_token());
    ASSERT_FALSE(r) << c.prefix;
    // Searching at position 0 alone makes this a "starts with" test; the rest of the message
    // depends on the temporary path and the system's error text.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
    EXPECT_FALSE(s.WaitStarted(std::chrono::milliseconds(1)));
  }
}

TEST(TlsNamesTest, CipherSuiteNames) {
  EXPECT_EQ(*CipherSuiteFromName("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), 0xC02F);
  EXPECT_EQ(*CipherSuiteFromName("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"), 0xCCA8);
  EXPECT_EQ(*CipherSuiteFromName("TLS_RSA_WITH_3DES_EDE_CBC_SHA"), 0x000A) << "insecure names are accepted";
  EXPECT_EQ(OpenSslCipherName(0xC02F), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(OpenSslCipherName(0x1301), "TLS_AES_128_GCM_SHA256");
  // Names must match exactly: a leading space, an empty name and lower case are all refused. The
  // message repeats the input unchanged, which explains the double spaces.
  for (const auto& [name, err] : std::vector<std::pair<std::string, std::string>>{
           {" TLS_AES_128_GCM_SHA256", "Cipher suite  TLS_AES_128_GCM_SHA256 not supported or doesn't exist"},
           {"", "Cipher suite  not supported or doesn't exist"},
           {"tls_aes_128_gcm_sha256", "Cipher suite tls_aes_128_gcm_sha256 not supported or doesn't exist"}}) {
    auto r = CipherSuiteFromName(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), err);
  }
  auto names = AcceptedCipherSuiteNames();
  // Adding or removing an accepted suite has to change this count as well.
  EXPECT_EQ(names.size(), 27u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(*TlsVersionFromName("VersionTLS12"), 0x0303);
  EXPECT_FALSE(TlsVersionFromName("TLS12"));
}

TEST(DefaultCertDirTest, FollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x/", 1);
  // The trailing slash in TMPDIR must not turn into a double slash.
  EXPECT_EQ(DefaultWebhookCertDir(), "/var/tmp/x/k8s-webhook-server/serving-certs");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(DefaultWebhookCertDir(), "/tmp/k8s-webhook-server/serving-certs");
  // The environment belongs to the whole process, and the webhook fixture's temporary directory
  // depends on TMPDIR too, so the earlier value is put back.
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kl::runtime
