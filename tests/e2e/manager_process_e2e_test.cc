// Controller mode of the real binary: ports, probes, signals, start-up failures and leader election
// between two replicas.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/manager_fixture.h"

namespace kl::e2e {
namespace {

using std::chrono::seconds;

// Runs the real binary's `manager` command against the simulator and judges it from outside, by
// its log lines, listening ports, HTTP answers, exit code and the stored Lease. Tests of a running
// process start it, wait for the log line that marks the state they need, check, then signal it
// and wait for its exit; start-up failures run to their end instead. Values settled at run time,
// such as a replica's identity or metrics port, are parsed out of the log by small helpers. The
// simulator is shared by the suite, while its store and faults are reset before every test.
class ControllerModeTest : public ManagerTest {};

// Controller mode reads neither --tls-cipher-suites nor --webhook-client-verification.
TEST_F(ControllerModeTest, WithoutAddressesNoPortIsOpenedAndAnInterruptStopsCleanly) {
  for (const auto& flags : std::vector<std::vector<std::string>>{
           {}, {"--tls-cipher-suites", "NOT_A_SUITE", "--webhook-client-verification=false"}}) {
    auto& p = Start(flags);
    ASSERT_TRUE(p.WaitForErr("msg=\"starting manager\"", seconds(60))) << p.Err();
    auto line = LineWith(p.Err(), "msg=\"starting manager\"");
    // regex_match must cover the whole line, so an extra or reordered field fails here; only the
    // time and the source line number are left open.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ level=info logger=setup caller=manager/manager_command\.cc:\d+ msg="starting manager")")))
        << line;
    EXPECT_EQ(ListeningPorts(p.pid()), std::set<int>{});
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(std::chrono::milliseconds(30000)), 0) << p.Err();
    EXPECT_EQ(p.Err().find("level=error"), std::string::npos) << p.Err();
  }
}

TEST_F(ControllerModeTest, MetricsAndProbesOpenOnlyTheirOwnPorts) {
  int metrics = FreePort();
  int probes = FreePort();
  auto& p = Start({"--metrics-addr", "127.0.0.1:" + std::to_string(metrics), "--health-probe-addr",
                   "127.0.0.1:" + std::to_string(probes)});
  ASSERT_TRUE(p.WaitForErr("msg=\"Starting health probe server\"", seconds(60))) << p.Err();
  std::string base = "http://127.0.0.1:" + std::to_string(probes);
  // The log line does not yet mean ready, so readiness is polled. A refused connection gives
  // status 0 from HttpGet and simply counts as another try.
  ASSERT_TRUE(kl::testing::WaitFor([&] { return HttpGet(base + "/readyz").first == 200; }, seconds(30)));
  EXPECT_EQ(HttpGet(base + "/healthz"), (std::pair<int, std::string>{200, "ok"}));
  auto verbose = HttpGet(base + "/readyz?verbose");
  EXPECT_NE(verbose.second.find("[+]informers ok"), std::string::npos) << verbose.second;
  EXPECT_EQ(verbose.second.find("webhook"), std::string::npos) << "no webhook in controller mode";
  auto m = HttpGet("http://127.0.0.1:" + std::to_string(metrics) + "/metrics");
  EXPECT_EQ(m.first, 200);
  EXPECT_NE(m.second.find("process_"), std::string::npos);
  EXPECT_EQ(ListeningPorts(p.pid()), (std::set<int>{metrics, probes}));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::milliseconds(30000)), 0) << p.Err();
}

TEST_F(ControllerModeTest, ANegativeWebhookPortIsWebhookModeOnTheDefaultPort) {
  {
    // Tries the port before the process does. The zeroed address means every IPv4 interface, and
    // the socket is closed again before the start, since the process could not bind 9443 while the
    // test still held it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9443);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) GTEST_SKIP() << "9443 is in use on this machine";
  }
  auto& p = Start({"--webhook-port", "-1"});
  ASSERT_TRUE(p.WaitForErr("msg=\"Serving webhook server\"", seconds(60))) << p.Err();
  EXPECT_NE(LineWith(p.Err(), "msg=\"Serving webhook server\"").find(" port=9443"), std::string::npos) << p.Err();
  EXPECT_EQ(ListeningPorts(p.pid()), std::set<int>{9443});
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::milliseconds(30000)), 0);
}

// A stop that takes a while (the Lease is handed back through a slow server) is cut short by a second
// signal, with exit code 1; a single signal waits for it and exits with 0.
TEST_F(ControllerModeTest, ASecondInterruptDuringTheStopExitsWith1) {
  for (bool twice : {true, false}) {
    // The delay from the first round is unlimited and would also slow this round's Lease updates.
    // The 60-second wait below also leaves room for a Lease that the interrupted first round may
    // not have released to run out.
    sim_->ClearFaults();
    auto& p = Start({"--enable-leader-election"});
    ASSERT_TRUE(p.WaitForErr("msg=\"successfully acquired lease\"", seconds(60))) << p.Err();
    // Injected only after the Lease is acquired, so that start-up stays fast and the release is
    // what takes 3 s.
    sim_->InjectFault({.verb = "update", .resource = "leases", .count = -1, .delay = std::chrono::milliseconds(3000)});
    p.Signal(SIGINT);
    if (twice) {
      // Keeps the signals apart, as two pending SIGINTs can merge into one. 300 ms is still well
      // inside the 3000 ms that the delayed release takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      p.Signal(SIGINT);
    }
    EXPECT_EQ(p.Wait(std::chrono::milliseconds(30000)), twice ? 1 : 0) << p.Err();
  }
}

// One start that must fail. `flags` must not be empty, because the test looks at its first
// element; `message` is the exact msg text and `logger` the name expected on that same line.
struct FailureCase {
  const char* name;
  std::vector<std::string> flags;
  bool without_operator_namespace;
  std::string message;
  std::string logger;
};

class ControllerStartFailureTest : public ControllerModeTest, public ::testing::WithParamInterface<FailureCase> {};

// In the case with its own kubeconfig, the environment's KUBECONFIG still points at the simulator,
// so the failure also shows that the flag's path is not quietly replaced by the variable's.
TEST_P(ControllerStartFailureTest, EndsWithExitCode1) {
  const auto& c = GetParam();
  if (c.without_operator_namespace) {
    if (std::filesystem::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace")) {
      GTEST_SKIP() << "runs in a pod: the service account's namespace is the fallback";
    }
    // Needs no undoing: SetUp seeds the platform afresh for the next test.
    ASSERT_TRUE(sim_->store().Delete("v1", "Namespace", "", kOperatorNs));
  }
  // A case that names its own kubeconfig replaces the simulator's.
  auto r = c.flags.front() == "--kubeconfig"
               ? kl::testing::Run(KL_BINARY, {"manager", c.flags[0], c.flags[1]}, WithTmp())
               : RunToEnd(c.flags);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto line = LineWith(r.err, "msg=\"" + c.message + "\"");
  // The spaces around the pair make the logger name match in full. When the message was never
  // logged, `line` is empty and this fails too.
  EXPECT_NE(line.find(" level=error logger=" + c.logger + " "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("starting manager"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerStartFailureTest,
    ::testing::Values(FailureCase{"NoKubeconfig", {"--kubeconfig", "/nonexistent/kubeconfig"}, false,
                                  "unable to get kubeconfig", "client.config"},
                      FailureCase{"BadMetricsAddress", {"--metrics-addr", "localhost:not-a-port"}, false,
                                  "unable to start manager", "setup"},
                      FailureCase{"NoLeaseNamespace", {"--enable-leader-election"}, true, "unable to start manager",
                                  "setup"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Taken from the first acquisition line, up to the next whitespace; "" while the process has not
// acquired the Lease.
std::string Identity(const std::string& err) {
  std::smatch m;
  std::string line = LineWith(err, "msg=\"successfully acquired lease\"");
  return std::regex_search(line, m, std::regex(R"( identity=(\S+))")) ? m[1].str() : "";
}

// 0 means not logged yet, which lets callers poll for it.
int MetricsPort(const std::string& err) {
  std::smatch m;
  std::string line = LineWith(err, "msg=\"Starting metrics server\"");
  return std::regex_search(line, m, std::regex(R"( port=(\d+))")) ? std::stoi(m[1].str()) : 0;
}

// -1 when the page or the gauge is missing, so that a failed fetch cannot pass for a follower's 0.
double MasterStatus(int port) {
  auto m = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics");
  std::smatch s;
  std::regex gauge(R"(leader_election_master_status\{name="kessaro-lumora-operator-leader"\} (\d+))");
  return std::regex_search(m.second, s, gauge) ? std::stod(s[1].str()) : -1;
}

// A missing Lease gives a null value, whose looked-up holder is null as well, so comparing it with
// an identity fails instead of throwing.
json Lease(kubesim::TestServer& sim) {
  auto r = sim.store().Get("coordination.k8s.io/v1", "Lease", kOperatorNs, kLeaseName);
  return r ? *r : json();
}

TEST_F(ControllerModeTest, TwoReplicasElectOneLeaderAndTheOtherTakesOverAfterAKill) {
  // Port 0 lets the kernel pick, so both replicas can run with the same flags; MetricsPort finds
  // the choice in the log.
  std::vector<std::string> flags = {"--enable-leader-election", "--metrics-addr", "127.0.0.1:0"};
  auto& a = Start(flags);
  ASSERT_TRUE(a.WaitForErr("msg=\"successfully acquired lease\"", seconds(60))) << a.Err();
  // Started only once `a` holds the Lease, which settles who leads.
  auto& b = Start(flags);
  ASSERT_TRUE(b.WaitForErr("msg=\"attempting to acquire leader lease\"", seconds(60))) << b.Err();
  std::string leader = Identity(a.Err());
  ASSERT_FALSE(leader.empty());
  EXPECT_EQ(Lease(*sim_)["spec"]["holderIdentity"], leader);
  EXPECT_NE(LineWith(a.Err(), "successfully acquired lease").find("lock=" + std::string(kOperatorNs) + "/" + kLeaseName),
            std::string::npos);
  ASSERT_TRUE(kl::testing::WaitFor([&] { return MetricsPort(b.Err()) != 0; }, seconds(30)));
  EXPECT_EQ(MasterStatus(MetricsPort(a.Err())), 1);
  EXPECT_EQ(MasterStatus(MetricsPort(b.Err())), 0);
  EXPECT_EQ(b.Err().find("successfully acquired lease"), std::string::npos) << "only one leader";

  // SIGKILL leaves no chance to release the Lease, so `b` has to wait for the expiry: at most
  // about 15 + 2 = 17 seconds, within the 25 allowed.
  a.Signal(SIGKILL);
  a.Wait(std::chrono::milliseconds(10000));
  // The Lease runs out 15 seconds after its last renewal; the follower retries every 2 seconds.
  ASSERT_TRUE(b.WaitForErr("msg=\"successfully acquired lease\"", seconds(25))) << b.Err();
  std::string successor = Identity(b.Err());
  EXPECT_NE(successor, leader);
  EXPECT_EQ(Lease(*sim_)["spec"]["holderIdentity"], successor);
  EXPECT_EQ(MasterStatus(MetricsPort(b.Err())), 1);
  b.Signal(SIGINT);
  EXPECT_EQ(b.Wait(std::chrono::milliseconds(30000)), 0);
}

TEST_F(ControllerModeTest, ACleanStopHandsTheLeaseOverAtOnce) {
  auto& a = Start({"--enable-leader-election"});
  ASSERT_TRUE(a.WaitForErr("msg=\"successfully acquired lease\"", seconds(60))) << a.Err();
  auto& b = Start({"--enable-leader-election"});
  ASSERT_TRUE(b.WaitForErr("msg=\"attempting to acquire leader lease\"", seconds(60))) << b.Err();
  a.Signal(SIGINT);
  // Exit code 0 comes first, so the 10 seconds given to `b` start after the release; the kill
  // test's 25 would also let a plain expiry pass.
  EXPECT_EQ(a.Wait(std::chrono::milliseconds(30000)), 0) << a.Err();
  // Released: the follower's next try (every 2 seconds) takes it, well before a 15-second expiry.
  ASSERT_TRUE(b.WaitForErr("msg=\"successfully acquired lease\"", seconds(10))) << b.Err();
  EXPECT_EQ(Lease(*sim_)["spec"]["holderIdentity"], Identity(b.Err()));
}

}  // namespace
}  // namespace kl::e2e
