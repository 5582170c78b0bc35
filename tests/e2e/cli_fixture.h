// End-to-end fixture: one API server simulator per test suite, reset to the seeded Corvel platform
// before every test, and a runner for the real kessaro-lumora binary pointed at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kubesim/seed.h"
#include "testing/process.h"
#include "testing/secret_scan.h"
#include "testing/sim_cluster.h"

namespace kl::e2e {

using kl::testing::kOperatorNs;
using kl::testing::kServiceNs;

inline constexpr const char* kServiceApiVersion = "operator.kessaro.lumora/v1alpha1";
inline constexpr const char* kVmApiVersion = "vm.oxel.lumora/v1alpha1";
inline constexpr const char* kSecretName = "kessaro-lumora-operator-object-store-secret";

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = kl::testing::StartSim().release(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // What the tool printed in this case (standard output and error of every run), and the secrets none
  // of it may hold; a suite adds the keys of its own credential files.
  static inline std::string printed_;
  std::vector<kl::testing::Secret> secrets_;

  void SetUp() override {
    sim_->ClearDeny();
    sim_->ClearFaults();
    sim_->store().Reset();
    auto seeded = kubesim::SeedFromYaml(
        sim_->store(), {kl::testing::ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml")});
    ASSERT_TRUE(seeded) << seeded.error().Message();
    kl::testing::SeedPlatform(*sim_);
    sim_->ClearRequests();
    printed_.clear();
    secrets_ = {{"simulator admin token", sim_->AdminToken()}, {"credential key", kl::testing::kCredentialSecret}};
  }

  // Whatever a case did, nothing the tool printed holds a secret it was handed.
  void TearDown() override {
    if (!::testing::Test::IsSkipped()) kl::testing::ExpectNoSecretIn(printed_, secrets_);
  }

  // Runs the binary with the arguments and the simulator's kubeconfig.
  static kl::testing::ProcessResult Cli(std::vector<std::string> args, kl::testing::ProcessOptions options = {}) {
    args.emplace_back("--kubeconfig");
    args.push_back(sim_->KubeconfigPath());
    options.unset_env.emplace_back("KUBECONFIG");
    auto result = kl::testing::Run(KL_BINARY, args, options);
    printed_ += result.out;
    printed_ += result.err;
    return result;
  }

  static std::optional<nlohmann::json> Stored(const std::string& api_version, const std::string& kind,
                                              const std::string& ns, const std::string& name) {
    auto r = sim_->store().Get(api_version, kind, ns, name);
    if (!r) return std::nullopt;
    return *r;
  }
  static std::optional<nlohmann::json> StoredService(const std::string& ns = kServiceNs) {
    return Stored(kServiceApiVersion, "KessaroService", ns, "default");
  }
  static std::optional<nlohmann::json> StoredSecret() { return Stored("v1", "Secret", kOperatorNs, kSecretName); }

  // Puts a KessaroService into the store as install would have, with an optional status.
  static nlohmann::json SeedService(const nlohmann::json& spec, const nlohmann::json& status = nullptr,
                                    const std::string& ns = kServiceNs) {
    nlohmann::json svc = {{"apiVersion", kServiceApiVersion},
                          {"kind", "KessaroService"},
                          {"metadata", {{"name", "default"}, {"namespace", ns}}},
                          {"spec", spec}};
    auto created = sim_->store().Create(svc);
    EXPECT_TRUE(created.has_value());
    if (!created || status.is_null()) return created ? *created : nlohmann::json();
    auto with_status = *created;
    with_status["status"] = status;
    auto updated = sim_->store().UpdateStatus(with_status);
    EXPECT_TRUE(updated.has_value());
    return updated ? *updated : nlohmann::json();
  }

  // Sets one entry of the operator's configuration ConfigMap.
  static void SetPluginConfig(const std::string& key, const std::string& value) {
    auto cm = Stored("v1", "ConfigMap", kOperatorNs, "kessaro-lumora-plugin-config");
    ASSERT_TRUE(cm);
    (*cm)["data"][key] = value;
    ASSERT_TRUE(sim_->store().Update(*cm).has_value());
    sim_->ClearRequests();
  }

  static void SeedSecret() {
    kl::testing::MustCreate(*sim_, {{"apiVersion", "v1"},
                                    {"kind", "Secret"},
                                    {"metadata", {{"name", kSecretName}, {"namespace", kOperatorNs}}},
                                    {"type", "Opaque"},
                                    {"data", {{"cloud", "c2VjcmV0"}}}});
  }

  // The last line of standard error.
  static std::string LastLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto pos = text.rfind('\n');
    return pos == std::string::npos ? text : text.substr(pos + 1);
  }

  static inline kubesim::TestServer* sim_ = nullptr;
};

}  // namespace kl::e2e
