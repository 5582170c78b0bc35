// The guest cluster reconciler's installation into guest clusters, run by a controller manager with
// two API server simulators: one as the Corvel cluster, one as the guest cluster whose kubeconfig
// sits in the "<cluster>-kubeconfig" Secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guestcluster_fixture.h"

namespace kl::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GuestInstallTest : public GuestClusterManagerTest {
 protected:
  void CreateLabelledCluster(const std::map<std::string, std::string>& labels = {
                                 {"kessaro.lumora/install-in-guest", "true"}}) {
    MustCreate(*corvel_, LumoraCluster("lc-1"));
    MustCreate(*corvel_, Cluster("c-1", InfraRef("lc-1"), labels));
  }
  bool Installed() {
    auto ns = GuestNamespace();
    return ns && (*ns)["metadata"].contains("annotations") && (*ns)["metadata"]["annotations"].contains(kVersionKey);
  }
};

// The engine lands in the guest cluster, the version is recorded, and the next pass finds it there.
TEST_F(GuestInstallTest, ALabelledClusterGetsTheEngineOnce) {
  SeedService();
  StartGuest();
  CreateLabelledCluster();
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Installed(); }, 60s)) << "not installed";

  auto& store = guest_->store();
  // The set as generated, not adapted to the Corvel cluster: its Namespace is created, and the
  // Deployment keeps its node selector.
  EXPECT_TRUE(GuestNamespace(kOperatorNs).has_value());
  EXPECT_TRUE(store.Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora")
                  .has_value());
  auto deployment = store.Get("apps/v1", "Deployment", kOperatorNs, "kessaro");
  ASSERT_TRUE(deployment.has_value());
  EXPECT_EQ((*deployment)["spec"]["template"]["spec"]["nodeSelector"]["kubernetes.io/os"], "linux");
  auto credentials = store.Get("v1", "Secret", kOperatorNs, "cloud-credentials");
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ((*credentials)["data"]["cloud"], kube::Base64Encode("[default]\naws_access_key_id=x\n"));
  // The Namespace named like the KessaroService's own did not exist: it is created with the version.
  EXPECT_EQ((*GuestNamespace())["metadata"]["annotations"][kVersionKey], kVersion);

  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(log_.Matching({"level=info", "msg=\"Kessaro installed in guest cluster\"", "name=c-1",
                           std::string("version=") + kVersion})
                .size(),
            1U);
  EXPECT_EQ(log_.Matching({"msg=\"checking if kessaro service label is enabled in guest cluster\"",
                           "namespace=tenant-a name=c-1 kessaro.lumora/install-in-guest=true"})
                .size(),
            static_cast<size_t>(Passes()));

  // Next pass: already installed, nothing written on either cluster.
  guest_->ClearRequests();
  corvel_->ClearRequests();
  Touch("c-1", "1");
  EXPECT_EQ(guest_->Writes(), 0);
  EXPECT_EQ(corvel_->Writes(), 0);
  EXPECT_GE(guest_->Count("get", "namespaces"), 1);
  EXPECT_FALSE(
      log_.Matching({"msg=\"Kessaro already installed in guest cluster\"", std::string("version=") + kVersion}).empty());
  EXPECT_EQ(Errors(), 0);
}

// Where the version is recorded, by what the guest cluster held before.
TEST_F(GuestInstallTest, TheVersionIsRecordedOnTheServiceNamespace) {
  struct Case {
    const char* name;
    std::optional<json> before;  // the guest Namespace before the pass
    std::string engineNs;        // spec.namespace of the KessaroService
    int creates;                 // Namespace creations by the reconciler itself
  };
  const std::vector<Case> cases = {
      // Present, with another annotation and an older version: both kept or replaced in place.
      {"present", Namespace(kServiceNs, {{"team", "storage"}, {kVersionKey, "v1.14.0"}}), kOperatorNs, 0},
      // Absent, but the installation creates it (the engine goes into the service namespace).
      {"created-by-install", std::nullopt, kServiceNs, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SeedService(true, c.engineNs);
    StartGuest();
    if (c.before) MustCreate(*guest_, *c.before);
    CreateLabelledCluster();
    StartManager();
    ASSERT_TRUE(WaitFor([&] {
      auto ns = GuestNamespace();
      return ns && (*ns)["metadata"]["annotations"].value(kVersionKey, "") == kVersion;
    }, 60s));
    auto ns = *GuestNamespace();
    if (c.before) EXPECT_EQ(ns["metadata"]["annotations"]["team"], "storage");
    // The recorded version is written by an update of the Namespace found.
    int updates = 0;
    for (const auto& r : guest_->Requests()) {
      if (r.resource == "namespaces" && r.name == kServiceNs && r.verb == "update") updates++;
    }
    EXPECT_EQ(updates, 1);
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    EXPECT_EQ(Errors(), 0);
  }
}

// Nothing goes to the guest cluster unless the Cluster asks with exactly "true" and a KessaroService
// is installed.
TEST_F(GuestInstallTest, NoInstallationUnlessAskedAndEnabled) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    int service;  // 0: none in use, 1: installed, 2: not enabled, 3: annotation naming a missing one
    std::string logged;  // the label as logged
  };
  const std::vector<Case> cases = {
      {"no-label", {}, 1, "kessaro.lumora/install-in-guest=false"},
      {"True", {{"kessaro.lumora/install-in-guest", "True"}}, 1, "kessaro.lumora/install-in-guest=True"},
      {"not-enabled", {{"kessaro.lumora/install-in-guest", "true"}}, 2, "kessaro.lumora/install-in-guest=true"},
      {"no-service", {{"kessaro.lumora/install-in-guest", "true"}}, 0, "kessaro.lumora/install-in-guest=true"},
      {"service-missing", {{"kessaro.lumora/install-in-guest", "true"}}, 3, "kessaro.lumora/install-in-guest=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    if (c.service == 1 || c.service == 2) SeedService(c.service == 1);
    if (c.service == 3) {
      auto opNs = corvel_->store().Get("v1", "Namespace", "", kOperatorNs);
      (*opNs)["metadata"]["annotations"]["kessaro-service"] = kServiceNs;
      ASSERT_TRUE(corvel_->store().Update(*opNs).has_value());
    }
    StartGuest();
    CreateLabelledCluster(c.labels);
    StartManager();
    ASSERT_TRUE(WaitForPasses(1));
    ASSERT_TRUE(WaitFor([&] { return Settled(); }));
    EXPECT_TRUE(guest_->Requests().empty()) << guest_->Requests().front().path;
    EXPECT_EQ(Errors(), 0);
    EXPECT_FALSE(log_.Matching({"msg=\"checking if kessaro service label is enabled in guest cluster\"", c.logged})
                     .empty());
    if (c.service == 0) {
      EXPECT_FALSE(log_.Matching({"level=debug", "msg=\"KessaroService annotation not found\"",
                                  "ns=kessaro-operator key=kessaro-service"})
                       .empty());
    }
    if (c.service == 3) {
      EXPECT_FALSE(log_.Matching({"level=debug", "msg=\"KessaroService instance not found\"",
                                  "name=kessaro-svc/default"})
                       .empty());
    }
  }
}

// A pass that cannot install fails with its reason and is tried again.
TEST_F(GuestInstallTest, FailuresOfTheGuestPathAreRetried) {
  struct Case {
    const char* name;
    std::function<void(GuestInstallTest&)> arrange;
    std::string want;  // start of the pass's error
  };
  const std::vector<Case> cases = {
      {"no-value", [](GuestInstallTest& t) { t.PutKubeconfig("c-1", {{"config", kube::Base64Encode("x")}}); },
       R"(guest cluster secret \"tenant-a/c-1-kubeconfig\" value not found)"},
      {"no-secret", [](GuestInstallTest&) {},
       R"(guest cluster secret \"tenant-a/c-1-kubeconfig\" not found: secrets \"c-1-kubeconfig\" not found)"},
      {"crd-refused",
       [](GuestInstallTest& t) {
         t.StartGuest();
         t.guest_->InjectFault({.verb = "create", .resource = "customresourcedefinitions", .count = -1, .status = 403});
       },
       "Error installing Kessaro in guest cluster c-1: Error creating resource "
       "CustomResourceDefinition/backuprepositories.engine.kessaro.lumora: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    SeedService();
    c.arrange(*this);
    CreateLabelledCluster();
    StartManager();
    ASSERT_TRUE(WaitForPasses(2, "error"));
    EXPECT_GE(log_.Matching({"msg=\"Reconciler error\"", "error=\"" + c.want}).size(), 2U);
    // The Corvel side was done before the installation was tried.
    EXPECT_TRUE(Account("lc-1").has_value());
  }
}

// A guest API server that answers the Namespace read with an error (not a missing Namespace): logged,
// the pass ends without error and nothing is installed.
TEST_F(GuestInstallTest, AnAnsweredNamespaceReadFailureIsLoggedAndLeft) {
  SeedService();
  StartGuest();
  guest_->InjectFault({.verb = "get", .resource = "namespaces", .count = -1, .status = 403});
  CreateLabelledCluster();
  StartManager();
  ASSERT_TRUE(WaitForPasses(1));
  ASSERT_TRUE(WaitFor([&] { return Settled(); }));
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(guest_->Writes(), 0);
  EXPECT_EQ(log_.Matching({"level=error", "msg=\"error getting guest cluster kessaro namespace\"", "name=c-1"}).size(),
            static_cast<size_t>(Passes()));
}

// A loopback listener that accepts connections and never sends a byte; counts what it accepted.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_.fetch_add(1);
          open_.push_back(c);  // held open, never written to
        }
      }
    });
  }
  ~SilentListener() {
    thread_.request_stop();
    thread_.join();
    for (int c : open_) close(c);
    close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> open_;
  std::jthread thread_;
};

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A guest API server that refuses connections, or accepts them and never answers, fails the pass
// with the reason and the pass is tried again; the manager's other controllers go on meanwhile.
TEST_F(GuestInstallTest, AnUnreachableGuestFailsThePassAndIsRetried) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // end of the pass's error
  };
  const std::vector<Case> cases = {
      {"refused", "https://127.0.0.1:" + std::to_string(ClosedPort()), "Connection refused"},
      {"silent", "https://127.0.0.1:" + std::to_string(silent.port()),
       "no connection to the server within 500ms (connect time-out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    SeedService();
    PutKubeconfig("c-1", {{"value", kube::Base64Encode(KubeconfigFor(c.url))}});
    CreateLabelledCluster();
    // Another controller of the same manager, standing in for the service reconciler.
    std::atomic<int> other{0};
    StartManager(
        [](controllers::GuestClusterReconciler& r) {
          r.guest_connect_timeout = 500ms;
          r.guest_read_timeout = 1s;
        },
        [&other](runtime::Manager& mgr) {
          auto rec = runtime::ReconcilerFromFunc([&other](const runtime::ReconcileContext&, const runtime::Request&) {
            other.fetch_add(1);
            return Result<runtime::ReconcileResult>{};
          });
          ASSERT_TRUE(runtime::Builder(mgr).For({"", "v1", "ConfigMap"}).Complete(rec).has_value());
        });
    ASSERT_TRUE(WaitForPasses(2, "error", 30s));
    const std::string prefix = "error=\"error getting guest cluster kessaro namespace: Get \\\"" + c.url +
                               "/api/v1/namespaces/kessaro-svc\\\": ";
    auto failed = log_.Matching({"msg=\"Reconciler error\"", "name=c-1", prefix, c.want});
    EXPECT_GE(failed.size(), 2U) << (failed.empty() ? "" : failed.front());
    EXPECT_FALSE(log_.Matching({"level=error", "msg=\"error getting guest cluster kessaro namespace\""}).empty());
    // The other controller handles a new object while the guest passes keep failing.
    int before = other.load();
    MustCreate(*corvel_, PluginConfigMap(kServiceNs, {{"k", "v"}}));
    EXPECT_TRUE(WaitFor([&] { return other.load() > before; }, 10s));
  }
  EXPECT_GE(silent.accepted(), 2);
}

}  // namespace
}  // namespace kl::testing
