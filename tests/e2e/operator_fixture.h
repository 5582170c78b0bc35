// End-to-end fixture for the operator in controller mode (the real binary, `manager`) driven by the
// real command-line tool: the simulator seeded with the guest machines' definitions, the tool run as
// its own user (so that its requests are told apart from the operator's in the request log), the
// operator started in the background, and the operator's requests counted from that log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/cli_fixture.h"
#include "testing/secret_scan.h"

namespace kl::e2e {

inline constexpr const char* kOperatorUser = "kubesim-admin";  // the simulator's admin: the operator
inline constexpr const char* kGuestsNs = "guests";

class OperatorTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto seeded = kubesim::SeedFromYaml(sim_->store(),
                                        {kl::testing::ReadSourceFile("deploy/crds/platform/virtualmachines.yaml"),
                                         kl::testing::ReadSourceFile("deploy/crds/platform/clusters.yaml")});
    ASSERT_TRUE(seeded) << seeded.error().Message();
    cli_kubeconfig_ = sim_->KubeconfigFor(sim_->AddUser("administrator", {"system:masters"}), "cli.kubeconfig");
  }

  // Two labelled guest machines and one unlabelled, in the namespace "guests".
  static void SeedMachines() {
    kl::testing::MustCreate(*sim_, kl::testing::Namespace(kGuestsNs));
    for (const auto& [name, labelled] :
         std::vector<std::pair<std::string, bool>>{{"vm-1", true}, {"vm-2", true}, {"vm-unlabelled", false}}) {
      nlohmann::json vm = {{"apiVersion", kVmApiVersion},
                           {"kind", "VirtualMachine"},
                           {"metadata", {{"name", name}, {"namespace", kGuestsNs}}},
                           {"spec", {{"className", "small"}}}};
      if (labelled) vm["metadata"]["labels"] = {{"infra.corvel.lumora/cluster-name", "guest-1"}};
      kl::testing::MustCreate(*sim_, vm);
    }
  }

  // `kessaro-lumora manager <extra>` in the background with `kubeconfig` (the admin's by default),
  // once it logged that it starts.
  std::unique_ptr<kl::testing::BackgroundProcess> LaunchOperator(const std::vector<std::string>& extra = {},
                                                                 std::string kubeconfig = "") {
    if (kubeconfig.empty()) kubeconfig = sim_->KubeconfigPath();
    kl::testing::ProcessOptions o;
    o.env["KUBECONFIG"] = kubeconfig;
    o.env["HOME"] = home_.path();
    o.unset_env = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    std::vector<std::string> args = {"manager", "--kubeconfig", kubeconfig};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<kl::testing::BackgroundProcess>(KL_BINARY, args, o);
    EXPECT_TRUE(p->WaitForErr("msg=\"starting manager\"", std::chrono::seconds(60))) << p->Err();
    return p;
  }
  void StartOperator() {
    operator_ = LaunchOperator();
    ASSERT_TRUE(operator_->Running()) << operator_->Err();
  }

  kl::testing::ProcessResult AdminCli(std::vector<std::string> args) {
    args.emplace_back("--kubeconfig");
    args.push_back(cli_kubeconfig_);
    kl::testing::ProcessOptions o;
    o.unset_env.emplace_back("KUBECONFIG");
    o.timeout = std::chrono::seconds(120);
    auto r = kl::testing::Run(KL_BINARY, args, o);
    {
      std::lock_guard<std::mutex> l(written_mu_);
      written_ += r.out + r.err;
    }
    return r;
  }
  void Install() {
    auto install = AdminCli({"install", "--provider", "aws", "--bucket", "backups", "--secret-file",
                             dir_.Write("credentials", kl::testing::CredentialFile())});
    ASSERT_EQ(install.exit_code, 0) << install.err;
  }

  // Nothing the processes wrote (the operator's output and log, the tool's output, events, the
  // object's status) holds the credential file's key or the token the operator and the tool use.
  void ExpectNoSecretWritten() {
    std::string written;
    {
      std::lock_guard<std::mutex> l(written_mu_);
      written = written_;
    }
    if (operator_) written += operator_->Out() + operator_->Err();
    for (const auto& event : sim_->store().List("v1", "Event")) written += event.dump();
    for (const auto& event : sim_->store().List("events.k8s.io/v1", "Event")) written += event.dump();
    written += Status().dump();
    kl::testing::ExpectNoSecretIn(written, {{"credential key", kl::testing::kCredentialSecret},
                                            {"simulator admin token", sim_->AdminToken()}});
  }
  void TearDown() override {
    if (!::testing::Test::IsSkipped()) ExpectNoSecretWritten();
    CliTest::TearDown();
  }

  nlohmann::json Status() {
    auto svc = StoredService();
    return svc ? svc->value("status", nlohmann::json::object()) : nlohmann::json::object();
  }
  std::string Phase() { return Status().value("installphase", ""); }
  // The change-tracking options of a guest machine (null when it has none).
  nlohmann::json Cbt(const std::string& name) {
    auto vm = Stored(kVmApiVersion, "VirtualMachine", kGuestsNs, name);
    return vm ? (*vm)["spec"].value("advancedOptions", nlohmann::json()) : nlohmann::json();
  }
  // Generous: a loaded machine running the sanitizer build is slow, never this slow.
  static bool WaitFor(const std::function<bool()>& condition) {
    return kl::testing::WaitFor(condition, std::chrono::seconds(90));
  }

  // The requests of `user` so far (the guest cluster reconciler's aside), by "verb resource[/sub]".
  static std::map<std::string, int> RequestsOf(const std::string& user = kOperatorUser) {
    std::map<std::string, int> out;
    for (const auto& r : sim_->Requests()) {
      if (r.user != user || r.resource == "clusters") continue;
      out[r.verb + " " + r.resource + (r.subresource.empty() ? "" : "/" + r.subresource)]++;
    }
    return out;
  }
  // The operator's requests answered with `code` (any code when 0) so far.
  static int OperatorAnswers(int code = 0) {
    int n = 0;
    for (const auto& r : sim_->Requests()) n += r.user == kOperatorUser && (code == 0 || r.code == code) ? 1 : 0;
    return n;
  }

  kl::testing::TempDir home_;
  kl::testing::TempDir dir_;
  std::mutex written_mu_;
  std::string written_;  // what the tool printed so far
  std::string cli_kubeconfig_;
  std::unique_ptr<kl::testing::BackgroundProcess> operator_;
};

}  // namespace kl::e2e
