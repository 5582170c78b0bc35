/*
 * Checks how connection settings are gathered and turned into a REST config. Files named by a
 * flag, by KUBECONFIG or by the home directory are loaded and merged, one context is resolved into
 * host, certificates and credentials, and service account files in a pod serve as another source.
 * Further tests cover the order of these sources, the kinds and texts of failures, the caching of
 * token files and the answers of credential plugins. The flag and the service account folder are
 * process-wide, so tests that change them must put them back.
 */
#include "kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/logger.h"
#include "kube/base64.h"
#include "kube/credentials.h"
#include "kube/get_config.h"
#include "kube/in_cluster.h"
#include "kube/go_json.h"
#include "kube/resource_client.h"
#include "kube/rest_client.h"
#include "base/json_parse.h"
#include "test_files.h"

namespace kl::kube {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Sets no current context and uses relative paths, so the merge has to take the context from the
// other file and resolve the paths against this file's folder.
constexpr const char* kFirst = R"(apiVersion: v1
kind: Config
clusters:
- name: shared
  cluster: {server: "https://first:6443", certificate-authority: certs/ca.pem}
contexts:
- name: one
  context: {cluster: shared, user: alice, namespace: team-a}
users:
- name: alice
  user: {tokenFile: tokens/alice}
)";

// Defines the cluster shared and the context one again with different values. If a later file
// could override an earlier one, the test would see these.
constexpr const char* kSecond = R"(apiVersion: v1
kind: Config
current-context: two
clusters:
- name: shared
  cluster: {server: "https://second:6443"}
- name: other
  cluster: {server: "https://other:6443", insecure-skip-tls-verify: true}
contexts:
- name: one
  context: {cluster: other, user: bob}
- name: two
  context: {cluster: other, user: bob}
users:
- name: bob
  user: {username: bob, password: hunter2}
)";

TEST(Kubeconfig, MergesFirstDefinitionWinsAndResolvesRelativePaths) {
  TempDir dir;
  std::string first = dir.Write("a/config", kFirst);
  dir.Write("a/certs/ca.pem", "CA-PEM");
  dir.Write("a/tokens/alice", "alice-token\n");
  std::string second = dir.Write("b/config", kSecond);
  // The list holds a missing file, the two real ones and a repeat of the first. It has to be set
  // before the default rules are built, because they read the variable then.
  ScopedEnv env("KUBECONFIG", dir.path() + "/missing:" + first + ":" + second + ":" + first);

  auto rules = LoadingRules::Default();
  EXPECT_EQ(rules.precedence.size(), 3u);  // the duplicate is dropped, the missing file kept for skipping
  auto cfg = LoadKubeconfig(rules);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->current_context, "two");  // the first file to set it is the second one
  EXPECT_EQ(cfg->clusters.at("shared").server, "https://first:6443");
  EXPECT_EQ(cfg->contexts.at("one").cluster, "shared");  // whole entry from the first file
  // The two clusters are shared and other: the second definition of shared neither replaces the
  // first nor adds an entry.
  EXPECT_EQ(cfg->clusters.size(), 2u);

  // Without overrides the current context decides, which is two, and that leads to the cluster
  // other and the user bob.
  auto two = ResolveRestConfig(*cfg);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->host, "https://other:6443");
  EXPECT_TRUE(two->insecure);
  EXPECT_EQ(two->username, "bob");
  EXPECT_EQ(ResolveNamespace(*cfg), "default");

  // The overrides are a context and a namespace, and an empty one means that none is given.
  auto one = ResolveRestConfig(*cfg, {"one", ""});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->host, "https://first:6443");
  // The certificate is read while resolving, so its content appears here. For the token just the
  // full path is kept, so that the file can be read again when its content changes.
  EXPECT_EQ(one->ca_pem, "CA-PEM");
  EXPECT_EQ(one->bearer_token_file, dir.path() + "/a/tokens/alice");
  EXPECT_EQ(ResolveNamespace(*cfg, {"one", ""}), "team-a");
  // A namespace given by the caller wins over team-a from the context.
  EXPECT_EQ(ResolveNamespace(*cfg, {"one", "forced"}), "forced");
}

TEST(Kubeconfig, DefaultRulesUseHomeWhenKubeconfigIsEmpty) {
  // An empty variable counts as unset. It must not become a list with one empty file name.
  ScopedEnv env("KUBECONFIG", "");
  ScopedEnv home("HOME", "/home/someone");
  auto rules = LoadingRules::Default();
  EXPECT_EQ(rules.precedence, std::vector<std::string>{"/home/someone/.kube/config"});
}

TEST(Kubeconfig, InlineDataAndClientKey) {
  TempDir dir;
  // A real key is needed because the resolver checks that the key holds PEM data. The texts used
  // for the certificates are passed on as they are.
  std::string key = testing::NewKeyPem();
  std::string text = "clusters:\n- name: c\n  cluster:\n    server: https://h:1\n    certificate-authority-data: " +
                     Base64Encode("CA") +
                     "\n    tls-server-name: api.example\nusers:\n- name: u\n  user:\n"
                     "    client-certificate-data: " +
                     Base64Encode("CERT") + "\n    client-key-data: " + Base64Encode(key) +
                     "\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n";
  auto cfg = LoadKubeconfigFile(dir.Write("config", text));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto rc = ResolveRestConfig(*cfg);
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->ca_pem, "CA");
  EXPECT_EQ(rc->cert_pem, "CERT");
  EXPECT_EQ(rc->key_pem, key);
  EXPECT_EQ(rc->tls_server_name, "api.example");
  // The debug text is likely to end up in logs, so the private key must not appear in it.
  EXPECT_EQ(rc->DebugString().find(key), std::string::npos);
}

// One input that must fail. A null text and an empty one are separate cases, since the first means
// a missing file and the second a file without settings.
struct BadCase {
  const char* name;
  const char* text;     // kubeconfig content (nullptr: no file at all)
  const char* context;  // override
  const char* want;     // expected message; "%f" stands for the file path, "%d" for its folder
};

// Each round searches the whole string again, inserted text included, so the paths passed in must
// not contain a placeholder themselves.
std::string Expand(std::string s, const std::string& file, const std::string& dir) {
  for (auto pos = s.find("%f"); pos != std::string::npos; pos = s.find("%f")) s.replace(pos, 2, file);
  for (auto pos = s.find("%d"); pos != std::string::npos; pos = s.find("%d")) s.replace(pos, 2, dir);
  return s;
}

TEST(Kubeconfig, BadInputGivesClearErrorsWithoutSecrets) {
  const char* base =
      "users:\n- name: u\n  user: {token: SECRET-TOKEN}\nclusters:\n- name: c\n  cluster: {server: https://h}\n";
  // Failures come from two stages. A missing file, bad syntax and duplicate names stop the
  // loading, while the others load and fail when a context is resolved. Where both the certificate
  // and the key file are missing, the certificate is the one reported.
  const BadCase cases[] = {
      {"missing explicit file", nullptr, "", "stat %f: no such file or directory"},
      {"not yaml", "clusters: [\n  - {", "", "error loading config file \"%f\": "},
      {"not a mapping", "just text", "", "error loading config file \"%f\": not a kubeconfig"},
      {"unknown context", "current-context: x\ncontexts: []\nusers:\n- name: u\n  user: {token: SECRET-TOKEN}\n",
       "nope", "invalid configuration: context was not found for specified context: nope"},
      {"empty", "", "", kEmptyConfigMessage},
      {"duplicate", "clusters:\n- name: a\n- name: a\n", "",
       "error loading config file \"%f\": duplicate name \"a\" in list"},
      {"missing user",
       "clusters:\n- name: c\n  cluster: {server: https://h}\ncontexts:\n- name: x\n  context: {cluster: c, user: "
       "ghost}\n",
       "x", "invalid configuration: user \"ghost\" was not found for context \"x\""},
      {"no server", "clusters:\n- name: c\n  cluster: {}\ncontexts:\n- name: x\n  context: {cluster: c}\n", "x",
       "invalid configuration: no server found for cluster \"c\""},
      {"unreadable key",
       "clusters:\n- name: c\n  cluster: {server: https://h}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
       "users:\n- name: u\n  user: {client-certificate: cert.pem, client-key: nokey.pem, token: SECRET-TOKEN}\n",
       "x",
       "invalid configuration: unable to read client-cert %d/cert.pem for u due to open %d/cert.pem: no such file or "
       "directory"},
      {"two methods",
       "clusters:\n- name: c\n  cluster: {server: https://h}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
       "users:\n- name: u\n  user: {token: SECRET-TOKEN, username: a, password: SECRET-PASSWORD}\n",
       "x",
       "invalid configuration: more than one authentication method found for u; found [token basicAuth], only one is "
       "allowed"},
      {"exec v1 needs interactiveMode",
       "clusters:\n- name: c\n  cluster: {server: https://h}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
       "users:\n- name: u\n  user:\n    exec: {command: plugin, apiVersion: client.authentication.k8s.io/v1}\n",
       "x", "invalid configuration: interactiveMode must be specified for u to use exec authentication plugin"},
  };
  (void)base;
  for (const auto& c : cases) {
    // A fresh folder for each case ensures that a file written for one is not found by the next.
    TempDir dir;
    std::string file = dir.path() + "/config";
    if (c.text != nullptr) dir.Write("config", c.text);
    LoadingRules rules;
    // An explicit path must exist, unlike the entries of KUBECONFIG, where a missing file is
    // skipped.
    rules.explicit_path = file;
    auto cfg = LoadKubeconfig(rules);
    std::string msg;
    if (!cfg) {
      msg = cfg.error().Message();
    } else {
      auto rc = ResolveRestConfig(*cfg, {c.context, ""});
      // Input that loads without error has to fail here, otherwise the case would have no message
      // to compare.
      ASSERT_FALSE(rc.has_value()) << c.name;
      msg = rc.error().Message();
    }
    std::string want = Expand(c.want, file, dir.path());
    // Only the beginning is compared, because the YAML error ends with details from the parser
    // that the table leaves open.
    EXPECT_EQ(msg.substr(0, want.size()), want) << c.name << ": " << msg;
    // Both the token and the password in the inputs contain this word, so one search covers them.
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << c.name;
  }
}

TEST(Kubeconfig, GarbageKeyIsRefusedNamingTheFile) {
  TempDir dir;
  // Both files exist and can be read, so the failure comes from the content of the key and not
  // from opening it.
  dir.Write("cert.pem", "CERT");
  dir.Write("key.pem", "not a key");
  auto cfg = LoadKubeconfigFile(dir.Write(
      "config",
      "clusters:\n- name: c\n  cluster: {server: https://h}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
      "current-context: x\nusers:\n- name: u\n  user: {client-certificate: cert.pem, client-key: key.pem}\n"));
  ASSERT_TRUE(cfg.has_value());
  auto rc = ResolveRestConfig(*cfg);
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(rc.error().Message(), "unable to load client-key " + dir.path() +
                                      "/key.pem for u: tls: failed to find any PEM data in key input");
}

// Prepares a service account folder like the one mounted into a pod and points the process-wide
// setting at it. Tests then remove or rewrite single files to create their case.
class InClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sa/token", "token-1\n");
    dir_.Write("sa/ca.crt", "CA");
    dir_.Write("sa/namespace", "operator-ns\n");
    SetServiceAccountDir(dir_.path() + "/sa");
  }
  // Runs even after a failed assertion, so neither the folder nor a kubeconfig flag left set can
  // reach the next test.
  void TearDown() override {
    SetServiceAccountDir(kServiceAccountDir);
    SetKubeconfigFlag("");
  }
  TempDir dir_;
};

TEST_F(InClusterTest, ReadsServiceAccount) {
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
  // Removes the other possible source of the namespace, so the answer has to come from the file,
  // with its line break trimmed.
  ScopedEnv pod_ns("POD_NAMESPACE", std::nullopt);
  ASSERT_TRUE(InClusterPossible());
  auto rc = InClusterConfig();
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->host, "https://10.0.0.1:443");
  EXPECT_EQ(rc->ca_pem, "CA");
  EXPECT_EQ(rc->bearer_token_file, dir_.path() + "/sa/token");
  EXPECT_EQ(InClusterNamespace(), "operator-ns");
  // Sets the same variable a second time within the scope. An IPv6 address needs brackets in a
  // URL, or its colons would run into the port.
  ScopedEnv v6("KUBERNETES_SERVICE_HOST", "fd00::1");
  EXPECT_EQ(InClusterConfig()->host, "https://[fd00::1]:443");
}

TEST_F(InClusterTest, MissingVariables) {
  // With no host there is nothing to connect to, so the service account files being present is not
  // enough.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  EXPECT_FALSE(InClusterPossible());
  EXPECT_EQ(InClusterConfig().error().Message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
            "defined");
}

TEST_F(InClusterTest, LoadingOrder) {
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
  std::string kubeconfig = dir_.Write(
      "kc",
      "clusters:\n- name: c\n  cluster: {server: https://from-file}\ncontexts:\n- name: x\n  context: {cluster: c}\n"
      "- name: y\n  context: {cluster: c}\ncurrent-context: x\n");
  {
    // Each block sets KUBECONFIG for one case and releases it at the end, while the pod variables
    // stay set throughout, so in-cluster loading could succeed in all of them.
    ScopedEnv kc("KUBECONFIG", "");
    EXPECT_EQ(GetConfig()->host, "https://10.0.0.1:443");  // KUBECONFIG empty: in-cluster first
    SetKubeconfigFlag(kubeconfig);
    EXPECT_EQ(GetConfig()->host, "https://from-file");  // the flag wins
    // An error in the file named by the flag is returned as it is. Falling back to the cluster
    // here would hide a mistyped context.
    EXPECT_EQ(GetConfig("nope").error().Message(),
              "invalid configuration: context was not found for specified context: nope");
    SetKubeconfigFlag("");
  }
  {
    ScopedEnv kc("KUBECONFIG", kubeconfig);
    EXPECT_EQ(GetConfig()->host, "https://from-file");  // KUBECONFIG set: no in-cluster attempt
  }
  {
    // The variable is set, so the search comes first, but it ends with an empty configuration, and
    // that is the case that permits the fallback.
    ScopedEnv kc("KUBECONFIG", dir_.path() + "/does-not-exist");
    EXPECT_EQ(GetConfig()->host, "https://10.0.0.1:443");  // nothing found: in-cluster fallback
  }
}

// In-cluster loading comes first and fails (no token), then the kubeconfig search fails too: the
// search's failure is the one reported, with its text unchanged, and the in-cluster one is kept.
TEST_F(InClusterTest, WhenBothWaysFailBothFailuresAreKept) {
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
  ScopedEnv kc("KUBECONFIG", std::nullopt);
  ScopedEnv home("HOME", dir_.path());
  // Without the token in-cluster loading still looks possible from the variables, but fails once
  // it reads the files.
  std::filesystem::remove(dir_.path() + "/sa/token");
  dir_.Write(".kube/config", "clusters: [unclosed\n");
  // Loads the same broken file directly to obtain the expected text, so the test does not depend
  // on the wording of the YAML parser.
  auto from_file = LoadDeferred(dir_.path() + "/.kube/config", "");
  ASSERT_FALSE(from_file.has_value());

  auto rc = GetConfig();
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(rc.error().Message(), from_file.error().Message());
  EXPECT_EQ(rc.error().Kind(), ErrorKind::kConfig);
  // The main error carries the earlier one beside it and not in its message, so the cause of the
  // in-cluster failure stays available without changing the text.
  auto others = rc.error().Others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Kind(), ErrorKind::kConfig);
  EXPECT_NE(others[0].Message().find("token"), std::string::npos) << others[0].Message();
}

// Failures that are not API answers are told apart by kind, whatever context callers add.
TEST_F(InClusterTest, TransportDecodeAndConfigurationFailuresAreToldApartByKind) {
  // Rules out the in-cluster source, so that a bad kubeconfig cannot be covered up by a working
  // fallback.
  ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  std::string garbage = dir_.Write("garbage", "clusters: [unclosed\n");
  std::string no_server = dir_.Write("no-server", "clusters:\n- name: c\n  cluster: {}\ncontexts:\n- name: x\n"
                                                  "  context: {cluster: c}\ncurrent-context: x\n");
  // The flag is process-wide, so it is cleared before the result is examined, on failure as well
  // as on success. The error object is passed on whole to keep its kind.
  auto load = [](const std::string& path) -> Result<void> {
    SetKubeconfigFlag(path);
    auto rc = GetConfig();
    SetKubeconfigFlag("");
    if (!rc) return Fail(rc.error());
    return {};
  };
  // Nothing listens on port 1 of the loopback interface.
  RestConfig closed;
  closed.host = "http://127.0.0.1:1";
  closed.qps = -1;
  auto rest = RestClient::New(closed);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  ResourceClient pods(*rest, {"", "v1", "pods"}, "ns");

  struct Case {
    const char* name;
    Result<void> result;
    ErrorKind want;
  };
  // The calls run while the table is built. Mapping to an empty function discards the value, so
  // that failures of different result types fit in one column.
  const Case cases[] = {
      {"connection refused", pods.Get("p").map([](const nlohmann::json&) {}), ErrorKind::kTransport},
      {"truncated JSON", ParseJson("{\"a\":").map([](const nlohmann::json&) {}), ErrorKind::kDecode},
      {"JSON too deep", kl::ParseJson(std::string(2000, '[')).map([](const nlohmann::json&) {}), ErrorKind::kDecode},
      {"missing kubeconfig file", load(dir_.path() + "/does-not-exist"), ErrorKind::kConfig},
      {"unparsable kubeconfig", load(garbage), ErrorKind::kConfig},
      {"kubeconfig without a server", load(no_server), ErrorKind::kConfig},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    // Two layers of context are added, and the kind must still be the one of the innermost error.
    Error wrapped = c.result.error().Wrap("connecting").Wrap("starting");
    EXPECT_EQ(wrapped.Kind(), c.want) << c.name << ": " << c.result.error().Message();
    EXPECT_EQ(wrapped.Message(), "starting: connecting: " + c.result.error().Message()) << c.name;
  }
  // An empty configuration has its own kind, which is what allows the in-cluster fallback.
  Kubeconfig empty;
  auto rc = ResolveRestConfig(empty, {});
  ASSERT_FALSE(rc.has_value());
  // The check goes by kind, so it still works after wrapping, while the next line shows that a new
  // error with the same text is not taken for it.
  EXPECT_TRUE(IsEmptyConfigError(rc.error().Wrap("x")));
  EXPECT_FALSE(IsEmptyConfigError(Error::New(rc.error().Message())));
}

TEST_F(InClusterTest, TokenFileIsReReadAfterExpiryOrInvalidation) {
  // This clock moves when the test advances it, so the expiry of the cache does not depend on how
  // fast the test runs.
  auto clock = std::make_shared<FakeClock>();
  TokenFileSource source(dir_.path() + "/sa/token", clock);
  EXPECT_EQ(*source.Token(), "token-1");
  // Each new token is written before the source is asked again, so the answer shows whether it
  // came from the cache or from the file.
  dir_.Write("sa/token", "token-2");
  EXPECT_EQ(*source.Token(), "token-1");  // cached
  clock->Advance(std::chrono::seconds(51));
  EXPECT_EQ(*source.Token(), "token-2");  // re-read after the cache period
  dir_.Write("sa/token", "token-3");
  source.Invalidate();
  EXPECT_EQ(*source.Token(), "token-3");  // re-read after a 401
  std::filesystem::remove(dir_.path() + "/sa/token");
  // Invalidating forces a new read, and that read must fail now. Returning the old token lets
  // requests go on while the file is briefly absent.
  source.Invalidate();
  EXPECT_EQ(*source.Token(), "token-3");  // a failed re-read keeps the last good token
}

TEST_F(InClusterTest, GetConfigOrDieLogsAndExits) {
  ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  ScopedEnv kc("KUBECONFIG", dir_.path() + "/nothing-here");
  // The statement runs in a child process, so the exit and the replaced logger do not touch the
  // test program. The pattern is matched against the child's error output, which is why the logger
  // is set up to write there.
  EXPECT_EXIT(
      {
        log::SetProcessLogger(log::Logger(log::DevelopmentSink()));
        GetConfigOrDie();
      },
      ::testing::ExitedWithCode(1),
      "level=error logger=client.config .*msg=\"unable to get kubeconfig\" error=\"invalid configuration: no "
      "configuration has been provided");
}

// The expected API version is passed in with the answer, as the two must agree before the
// credentials are used.
TEST(ExecCredential, ParsesResponses) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  auto ok = ParseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2030-01-01T00:00:00Z"}})",
      v1);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->token, "t");
  ASSERT_TRUE(ok->expiration.has_value());
  // Seconds since 1970: 60 years with 15 leap days are 21915 days, and times 86400 that gives
  // 1893456000.
  EXPECT_EQ(*ok->expiration, 1893456000);

  // An answer needs a status with either a token or both halves of a certificate pair. A
  // certificate without its key gets its own message, and a different version is refused even
  // though the answer holds a token.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"apiVersion":"client.authentication.k8s.io/v1"})", "exec plugin didn't return a status field"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","status":{}})",
       "exec plugin didn't return a token or cert/key pair"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"c"}})",
       "exec plugin returned only certificate or key, not both"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
  };
  for (const auto& [out, want] : bad) EXPECT_EQ(ParseExecCredential(out, v1).error().Message(), want);
}

}  // namespace
}  // namespace kl::kube
