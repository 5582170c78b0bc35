// The guest cluster reconciler in the real binary (`manager`, controller mode) against two API server
// simulators: the suite's one as the Corvel cluster, and one per test as the guest cluster that the
// "<cluster>-kubeconfig" Secret reaches. When a pass has ended is read from the operator's own
// metrics (requests queued for the "cluster" controller against passes ended).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/manager_fixture.h"
#include "testing/sim_guest.h"

namespace kl::e2e {
namespace {

using nlohmann::json;
using kl::testing::BackupDriverRules;
using kl::testing::Cluster;
using kl::testing::InfraRef;
using kl::testing::kGuestNs;
using kl::testing::kGuestVersion;
using kl::testing::kGuestVersionKey;
using kl::testing::kInstallInGuestLabel;
using kl::testing::LumoraCluster;
using kl::testing::MustCreate;
using std::chrono::seconds;

constexpr const char* kPsaApiVersion = "infra.corvel.lumora/v1beta1";
constexpr const char* kRoleName = "pvbackupdriver-providerserviceaccount-aggregatedrole";
constexpr const char* kGuestLogger = "logger=controllers.KessaroOperatorGuestCluster";

// A loopback port that takes connections and never says a word: it listens but never accepts, so
// the kernel completes each TCP handshake and the client's first bytes go unanswered.
class DeafListener {
 public:
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeafListener() { ::close(fd_); }
  DeafListener(const DeafListener&) = delete;
  DeafListener& operator=(const DeafListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The program process `pid` runs: the test binary itself for a child that never got to exec.
std::string ProgramOf(int pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "(gone: " + ec.message() + ")" : exe.string();
}

class GuestE2eTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    MustCreate(*sim_, kl::testing::Namespace(kGuestNs));
    guest_ = kubesim::TestServer::Start();
    sim_->ClearRequests();
  }
  void TearDown() override {
    ManagerTest::TearDown();  // the operator goes first
    guest_.reset();
    deaf_.reset();
  }
  // Besides the operator's output and log, the Events it recorded in either cluster; besides its own
  // token, the guest simulator's, which the kubeconfig Secret carries, and the key of the object-store
  // credentials it copies into the guest cluster.
  std::string Written() const override {
    std::string written = ManagerTest::Written();
    for (auto* cluster : {sim_, guest_.get()}) {
      if (cluster == nullptr) continue;
      for (const auto& event : cluster->store().List("v1", "Event")) written += event.dump();
      for (const auto& event : cluster->store().List("events.k8s.io/v1", "Event")) written += event.dump();
    }
    return written;
  }
  std::vector<kl::testing::Secret> Secrets() const override {
    auto secrets = ManagerTest::Secrets();
    secrets.push_back({"credential key", kl::testing::kCredentialSecret});
    if (guest_) secrets.push_back({"guest simulator admin token", guest_->AdminToken()});
    return secrets;
  }

  // The operator in controller mode, with its metrics served on a free loopback port.
  void StartOperator(const std::map<std::string, std::string>& env = {}) {
    std::string address = "127.0.0.1:" + std::to_string(FreePort());
    metrics_url_ = "http://" + address + "/metrics";
    operator_ = &Start({"--metrics-addr", address}, env);
    ASSERT_TRUE(operator_->WaitForErr("msg=\"starting manager\"", seconds(60)))
        << "process " << operator_->pid() << " runs " << ProgramOf(operator_->pid()) << " and wrote:\n"
        << operator_->Err();
    ASSERT_TRUE(kl::testing::WaitFor([&] { return Metrics().has_value(); }, seconds(30))) << operator_->Err();
  }

  // Waits for `condition` as long as the operator runs: false at the time-out, or at once when the
  // operator has ended (a crash then shows in its standard error instead of a long silent wait).
  bool WaitWhileRunning(const std::function<bool()>& condition, seconds timeout) {
    bool met = false;
    kl::testing::WaitFor([&] { return (met = condition()) || !operator_->Running(); }, timeout);
    return met;
  }

  std::optional<std::string> Metrics() const {
    auto [code, body] = HttpGet(metrics_url_);
    if (code != 200) return std::nullopt;
    return body;
  }
  // Passes of the guest cluster reconciler that ended with `result`.
  double Passes(const std::string& result = "success") const {
    auto page = Metrics();
    return page ? Sample(*page, "controller_runtime_reconcile_total",
                         {"controller=\"cluster\"", "result=\"" + result + "\""})
                : 0;
  }
  double Errors() const { return Passes("error"); }
  // Requests put back into the controller's queue after a failed pass.
  double Retries() const {
    auto page = Metrics();
    return page ? Sample(*page, "workqueue_retries_total", {"name=\"cluster\""}) : 0;
  }
  bool WaitForPasses(double n, const std::string& result = "success") const {
    return kl::testing::WaitFor([&] { return Passes(result) >= n; }, seconds(60));
  }
  // Every request queued for the controller so far has had its pass (from one metrics page).
  std::optional<double> SettledAdds() const {
    auto page = Metrics();
    if (!page) return std::nullopt;
    double ended = 0;
    for (const char* r : {"success", "error", "requeue", "requeue_after"}) {
      ended += Sample(*page, "controller_runtime_reconcile_total",
                      {"controller=\"cluster\"", std::string("result=\"") + r + "\""});
    }
    double adds = Sample(*page, "workqueue_adds_total", {"name=\"cluster\""});
    if (adds != ended) return std::nullopt;
    return adds;
  }
  bool Settled() const { return SettledAdds().has_value(); }

  // Waits for the passes under way to end, makes a change that causes one more, and waits for that
  // one to end too.
  void AfterChange(const std::function<void()>& change) {
    std::optional<double> before;
    ASSERT_TRUE(kl::testing::WaitFor([&] { return (before = SettledAdds()).has_value(); }, seconds(60)));
    change();
    ASSERT_TRUE(kl::testing::WaitFor(
        [&] {
          auto now = SettledAdds();
          return now && *now > *before;
        },
        seconds(60)))
        << "no pass after the change\n" << operator_->Err();
  }
  // Changes an annotation of the Cluster: one more pass over it, waited for.
  void Touch(const std::string& cluster, const std::string& value) {
    AfterChange([&] {
      auto c = sim_->store().Get("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, cluster);
      ASSERT_TRUE(c.has_value());
      (*c)["metadata"]["annotations"]["test/touch"] = value;
      ASSERT_TRUE(sim_->store().Update(*c).has_value());
    });
  }

  static std::optional<json> Account(const std::string& lumoraCluster) {
    auto a = sim_->store().Get(kPsaApiVersion, "ProviderServiceAccount", kGuestNs, lumoraCluster + "-pvbackupdriver");
    if (!a) return std::nullopt;
    return *a;
  }
  static std::optional<json> Role() {
    auto r = sim_->store().Get("rbac.authorization.k8s.io/v1", "ClusterRole", "", kRoleName);
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<json> GuestObject(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                                  const std::string& name) {
    auto o = guest_->store().Get(apiVersion, kind, ns, name);
    if (!o) return std::nullopt;
    return *o;
  }
  // The guest Namespace named like the KessaroService's own, and the version recorded on it.
  std::string RecordedVersion() {
    auto ns = GuestObject("v1", "Namespace", "", kl::testing::kServiceNs);
    if (!ns) return "";
    return (*ns)["metadata"].value("annotations", json::object()).value(kGuestVersionKey, "");
  }

  // The kubeconfig Secret of `cluster`, reaching this test's guest simulator.
  void PutGuestKubeconfig(const std::string& cluster = "c-1") {
    kl::testing::PutKubeconfig(*sim_, cluster, {{"value", kube::Base64Encode(kl::testing::KubeconfigOf(*guest_))}});
  }
  static void CreateCluster(const std::map<std::string, std::string>& labels = {{kInstallInGuestLabel, "true"}},
                            const std::vector<std::string>& finalizers = {}) {
    MustCreate(*sim_, LumoraCluster("lc-1"));
    MustCreate(*sim_, Cluster("c-1", InfraRef("lc-1"), labels, finalizers));
  }

  // Lines the operator wrote to standard error since `from` (a length of Err() taken earlier).
  std::string ErrSince(size_t from) const { return operator_->Err().substr(from); }

  std::unique_ptr<kubesim::TestServer> guest_;
  std::unique_ptr<DeafListener> deaf_;
  kl::testing::BackgroundProcess* operator_ = nullptr;
  std::string metrics_url_;
};

// Role and account on the Corvel cluster: created, left alone by a pass that finds them as they
// should be, put back after an edit, and the account deleted with its Cluster.
TEST_F(GuestE2eTest, RoleAndAccountFollowTheCluster) {
  CreateCluster({}, {"cluster.x-k8s.io"});
  ASSERT_NO_FATAL_FAILURE(StartOperator());
  ASSERT_TRUE(kl::testing::WaitFor([&] { return Account("lc-1").has_value(); }, seconds(60))) << operator_->Err();
  ASSERT_TRUE(WaitForPasses(1));

  auto role = Role();
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ((*role)["metadata"]["labels"], json({{"infra.corvel.lumora/aggregate-to-manager", "true"}}));
  EXPECT_EQ((*role)["rules"], BackupDriverRules());
  auto account = *Account("lc-1");
  EXPECT_EQ(account["spec"], json({{"ref", {{"name", "lc-1"}, {"namespace", kGuestNs}}},
                                   {"rules", BackupDriverRules()},
                                   {"targetNamespace", "kessaro-lumora-plugin-backupdriver"},
                                   {"targetSecretName", "pvbackupdriver-provider-creds"}}));
  EXPECT_FALSE(account["metadata"].contains("ownerReferences"));
  std::string err = operator_->Err();
  EXPECT_EQ(CountLinesWithAll(err, {"level=debug", kGuestLogger, "msg=\"Successfully created/updated backupdriver ClusterRole\"",
                             std::string("name=") + kRoleName}),
            1);
  EXPECT_EQ(CountLinesWithAll(err, {"level=debug", kGuestLogger, "msg=\"Created/Updated ProviderServiceAccount\"",
                             "name=lc-1-pvbackupdriver namespace=tenant-a"}),
            1);
  EXPECT_EQ(CountLinesWithAll(err, {"level=debug", kGuestLogger,
                             "msg=\"Successfully reconciled backupdriver provider service account\"",
                             "cluster=c-1 namespace=tenant-a name=lc-1-pvbackupdriver"}),
            1);

  // A second pass reads both, finds them unchanged, writes nothing and says nothing at debug level.
  ASSERT_TRUE(kl::testing::WaitFor([&] { return Settled(); }, seconds(60)));
  sim_->ClearRequests();
  size_t mark = operator_->Err().size();
  Touch("c-1", "1");
  EXPECT_EQ(sim_->Writes(), 0);
  EXPECT_GE(sim_->Count("get", "clusterroles"), 1);
  EXPECT_GE(sim_->Count("get", "providerserviceaccounts"), 1);
  EXPECT_EQ(CountLinesWithAll(ErrSince(mark), {"level=debug", kGuestLogger}), 0) << ErrSince(mark);
  EXPECT_GE(CountLinesWithAll(ErrSince(mark), {"msg=\"checking if kessaro service label is enabled in guest cluster\"",
                                        "namespace=tenant-a name=c-1 kessaro.lumora/install-in-guest=false"}),
            1);

  // Someone edits the rules of both: the next pass puts the five rules back (the role by a patch,
  // the account by an update) and keeps what it does not own.
  sim_->ClearRequests();
  account = *Account("lc-1");
  account["spec"]["rules"] = json::array({{{"verbs", {"*"}}, {"apiGroups", {"*"}}, {"resources", {"*"}}}});
  ASSERT_TRUE(sim_->store().Update(account).has_value());
  role = Role();
  (*role)["rules"] = json::array();
  (*role)["metadata"]["labels"]["team"] = "storage";
  ASSERT_TRUE(sim_->store().Update(*role).has_value());
  Touch("c-1", "2");
  EXPECT_EQ((*Account("lc-1"))["spec"]["rules"], BackupDriverRules());
  EXPECT_EQ((*Role())["rules"], BackupDriverRules());
  EXPECT_EQ((*Role())["metadata"]["labels"]["team"], "storage");
  EXPECT_EQ(sim_->Count("patch", "clusterroles"), 1);
  EXPECT_EQ(sim_->Count("update", "providerserviceaccounts"), 1);

  // The Cluster is deleted (its finalizer keeps it, as Cluster API's controller does): the account goes,
  // the shared role stays.
  ASSERT_TRUE(sim_->store().Delete("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, "c-1").has_value());
  ASSERT_TRUE(kl::testing::WaitFor([&] { return !Account("lc-1").has_value(); }, seconds(60))) << operator_->Err();
  ASSERT_TRUE(operator_->WaitForErr("msg=\"Successfully deleted ProviderServiceAccount since cluster was deleted\" "
                                    "name=lc-1 namespace=tenant-a providerserviceaccount=lc-1-pvbackupdriver",
                                    seconds(30)))
      << operator_->Err();
  EXPECT_TRUE(Role().has_value());
  // Another pass over the Cluster being deleted finds the account gone: quietly done.
  Touch("c-1", "3");
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(CountLinesWithAll(operator_->Err(), {"level=error"}), 0) << operator_->Err();
}

// A Cluster being deleted whose LumoraCluster is already gone: nothing is deleted, no error.
TEST_F(GuestE2eTest, ADeletedClusterWithoutItsLumoraClusterDeletesNothing) {
  CreateCluster({}, {"cluster.x-k8s.io"});
  ASSERT_NO_FATAL_FAILURE(StartOperator());
  ASSERT_TRUE(kl::testing::WaitFor([&] { return Account("lc-1").has_value(); }, seconds(60))) << operator_->Err();
  ASSERT_TRUE(WaitForPasses(1));
  ASSERT_TRUE(sim_->store().Delete(kPsaApiVersion, "LumoraCluster", kGuestNs, "lc-1").has_value());

  sim_->ClearRequests();
  AfterChange([&] {
    ASSERT_TRUE(sim_->store().Delete("cluster.x-k8s.io/v1beta1", "Cluster", kGuestNs, "c-1").has_value());
  });
  EXPECT_TRUE(Account("lc-1").has_value());
  EXPECT_EQ(sim_->Count("delete"), 0);
  EXPECT_GE(sim_->Count("get", "lumoraclusters"), 1) << "the pass looked for the LumoraCluster";
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(CountLinesWithAll(operator_->Err(), {"level=error"}), 0) << operator_->Err();
}

// Clusters without a usable infrastructure reference get no role, no account, no installation and
// no error, whatever their label asks.
TEST_F(GuestE2eTest, AClusterWithoutInfrastructureIsLeftAlone) {
  kl::testing::SeedInstalledService(*sim_);
  const std::map<std::string, std::string> labelled = {{kInstallInGuestLabel, "true"}};
  MustCreate(*sim_, LumoraCluster("lc-1"));
  MustCreate(*sim_, Cluster("no-ref", std::nullopt, labelled));
  MustCreate(*sim_, Cluster("no-name", InfraRef(""), labelled));
  MustCreate(*sim_, Cluster("no-namespace", InfraRef("lc-1", ""), labelled));
  MustCreate(*sim_, Cluster("missing", InfraRef("lc-2"), labelled));
  for (const char* c : {"no-ref", "no-name", "no-namespace", "missing"}) PutGuestKubeconfig(c);
  sim_->ClearRequests();
  ASSERT_NO_FATAL_FAILURE(StartOperator());
  ASSERT_TRUE(WaitForPasses(4)) << operator_->Err();
  ASSERT_TRUE(kl::testing::WaitFor([&] { return Settled(); }, seconds(60)));
  EXPECT_FALSE(Role().has_value());
  EXPECT_TRUE(sim_->store().List(kPsaApiVersion, "ProviderServiceAccount").empty());
  EXPECT_EQ(sim_->Writes("clusterroles") + sim_->Writes("providerserviceaccounts"), 0);
  EXPECT_TRUE(guest_->Requests().empty()) << guest_->Requests().front().path;
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(CountLinesWithAll(operator_->Err(), {kGuestLogger, "level=error"}), 0) << operator_->Err();
}

// No installation unless the Cluster asks for it with exactly "true" and the KessaroService in use
// is installed: the guest API server hears nothing.
TEST_F(GuestE2eTest, NoInstallationUnlessAskedAndEnabled) {
  enum Service { kNone, kInstalled, kFailed };
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    Service service;
    std::string logged;  // the label as logged
  };
  const std::vector<Case> cases = {
      {"no-label", {}, kInstalled, "kessaro.lumora/install-in-guest=false"},
      {"True", {{kInstallInGuestLabel, "True"}}, kInstalled, "kessaro.lumora/install-in-guest=True"},
      {"false", {{kInstallInGuestLabel, "false"}}, kInstalled, "kessaro.lumora/install-in-guest=false"},
      {"not-enabled", {{kInstallInGuestLabel, "true"}}, kFailed, "kessaro.lumora/install-in-guest=true"},
      {"no-service", {{kInstallInGuestLabel, "true"}}, kNone, "kessaro.lumora/install-in-guest=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A KessaroService whose installation failed stays so: the service reconciler leaves it alone.
    if (c.service == kInstalled) kl::testing::SeedInstalledService(*sim_);
    if (c.service == kFailed) kl::testing::SeedInstalledService(*sim_, false, kl::testing::kOperatorNs, "Failed");
    PutGuestKubeconfig();
    CreateCluster(c.labels);
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    ASSERT_TRUE(WaitForPasses(1)) << operator_->Err();
    ASSERT_TRUE(kl::testing::WaitFor([&] { return Settled(); }, seconds(60)));
    EXPECT_TRUE(guest_->Requests().empty()) << guest_->Requests().front().path;
    EXPECT_TRUE(Account("lc-1").has_value()) << "the Corvel side is done all the same";
    EXPECT_EQ(Errors(), 0);
    std::string err = operator_->Err();
    EXPECT_GE(CountLinesWithAll(err, {"level=info", kGuestLogger,
                               "msg=\"checking if kessaro service label is enabled in guest cluster\"",
                               "namespace=tenant-a name=c-1 " + c.logged}),
              1)
        << err;
    if (c.service == kNone) {
      EXPECT_GE(CountLinesWithAll(err, {"level=debug", kGuestLogger, "msg=\"KessaroService annotation not found\"",
                                 "ns=kessaro-operator key=kessaro-service"}),
                1)
          << err;
    }
    EXPECT_EQ(CountLinesWithAll(err, {kGuestLogger, "level=error"}), 0) << err;
  }
}

// A labelled Cluster gets the engine installed in its guest cluster with the version recorded on the
// guest Namespace named like the KessaroService's own namespace, whatever that Namespace held
// before; a later pass finds it installed and writes nothing.
TEST_F(GuestE2eTest, ALabelledClusterGetsTheEngineOnce) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> namespace_annotations;  // nullopt: no Namespace
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"present", std::map<std::string, std::string>{{"team", "storage"}}},
      {"older-version", std::map<std::string, std::string>{{"team", "storage"}, {kGuestVersionKey, "v1.14.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    kl::testing::SeedInstalledService(*sim_);
    if (c.namespace_annotations) {
      MustCreate(*guest_, kl::testing::Namespace(kl::testing::kServiceNs, *c.namespace_annotations));
    }
    guest_->ClearRequests();
    PutGuestKubeconfig();
    CreateCluster();
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    ASSERT_TRUE(WaitWhileRunning([&] { return RecordedVersion() == kGuestVersion; }, seconds(120)))
        << operator_->Err();

    // The set as generated, not adapted to the Corvel cluster: its Namespace is created, and the
    // Deployment keeps its node selector.
    EXPECT_TRUE(GuestObject("v1", "Namespace", "", kl::testing::kOperatorNs).has_value());
    EXPECT_TRUE(GuestObject("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora")
                    .has_value());
    auto deployment = GuestObject("apps/v1", "Deployment", kl::testing::kOperatorNs, "kessaro");
    ASSERT_TRUE(deployment.has_value());
    EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["nodeSelector"]["kubernetes.io/os"], "linux");
    EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["containers"][0]["image"], kl::testing::kEngineImage);
    auto credentials = GuestObject("v1", "Secret", kl::testing::kOperatorNs, "cloud-credentials");
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ((*credentials)["data"]["cloud"], kube::Base64Encode(kl::testing::CredentialFile()));
    auto guestNs = GuestObject("v1", "Namespace", "", kl::testing::kServiceNs);
    if (c.namespace_annotations) {
      EXPECT_EQ((*guestNs)["metadata"]["annotations"]["team"], "storage");
    }
    // The installer's progress lines go to the operator's standard output.
    EXPECT_NE(operator_->Out().find("Deployment/kessaro: created\n"), std::string::npos) << operator_->Out();

    ASSERT_TRUE(kl::testing::WaitFor([&] { return Settled(); }, seconds(60)));
    std::string err = operator_->Err();
    EXPECT_EQ(CountLinesWithAll(err, {"level=info", kGuestLogger, "msg=\"Kessaro installed in guest cluster\"",
                               std::string("name=c-1 version=") + kGuestVersion}),
              1)
        << err;
    EXPECT_EQ(Errors(), 0);

    // A later pass: already installed, nothing written in the guest cluster.
    guest_->ClearRequests();
    sim_->ClearRequests();
    size_t mark = operator_->Err().size();
    Touch("c-1", "1");
    EXPECT_EQ(guest_->Writes(), 0);
    EXPECT_GE(guest_->Count("get", "namespaces"), 1);
    EXPECT_EQ(sim_->Writes("clusterroles") + sim_->Writes("providerserviceaccounts"), 0);
    EXPECT_GE(CountLinesWithAll(ErrSince(mark), {"level=info", kGuestLogger, "msg=\"Kessaro already installed in guest cluster\"",
                                          std::string("name=c-1 version=") + kGuestVersion}),
              1)
        << ErrSince(mark);
    EXPECT_EQ(CountLinesWithAll(ErrSince(mark), {"msg=\"Kessaro installed in guest cluster\""}), 0);
    EXPECT_EQ(Errors(), 0);
    EXPECT_EQ(CountLinesWithAll(operator_->Err(), {kGuestLogger, "level=error"}), 0) << operator_->Err();
  }
}

// A pass that cannot reach the guest cluster, or gets no answer from it, fails with its reason and is
// retried, while the service reconciler goes on with its own work; once the Secret reaches a guest
// API server that answers, the next pass installs. The operator runs with guest time-outs of a few
// seconds (connect and read) so that a silent guest fails its passes well within the waits below.
TEST_F(GuestE2eTest, AGuestClusterOutOfReachFailsThePassAndIsRetried) {
  enum Guest { kElsewhere, kDeaf, kMute };  // what serves the address the Secret names
  struct Case {
    const char* name;
    std::function<json()> data;  // of the kubeconfig Secret
    Guest guest;
    std::string want;            // the error of the failed passes (its beginning)
    std::string cause;           // and what it says further on
    std::string logged;          // what the reconciler itself logs about it ("" for nothing)
  };
  const std::string namespaceRead = R"(error="error getting guest cluster kessaro namespace: Get \"https://127.0.0.1:)";
  const std::string logged = "msg=\"error getting guest cluster kessaro namespace\" name=c-1";
  auto reaching = [](const std::function<int()>& port) {
    return [port] {
      return json{{"value", kube::Base64Encode(kl::testing::KubeconfigFor("https://127.0.0.1:" + std::to_string(port())))}};
    };
  };
  const std::vector<Case> cases = {
      {"no-value", [] { return json{{"kubeconfig", kube::Base64Encode("x")}}; }, kElsewhere,
       R"(error="guest cluster secret \"tenant-a/c-1-kubeconfig\" value not found")", "", ""},
      {"refused", reaching([] { return FreePort(); }), kElsewhere, namespaceRead,
       R"(/api/v1/namespaces/kessaro-svc\": Failed to connect to 127.0.0.1 port )", logged},
      // Connections are taken and the TLS handshake never answered.
      {"deaf", reaching([this] { return deaf_->port(); }), kDeaf, namespaceRead,
       R"(/api/v1/namespaces/kessaro-svc\": no connection to the server within 4s (connect time-out))", logged},
      // The guest simulator reads each request and sends nothing back.
      {"mute", [this] { return json{{"value", kube::Base64Encode(kl::testing::KubeconfigOf(*guest_))}}; }, kMute,
       namespaceRead,
       R"(/api/v1/namespaces/kessaro-svc\": timeout awaiting response headers: nothing received for 6s (read time-out))",
       logged},
  };
  // The connect time-out the shorter, as the client's defaults are: a connection that never stands
  // is told apart from an answer that never comes.
  const std::map<std::string, std::string> shortTimeOuts = {{"KL_TEST_GUEST_CONNECT_TIMEOUT_SECONDS", "4"},
                                                            {"KL_TEST_GUEST_READ_TIMEOUT_SECONDS", "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.guest == kDeaf) deaf_ = std::make_unique<DeafListener>();
    if (c.guest == kMute) guest_->InjectFault({.count = -1, .delay = std::chrono::minutes(10)});
    MustCreate(*sim_, kl::testing::Namespace("guests"));  // the service reconciler lists machines
    kl::testing::SeedInstalledService(*sim_);
    kl::testing::PutKubeconfig(*sim_, "c-1", c.data());
    CreateCluster();
    ASSERT_NO_FATAL_FAILURE(StartOperator(shortTimeOuts));

    // Failed, put back into the queue and failed again: the framework retries.
    ASSERT_TRUE(kl::testing::WaitFor([&] { return Retries() >= 2 && Errors() >= 2; }, seconds(60)))
        << operator_->Err();
    std::string err = operator_->Err();
    EXPECT_GE(CountLinesWithAll(err, {"level=error", "msg=\"Reconciler error\"",
                               "controller=cluster namespace=tenant-a name=c-1", c.want, c.cause}),
              2)
        << err;
    if (!c.logged.empty()) {
      EXPECT_GE(CountLinesWithAll(err, {"level=error", kGuestLogger, c.logged, c.cause}), 2) << err;
    }
    EXPECT_TRUE(Account("lc-1").has_value()) << "the Corvel side is done before the installation";

    // Meanwhile the service reconciler works: change tracking asked for in the KessaroService is
    // taken up in its status.
    auto svc = sim_->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", kl::testing::kServiceNs,
                                 "default");
    ASSERT_TRUE(svc.has_value());
    (*svc)["spec"]["guestcbtenabled"] = true;
    ASSERT_TRUE(sim_->store().Update(*svc).has_value());
    ASSERT_TRUE(kl::testing::WaitFor(
        [&] {
          auto now = sim_->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", kl::testing::kServiceNs,
                                       "default");
          return now && (*now)["status"].value("guestcbtenabled", false);
        },
        seconds(60)))
        << operator_->Err();
    // The mute guest heard reads of the Namespace, the others nothing.
    for (const auto& r : guest_->Requests()) EXPECT_EQ(r.verb + " " + r.resource, "get namespaces");
    EXPECT_EQ(guest_->Requests().empty(), c.guest != kMute);
    EXPECT_EQ(Passes(), 0) << "no pass of the guest cluster reconciler has succeeded";

    // The Secret now reaches the guest simulator, which answers: the next pass installs there.
    guest_->ClearFaults();
    auto secret = sim_->store().Get("v1", "Secret", kGuestNs, "c-1-kubeconfig");
    ASSERT_TRUE(secret.has_value());
    (*secret)["data"] = {{"value", kube::Base64Encode(kl::testing::KubeconfigOf(*guest_))}};
    ASSERT_TRUE(sim_->store().Update(*secret).has_value());
    Touch("c-1", "1");
    ASSERT_TRUE(WaitWhileRunning([&] { return RecordedVersion() == kGuestVersion; }, seconds(120)))
        << operator_->Err();
  }
}

}  // namespace
}  // namespace kl::e2e
