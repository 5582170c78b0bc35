// The webhook server's TLS policy with real peers: openssl s_client for protocol versions and cipher
// suites, curl for client certificates; and the start-up failures of webhook mode.
#include <gtest/gtest.h>

#include "e2e/manager_fixture.h"

namespace kl::e2e {
namespace {

// The request body that Admit posts. Adjacent raw literals join into one JSON text, so the comma
// ending the first piece and the four closing braces at the end (spec, object, request, review)
// must stay in step. The object has an empty spec because callers look at the HTTP status alone.
const char* kReview =
    R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u-1","operation":"CREATE",)"
    R"("object":{"apiVersion":"vm.oxel.lumora/v1alpha1","kind":"VirtualMachine","metadata":{"name":"vm"},"spec":{}}}})";

// Shared base of the TLS suites. Its helpers report the outcome instead of asserting it, so a test
// can expect a refusal as easily as a success. StartWebhook has to run first, since both helpers
// connect to the port it serves.
class WebhookTlsTest : public ManagerTest {
 protected:
  std::string File(const std::string& name, const std::string& content) { return tmp_->Write("peer/" + name, content); }

  // One TLS handshake with openssl s_client; true when it completed.
  bool Handshake(const std::vector<std::string>& options, std::string* detail = nullptr) {
    // By default s_client carries on after a certificate verification error, so a true result
    // means the handshake finished, not that the chain was verified.
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(webhook_port_), "-CAfile",
                                     File("serving-ca.crt", serving_ca_.cert_pem)};
    args.insert(args.end(), options.begin(), options.end());
    auto r = kl::testing::Run("/usr/bin/openssl", args);
    // Both streams are joined because s_client prints the negotiated cipher on stdout and TLS
    // alerts on stderr, and callers search for either. It is filled in on failure too.
    if (detail != nullptr) *detail = r.out + r.err;
    return r.exit_code == 0;
  }

  // One admission request with curl, optionally presenting a client certificate; the HTTP status, or 0
  // when the handshake was refused.
  int Admit(const net::CertKey* client) {
    // With the body sent to /dev/null and progress silenced, stdout holds just the status code,
    // which makes it parseable as a number below.
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                     File("serving-ca.crt", serving_ca_.cert_pem), "-H",
                                     "Content-Type: application/json", "--data-binary", kReview, WebhookUrl()};
    if (client != nullptr) {
      args.insert(args.begin(), {"--cert", File("client.crt", client->cert_pem), "--key", File("client.key", client->key_pem)});
    }
    auto r = kl::testing::Run("/usr/bin/curl", args);
    // An HTTP error still exits 0 without curl's fail option, so it comes back as its own number,
    // while any curl failure becomes 0. Under TLS 1.3 a rejected client certificate may surface
    // only when curl reads the response; that is a curl failure too.
    return r.exit_code == 0 ? std::stoi(r.out) : 0;
  }
};

TEST_F(WebhookTlsTest, OnlyTls12AndLaterAreAccepted) {
  StartWebhook();
  struct Case {
    const char* version;
    bool accepted;
  };
  for (const auto& c : {Case{"-tls1", false}, Case{"-tls1_1", false}, Case{"-tls1_2", true}, Case{"-tls1_3", true}}) {
    // SECLEVEL=0 lets the client offer the old versions at all: the refusal must come from the server.
    std::string detail;
    // The -cipher option governs TLS 1.2 and older, so the -tls1_3 case keeps its own suites.
    EXPECT_EQ(Handshake({c.version, "-cipher", "DEFAULT:@SECLEVEL=0"}, &detail), c.accepted) << c.version << detail;
    if (!c.accepted) {
      // A false result alone could also come from a client that never offered the version; the
      // alert text shows that the peer turned it down.
      EXPECT_NE(detail.find("alert protocol version"), std::string::npos) << detail;
    }
  }
}

struct SuiteCase {
  const char* name;
  // Takes the TLS_ style of name, whereas offers use OpenSSL's:
  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 here is ECDHE-ECDSA-AES256-GCM-SHA384 there.
  std::string flag;  // --tls-cipher-suites; empty: the default
  std::vector<std::pair<std::string, bool>> offers;  // TLS 1.2 suite the client offers alone, accepted
};

class CipherSuiteTest : public WebhookTlsTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(CipherSuiteTest, OnlyTheConfiguredSuitesAreNegotiated) {
  const auto& c = GetParam();
  std::vector<std::string> args;
  // The option is left out altogether for the default, because passing it with an empty value is a
  // start-up failure (see EmptyCipherText below).
  if (!c.flag.empty()) args = {"--tls-cipher-suites", c.flag};
  StartWebhook(args);
  for (const auto& [suite, accepted] : c.offers) {
    std::string detail;
    // TLS 1.2 is pinned because otherwise both sides could settle on TLS 1.3, where the offered
    // suite plays no part and every offer would seem accepted.
    EXPECT_EQ(Handshake({"-tls1_2", "-cipher", suite + ":@SECLEVEL=0"}, &detail), accepted) << suite << detail;
    if (accepted) {
      EXPECT_NE(detail.find("Cipher is " + suite), std::string::npos) << detail;
    }
  }
}

// OneSuite refuses the AES128 suite that Default accepts, which shows that the flag replaces the
// default list rather than adding to it. The last two cases enable suites that Default refuses.
// Case names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, CipherSuiteTest,
    ::testing::Values(
        SuiteCase{"Default", "",
                  {{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                   {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
                   {"ECDHE-ECDSA-CHACHA20-POLY1305", false},
                   {"ECDHE-ECDSA-AES128-SHA", false},
                   {"ECDHE-ECDSA-AES128-SHA256", false}}},
        SuiteCase{"OneSuite", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                  {{"ECDHE-ECDSA-AES128-GCM-SHA256", false}, {"ECDHE-ECDSA-AES256-GCM-SHA384", true}}},
        SuiteCase{"OlderAlias", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
                  {{"ECDHE-ECDSA-CHACHA20-POLY1305", true}, {"ECDHE-ECDSA-AES128-GCM-SHA256", false}}},
        SuiteCase{"InsecureButNamed", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
                  {{"ECDHE-ECDSA-AES128-SHA", true}, {"ECDHE-ECDSA-AES256-GCM-SHA384", false}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ClientCertCase {
  const char* name;
  int capability;  // -1: no report; 0: not activated; 1: activated
  std::vector<std::string> flags;
  bool verification;  // client certificates required and checked
  // Text expected somewhere in the log, chosen to show why verification is on or off in this case.
  const char* log_part;
};

class ClientCertTest : public WebhookTlsTest, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(ClientCertTest, ClientCertificatesAreCheckedOnlyWhenTheCapabilityIsActivated) {
  const auto& c = GetParam();
  // Seeded before the start, because the manager reads the report while building its options. With
  // -1 nothing is seeded, which differs from a report saying false.
  if (c.capability >= 0) SeedCapability(c.capability == 1);
  auto& p = StartWebhook(c.flags);
  net::CertKey other_ca = *net::MakeCa("other-ca");
  // Each bad certificate differs from this one in a single respect: wrong_cn in the name, wrong_ca
  // in the issuer. A refusal therefore points to one check.
  net::CertKey right = *net::IssueClientCert(client_ca_, kWebhookCn);
  net::CertKey wrong_cn = *net::IssueClientCert(client_ca_, "someone-else");
  net::CertKey wrong_ca = *net::IssueClientCert(other_ca, kWebhookCn);
  // Expected in every case, so it also proves that the server answers and that a 0 below is a
  // refusal rather than a dead port.
  EXPECT_EQ(Admit(&right), 200);
  EXPECT_EQ(Admit(nullptr), c.verification ? 0 : 200);
  EXPECT_EQ(Admit(&wrong_ca), c.verification ? 0 : 200);
  EXPECT_EQ(Admit(&wrong_cn), c.verification ? 0 : 200);
  // Read after the four requests, or the line about the refused CN could be absent.
  std::string err = p.Err();
  EXPECT_NE(err.find(c.log_part), std::string::npos) << err;
  EXPECT_EQ(CountLines(err, "msg=\"setting up certificate verification\""), c.verification ? 1 : 0) << err;
  // Exactly one, though three clients are refused: only wrong_cn gets past the chain check and
  // reaches the name check.
  EXPECT_EQ(CountLines(err, "msg=\"unauthorized client CN: someone-else\" error=unauthorized"), c.verification ? 1 : 0)
      << err;
  // The configured client CA file is named whether or not it is in force.
  auto config = LineWith(err, "msg=\"Client cert config\"");
  EXPECT_NE(config.find("level=info logger=setup "), std::string::npos) << config;
  EXPECT_NE(config.find("expectedCN=apiserver-webhook-client clientCAFile=client-ca/ca.crt"), std::string::npos) << config;
  auto port = LineWith(err, "msg=\"WebhookPort and ClientVerification\"");
  EXPECT_NE(port.find("port=" + std::to_string(webhook_port_) + " clientVerification="), std::string::npos) << port;
}

// Only an activated capability with the flag left alone gives verification;
// ActivatedVerificationOff shows the flag overriding an activated report. Log texts are matched
// letter for letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCertTest,
    ::testing::Values(
        ClientCertCase{"Activated", 1, {}, true,
                       "msg=\"Capability of the Cluster to support certification verification is true and webhook client "
                       "verfication is enabled\""},
        ClientCertCase{"ActivatedVerificationOff", 1, {"--webhook-client-verification=false"}, false,
                       "clientVerification=false"},
        ClientCertCase{"NotActivated", 0, {}, false,
                       "msg=\"Capability is found for Corvel\" Capability=supports_apiserver_to_webhook_authentication "
                       "status=false"},
        ClientCertCase{"NoReport", -1, {}, false, "warning=\"capability cr is not available in the cluster\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Counterpart of NoReport: a report saying false also leaves verification off, but must not be
// logged as missing.
TEST_F(WebhookTlsTest, TheNotFoundWarningAppearsOnlyWithoutAReport) {
  SeedCapability(false);
  auto& p = StartWebhook();
  EXPECT_EQ(p.Err().find("capability cr is not available"), std::string::npos) << p.Err();
}

struct StartFailure {
  const char* name;
  std::vector<std::string> flags;
  bool deny_capability;
  bool activated_without_ca;
  std::string message;
  // Matched as a prefix, since the test adds the opening quote but no closing one. Entries that
  // want the whole text end with their own escaped quote.
  std::string error;
};

class StartFailureTest : public WebhookTlsTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, WebhookModeStopsWithExitCode1) {
  const auto& c = GetParam();
  // A denied read is not an absent report: absence only logs a warning (NoReport above), while
  // this stops the process.
  if (c.deny_capability) {
    sim_->Deny({.verb = "get", .resource = "capabilities"});
  }
  if (c.activated_without_ca) {
    // Activated so that client verification is on and the CA file removed next is really needed.
    SeedCapability(true);
    std::filesystem::remove(tmp_->path() + "/" + kCertDir + "/client-ca/ca.crt");
  }
  std::vector<std::string> args = {"--webhook-port", std::to_string(FreePort())};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto r = RunToEnd(args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto line = LineWith(r.err, "msg=\"" + c.message + "\"");
  EXPECT_NE(line.find(" level=error logger=setup "), std::string::npos) << r.err;
  EXPECT_NE(line.find(" error=\"" + c.error), std::string::npos) << line;
  // Options that cannot be built stop the process before the manager is announced.
  bool announced = r.err.find("msg=\"starting manager\"") != std::string::npos;
  // Only ClientCaMissing gets as far as the announcement: its options build, and the failure comes
  // once the manager runs.
  EXPECT_EQ(announced, c.message == "problem running manager") << r.err;
}

// The list is split at commas without trimming, so BlankAfterComma looks up a name with a leading
// blank, hence two spaces in its message. An empty value is looked up as one empty name, which
// gives two spaces as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartFailure{"UnknownCipher", {"--tls-cipher-suites", "TLS_AES_128_GCM_SHA256,TLS_NOPE"}, false, false,
                     "unable to configure the build options", "Cipher suite TLS_NOPE not supported or doesn't exist\""},
        StartFailure{"BlankAfterComma",
                     {"--tls-cipher-suites", "TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384"}, false, false,
                     "unable to configure the build options",
                     "Cipher suite  TLS_AES_256_GCM_SHA384 not supported or doesn't exist\""},
        StartFailure{"EmptyCipherText", {"--tls-cipher-suites", ""}, false, false, "unable to configure the build options",
                     "Cipher suite  not supported or doesn't exist\""},
        StartFailure{"CapabilityUnreadable", {}, true, false, "unable to configure the build options",
                     "failed while fetching the capability for kessaro webhook: failed to get corvel-capabilities CR: "},
        StartFailure{"ClientCaMissing", {}, false, true, "problem running manager", "failed to read client CA cert: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kl::e2e
