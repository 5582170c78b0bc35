// The cipher-suite text, the client common-name check and the options of each mode.
#include "manager/webhook_tls.h"

#include <gtest/gtest.h>

#include "manager/manager_options.h"
#include "runtime/tls_config.h"
#include "testing/log_capture.h"

namespace kl::manager {
namespace {

// One row of the parser test: the text to split and either the suite numbers it must give or the
// message of the error.
struct CipherCase {
  const char* name;
  std::string text;
  std::vector<std::uint16_t> suites;  // empty: an error
  std::string error;
};

// Each CipherCase runs as its own test, named after its name field, so that field must be unique
// and made of characters that gtest accepts in a test name.
class CipherSuitesTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherSuitesTest, SplitAtCommasWithNothingTrimmed) {
  const auto& c = GetParam();
  auto r = ParseCipherSuites(c.text);
  // An empty suites list selects the error branch, so a row cannot ask for a successful parse with
  // no suites. That fits the parser, which reports even empty text as an error.
  if (c.suites.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  } else {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.suites);
  }
}

// Error texts quote the offending piece untouched. In BlankAfterComma the second piece starts with
// a blank, which gives two blanks after "suite". Empty text is one empty piece and a trailing
// comma adds an empty last one, so the name between the two blanks is empty there. With NOPE and
// ALSO_NOPE both unknown, only the first is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, CipherSuitesTest,
    ::testing::Values(
        CipherCase{"Default", DefaultTlsCipherSuites, {0xC02B, 0xC02C, 0xC02F, 0xC030, 0x1301, 0x1302}, ""},
        CipherCase{"OneName", "TLS_RSA_WITH_AES_128_CBC_SHA", {0x002F}, ""},
        CipherCase{"OlderChachaAliases", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305,TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
                   {0xCCA8, 0xCCA9}, ""},
        CipherCase{"OrderKept", "TLS_AES_256_GCM_SHA384,TLS_AES_128_GCM_SHA256", {0x1302, 0x1301}, ""},
        CipherCase{"BlankAfterComma", "TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384", {},
                   "Cipher suite  TLS_AES_256_GCM_SHA384 not supported or doesn't exist"},
        CipherCase{"Empty", "", {}, "Cipher suite  not supported or doesn't exist"},
        CipherCase{"TrailingComma", "TLS_AES_128_GCM_SHA256,", {}, "Cipher suite  not supported or doesn't exist"},
        CipherCase{"CaseMatters", "tls_aes_128_gcm_sha256", {},
                   "Cipher suite tls_aes_128_gcm_sha256 not supported or doesn't exist"},
        CipherCase{"FirstBadPieceNamed", "TLS_AES_128_GCM_SHA256,NOPE,ALSO_NOPE", {},
                   "Cipher suite NOPE not supported or doesn't exist"},
        CipherCase{"OpenSslNameIsNotAccepted", "ECDHE-RSA-AES128-GCM-SHA256", {},
                   "Cipher suite ECDHE-RSA-AES128-GCM-SHA256 not supported or doesn't exist"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using Chains = std::vector<std::vector<runtime::CertificateInfo>>;

// The chains follow the order in which the check sees them: the outer list holds chains, and the
// first entry of each chain is its leaf.
struct CnCase {
  const char* name;
  Chains chains;
  std::string error;  // empty: accepted
  std::string logged;
};

class ClientCommonNameTest : public ::testing::TestWithParam<CnCase> {};

// A refusal must both return the error and log exactly one line at error level, while an accepted
// name logs nothing. The logged field is matched as a substring, so a row may give just the part
// it cares about.
TEST_P(ClientCommonNameTest, OnlyTheExactNameOfTheFirstChainsLeafPasses) {
  const auto& c = GetParam();
  kl::testing::LogCapture logs;
  auto r = CheckClientCommonName(c.chains, logs.Logger());
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(logs.Lines().empty());
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), c.error);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=error "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
}

const runtime::CertificateInfo kGood{"apiserver-webhook-client", {"system:masters"}, "client-ca"};
const runtime::CertificateInfo kOther{"someone-else", {}, "client-ca"};
const runtime::CertificateInfo kCa{"client-ca", {}, "client-ca"};

// A good leaf in the second chain does not rescue a bad one in the first, and a good certificate
// behind the leaf does not count either. EmptyName carries the expected name in its list field to
// show that only the common name is compared. An empty first chain is treated like no chain at
// all, even when a good one follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCommonNameTest,
    ::testing::Values(
        CnCase{"ExactName", {{kGood, kCa}}, "", ""},
        CnCase{"OnlyTheFirstChainCounts", {{kOther, kCa}, {kGood, kCa}}, "unauthorized client CN: someone-else",
               "msg=\"unauthorized client CN: someone-else\" error=unauthorized"},
        CnCase{"LeafNotIssuer", {{kOther, kGood}}, "unauthorized client CN: someone-else", "someone-else"},
        CnCase{"ByteForByte", {{{"apiserver-webhook-client ", {}, ""}}}, "unauthorized client CN: apiserver-webhook-client ",
               "unauthorized client CN"},
        CnCase{"CaseMatters", {{{"APISERVER-WEBHOOK-CLIENT", {}, ""}}}, "unauthorized client CN: APISERVER-WEBHOOK-CLIENT",
               "unauthorized client CN"},
        CnCase{"EmptyName", {{{"", {"apiserver-webhook-client"}, ""}}}, "unauthorized client CN: ",
               "msg=\"unauthorized client CN: \" error=unauthorized"},
        CnCase{"NoChain", {}, "no verified chains",
               "msg=\"no verified chains found in the certificate\" error=invalid"},
        CnCase{"EmptyFirstChain", {{}, {kGood}}, "no verified chains", "error=invalid"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The hook is called directly with one chain holding one certificate, so no handshake is needed to
// show that the installed function accepts and refuses.
TEST(VerifyPeerCertificateTest, InstallsTheCheckOnTheConfiguration) {
  runtime::TlsConfig config;
  VerifyPeerCertificate(config);
  ASSERT_TRUE(config.verify_peer_certificate);
  EXPECT_TRUE(config.verify_peer_certificate({{kGood}}));
  EXPECT_FALSE(config.verify_peer_certificate({{kOther}}));
}

// Controller mode reads neither the cipher text nor the cluster: a bad name does not matter, and the
// webhook server has no TLS option and no client CA.
TEST(CreateManagerBuildOptionsTest, ControllerModeIgnoresTheWebhookSettings) {
  // TlsCipherSuites() hands out a reference to shared state, so the old text is saved here. It is
  // put back before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // bad text to later tests.
  std::string saved = TlsCipherSuites();
  TlsCipherSuites() = "NOT_A_SUITE";
  ManagerOptions o;
  o.MetricsAddr = "127.0.0.1:0";
  kube::RestConfig unreachable;
  // Nothing is expected to listen on this port, so a build that tried to contact the cluster would
  // fail instead of giving a result.
  unreachable.host = "https://127.0.0.1:1";
  auto built = o.createManagerBuildOptions(unreachable);
  TlsCipherSuites() = saved;
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->metrics_bind_address, "127.0.0.1:0");
  // Neither a probe address nor leader election was set above, so these two values are what the
  // build gives by default.
  EXPECT_EQ(built->health_probe_bind_address, "0");
  EXPECT_FALSE(built->leader_election);
  ASSERT_TRUE(built->webhook_server);
  EXPECT_TRUE(built->webhook_server->options().tls_opts.empty());
  EXPECT_TRUE(built->webhook_server->options().client_ca_name.empty());
  EXPECT_NE(built->scheme, nullptr);
}

TEST(CreateManagerBuildOptionsTest, WebhookModeStopsAtABadCipherBeforeReachingTheCluster) {
  std::string saved = TlsCipherSuites();
  TlsCipherSuites() = "TLS_AES_128_GCM_SHA256,BAD";
  ManagerOptions o;
  // Setting a webhook port is what turns on webhook mode here; the test above leaves it alone and
  // gets controller mode.
  o.WebhookPort = 9443;
  kube::RestConfig unreachable;
  unreachable.host = "https://127.0.0.1:1";
  auto built = o.createManagerBuildOptions(unreachable);
  TlsCipherSuites() = saved;
  ASSERT_FALSE(built);
  // Getting the cipher message, not a connection failure, shows that the text is parsed before the
  // unreachable host is tried.
  EXPECT_EQ(built.error().Message(), "Cipher suite BAD not supported or doesn't exist");
}

}  // namespace
}  // namespace kl::manager
