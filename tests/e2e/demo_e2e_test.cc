// The README's run command end to end: scripts/demo.sh against this build's binaries, two API
// server simulators and the real kubectl. Each step's outcome is checked in what the demo shows, and
// so is the clean stop at the end, on Ctrl-C and after a failing step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/kubectl.h"
#include "testing/process.h"
#include "testing/secret_scan.h"

namespace kl::e2e {
namespace {

const std::string kDemo = std::string(KL_SOURCE_DIR) + "/scripts/demo.sh";

kl::testing::ProcessOptions DemoOptions(std::map<std::string, std::string> extra = {}) {
  kl::testing::ProcessOptions o;
  // The run's directory is kept for the secret scan, which removes it.
  o.env = {{"KL_DEMO_SKIP_BUILD", "1"}, {"KL_DEMO_BUILD_DIR", KL_BUILD_DIR}, {"KL_DEMO_KEEP", "1"}};
  for (auto& [k, v] : extra) o.env[k] = v;
  o.unset_env = {"KUBECONFIG", "KL_DEMO_REMOVE_RULE", "KL_DEMO_WAIT"};
  o.timeout = std::chrono::seconds(280);
  return o;
}

// The port of the Corvel cluster the demo announced in its first step.
int CorvelPort(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Corvel cluster: https://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(m[1]);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindKubectl().empty()) GTEST_SKIP() << "kubectl not installed";
  }
  void TearDown() override {
    if (!::testing::Test::IsSkipped() && !shown_.empty()) ExpectNoSecretShownAndRemoveRun();
  }

  // Nothing the demo printed, nor the operator's logs, holds a token of the kubeconfigs it made (the
  // simulators' administrators and the operator's service accounts) or the key of its credential file.
  void ExpectNoSecretShownAndRemoveRun() {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown_, m, std::regex(R"(Kept (/\S+) \(logs of every process\)\.)"))) << shown_;
    const std::filesystem::path run = m[1].str();
    ASSERT_EQ(run.filename().string().rfind("tmp.", 0), 0U) << "not a directory of mktemp: " << run;
    std::vector<kl::testing::Secret> secrets;
    const std::regex token(R"(token: (\S+))");
    for (const char* kubeconfig : {"corvel/kubeconfig", "guest/kubeconfig", "operator.kubeconfig", "webhook.kubeconfig"}) {
      std::string text = ReadFile(run / kubeconfig);
      for (std::sregex_iterator t(text.begin(), text.end(), token), end; t != end; ++t) {
        secrets.push_back({std::string("token of ") + kubeconfig, (*t)[1].str()});
      }
    }
    std::string credentials = ReadFile(run / "credentials-object-store");
    if (std::regex_search(credentials, m, std::regex(R"(aws_secret_access_key = (\S+))"))) {
      secrets.push_back({"credential key", m[1].str()});
    }
    std::string written = shown_;
    for (const char* log : {"controller.log", "webhook.log"}) written += ReadFile(run / log);
    EXPECT_FALSE(secrets.empty()) << "no kubeconfig in " << run;
    kl::testing::ExpectNoSecretIn(written, secrets);
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
  }

  std::string shown_;  // what the demo printed on both outputs
};

TEST_F(DemoTest, TellsTheWholeStory) {
  auto r = kl::testing::Run("/bin/bash", {kDemo}, DemoOptions());
  shown_ = r.out + r.err;
  const std::string& out = r.out;
  ASSERT_EQ(r.exit_code, 0) << out << r.err;
  EXPECT_EQ(out.find("FAILED"), std::string::npos);
  struct Shown {
    const char* step;
    const char* pattern;  // a regular expression over the whole output
  };
  const std::vector<Shown> shown = {
      {"two clusters", R"(Corvel cluster: https://127\.0\.0\.1:\d+; guest cluster: https://127\.0\.0\.1:\d+)"},
      {"deploy/ applied", R"(clusterrole\.rbac\.authorization\.k8s\.io/kessaro-lumora-operator created)"},
      {"deploy/ applied",
       R"(mutatingwebhookconfiguration\.admissionregistration\.k8s\.io/kessaro-lumora-cbt-webhook created)"},
      {"controller mode", R"(controller mode: leader Lease held by \S+)"},
      {"webhook mode",
       R"(webhook mode: https://127\.0\.0\.1:\d+/cbt-mutate-oxel-vm, client certificate CN=apiserver-webhook-client required)"},
      {"install", R"(Send the request to the operator about installing Kessaro in namespace kessaro\n)"},
      {"ready", R"(kessaroservice\.operator\.kessaro\.lumora/default condition met\n)"},
      {"phase and version", R"(NAME +PHASE +VERSION +CBT +AGE\n +default +Completed +v1\.15\.2_zentavo\.1 +\d+s\n)"},
      {"events", R"(Normal +installed kessaro +The install of Kessaro v1\.15\.2_zentavo\.1 was applied)"},
      {"events",
       R"(Normal +hooked up plugin with operator +The resources of Kessaro plugin for Lumora were hooked up)"},
      {"engine installed", R"(deployment\.apps/kessaro +)"},
      {"engine installed", R"(secret/cloud-credentials +)"},
      {"guest cluster", R"(cluster\.cluster\.x-k8s\.io/tenant-a labeled)"},
      {"guest cluster", R"(svc-kessaro-lumora +kessaro +)"},
      {"guest cluster", R"(tenant-a-pvbackupdriver)"},
      {"configure", R"(before: tenant-a-control-plane-0 changeBlockTracking=\n)"},
      {"configure", R"(existing machine: tenant-a-control-plane-0 changeBlockTracking=true\n)"},
      {"webhook", R"(new machine, mutated on creation: tenant-a-worker-0 changeBlockTracking=true\n)"},
      {"configure", R"(default +Completed +v1\.15\.2_zentavo\.1 +true +\d+s\n)"},
      {"uninstall", R"(KessaroService kessaro/default released)"},
      {"uninstall", R"(engine Deployment: gone\n)"},
      {"uninstall", R"(guest machines: changeBlockTracking=false/false\n)"},
      {"stop", R"(Stopped: corvel-cluster guest-cluster controller webhook\.\n)"},
  };
  for (const auto& s : shown) EXPECT_TRUE(std::regex_search(out, std::regex(s.pattern))) << s.step << ": " << s.pattern;
  int port = CorvelPort(out);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(Listening(port)) << "the Corvel cluster still runs";
}

TEST_F(DemoTest, CtrlCStopsEverythingStarted) {
  kl::testing::BackgroundProcess demo("/bin/bash", {kDemo}, DemoOptions());
  // Interrupted while the operator is at work.
  ASSERT_TRUE(demo.WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("[4] ") != std::string::npos; },
      std::chrono::seconds(200)))
      << demo.Out() << demo.Err();
  demo.Signal(SIGINT);
  EXPECT_EQ(demo.Wait(std::chrono::seconds(60)), 130) << demo.Out() << demo.Err();
  shown_ = demo.Out() + demo.Err();
  EXPECT_NE(demo.Err().find("Interrupted."), std::string::npos) << demo.Err();
  EXPECT_NE(demo.Out().find("Stopped: corvel-cluster guest-cluster controller webhook.\n"), std::string::npos)
      << demo.Out();
  int port = CorvelPort(demo.Out());
  ASSERT_NE(port, 0);
  EXPECT_FALSE(Listening(port)) << "the Corvel cluster still runs";
}

// Without the rule that lets the operator record the service namespace on its own namespace, the
// installation never starts: the demo says which step failed, shows the operator's log and stops.
TEST_F(DemoTest, AFailingStepShowsTheOperatorsLog) {
  auto r = kl::testing::Run(
      "/bin/bash", {kDemo},
      DemoOptions({{"KL_DEMO_REMOVE_RULE", "clusterrole/kessaro-lumora-operator/0"}, {"KL_DEMO_WAIT", "15"}}));
  shown_ = r.out + r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("FAILED: the installation reaches the phase Completed (not within 15s)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--- last lines of the operator's controller log ---"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("forbidden|Forbidden"))) << r.err;
  EXPECT_NE(r.out.find("Stopped: corvel-cluster guest-cluster controller webhook.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[5] "), std::string::npos) << "no step after the failing one";
}

}  // namespace
}  // namespace kl::e2e
