// InstallOptions steps and flags, driven directly (the rules the cluster layout of the end-to-end
// tests cannot reach).
#include "cli/install_command.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <functional>

#include "testing/sim_cluster.h"

namespace kl::cli::install {
namespace {

using kl::testing::kOperatorNs;
using kl::testing::kServiceNs;

// Options that pass every rule before the cluster reads.
InstallOptions Passing() {
  // Client stays unset here, so a test that uses these options as they come has to stop at a rule
  // checked before the cluster is read; the fixture below adds a client.
  InstallOptions o;
  o.ProviderName = "aws";
  o.BucketName = "b";
  o.NoSecret = true;
  o.Image = kl::testing::kEngineImage;
  o.Plugins = {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin};
  o.Namespace = kOperatorNs;
  o.KessaroServiceNamespace = kServiceNs;
  return o;
}

TEST(InstallOptionsTest, PluginAndImageRules) {
  struct Case {
    std::string name;
    std::function<void(InstallOptions&)> edit;
    std::string want;
  };
  // The edits rely on the order Passing gives Plugins: index 0 is the aws plugin and index 1 the
  // Lumora one. Tag 1.0.9 is refused on its minor number, 0 against the 1 of 1.1.0, although its
  // patch number is higher.
  const Case cases[] = {
      {"no plugins", [](InstallOptions& o) { o.Plugins.clear(); }, "--plugins flag is required"},
      {"no lumora plugin", [](InstallOptions& o) { o.Plugins = {kl::testing::kAwsPlugin}; },
       "Lumora plugin is required to be specified via --plugins flag"},
      {"no engine image nor version", [](InstallOptions& o) { o.Image.clear(); },
       "One of --image or --version is required"},
      {"plugin older than 1.1.0",
       [](InstallOptions& o) { o.Plugins[1] = "r/kessaro-plugin-for-lumora:1.0.9"; },
       "Actual version, 1.0.9, is older than the required minimum version: 1.1.0"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case means that exactly one rule is broken, so the message can be
    // compared whole.
    InstallOptions o = Passing();
    c.edit(o);
    auto r = o.Validate("install");
    // This has to be an ASSERT because the next line reads r.error(), which a success does not
    // have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

class InstallValidateClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = kl::testing::StartSim();
    kl::testing::SeedPlatform(*sim_);
    options_ = Passing();
    options_.Client.emplace(kl::testing::SimClient(*sim_, api::InstallCommandScheme()));
  }
  // Declared before options_, so it is destroyed after it: the client held in options_ goes away
  // before the server it talks to.
  std::unique_ptr<kubesim::TestServer> sim_;
  InstallOptions options_;
};

// The tag 1.0.0 is below the 1.1.0 minimum and would be refused without DebugMode. Validate also
// writes to the options it checks: Passing leaves Version unset, and it is filled in afterwards,
// while Image keeps its value.
TEST_F(InstallValidateClusterTest, DebugModeWaivesThePluginMinimumAndSettlesImageAndVersion) {
  options_.Plugins[1] = "r/kessaro-plugin-for-lumora:1.0.0";
  options_.DebugMode = true;
  auto r = options_.Validate("install");
  // The streamed text is evaluated only when the check fails, so r.error() is not touched on
  // success.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(options_.Version, "v1.15.2_zentavo.1");
  EXPECT_EQ(options_.Image, kl::testing::kEngineImage);
}

TEST_F(InstallValidateClusterTest, OperatorNamespaceMustStillBeAvailable) {
  // Both halves of the test share this text. A namespace that does not exist gets the lookup error
  // appended after a colon; one that is being deleted gets the bare text.
  const std::string unavailable =
      "The install operation failed since the expected namespace, gone, is not available. Please double check and "
      "create the expected namespace via Lumora/Jentra before running the command";
  options_.Namespace = "gone";
  auto missing = options_.Validate("install");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), unavailable + ": namespaces \"gone\" not found");

  kl::testing::MustCreate(*sim_, kl::testing::Namespace("gone"));
  // The finalizer keeps this ConfigMap, and with it the namespace, from going away, so the Delete
  // below leaves the namespace Terminating. Without it the second Validate could meet a missing
  // namespace again and report the other message.
  kl::testing::MustCreate(*sim_, {{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "hold"}, {"namespace", "gone"}, {"finalizers", {"t/hold"}}}}});
  ASSERT_TRUE(sim_->store().Delete("v1", "Namespace", "", "gone"));
  auto terminating = options_.Validate("install");
  ASSERT_FALSE(terminating);
  EXPECT_EQ(terminating.error().Message(), unavailable) << "no cause suffix for a Terminating namespace";
}

// Only a phase that is the text "Terminating" makes the operator namespace unavailable; a status or
// phase of the wrong type (null included) is no phase.
TEST_F(InstallValidateClusterTest, AStatusOrPhaseOfTheWrongTypeIsNoPhase) {
  // In order: a null status, a status that is itself the text, a null phase, a numeric phase, and
  // a phase that is a list holding the text. The second and last contain "Terminating", but not as
  // a string under phase, so they must not count.
  const nlohmann::json odd[] = {nullptr, "Terminating", {{"phase", nullptr}}, {{"phase", 5}},
                                {{"phase", {"Terminating"}}}};
  for (const auto& status : odd) {
    // Read again in each round, so the update starts from the object as the previous round stored
    // it.
    auto ns = sim_->store().Get("v1", "Namespace", "", kOperatorNs);
    ASSERT_TRUE(ns.has_value());
    (*ns)["status"] = status;
    ASSERT_TRUE(sim_->store().UpdateStatus(*ns).has_value()) << status.dump();
    // Validate can change the options it is called on, so each round works on a copy and starts
    // from the same values.
    InstallOptions o = options_;
    auto r = o.Validate("install");
    EXPECT_TRUE(r.has_value()) << status.dump() << ": " << r.error().Message();
  }
}

TEST_F(InstallValidateClusterTest, AnUnexpectedErrorLookingForTheInstanceIsWrapped) {
  sim_->Deny({.verb = "get", .resource = "kessaroservices"});
  auto r = options_.Validate("install");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test: the result is 0
  // or npos. The detail after the last colon is left open.
  EXPECT_EQ(r.error().Message().rfind("The install operation failed due to unexpected error: The install operation "
                                      "is forbidden due to insufficient permission: ",
                                      0),
            0U)
      << r.error().Message();
}

TEST(InstallFlagsTest, KeyValueFlagsAccumulateAndDefaultsHold) {
  InstallOptions o;
  CLI::App app;
  o.BindFlags(app);
  // The string starts with a flag; if a program name were expected, the first word would be taken
  // for it.
  app.parse(
      "--backup-location-config b=2 --backup-location-config a=1,b=x=y --backup-location-config c=3",
      /*program_name_included=*/false);
  // Repeated flags merge into one map and a later entry replaces an earlier one: b is 2 after the
  // first flag and x=y after the second. A field is split at its first equals sign, so the rest of
  // "b=x=y" stays in the value.
  EXPECT_EQ(o.BackupLocationConfig.Data(), (installer::StringMap{{"a", "1"}, {"b", "x=y"}, {"c", "3"}}));
  EXPECT_TRUE(o.SnapshotLocationConfig.Data().empty());
  EXPECT_TRUE(o.UseVolumeSnapshots);
  EXPECT_EQ(o.UpgradeOption, "Manual");
  EXPECT_FALSE(o.DebugMode);

  InstallOptions bad;
  CLI::App bad_app;
  bad.BindFlags(bad_app);
  // The trailing comma leaves an empty field after a=1. Fields are stored as they are read, so a
  // is already in the map when the empty one raises the error.
  EXPECT_THROW(bad_app.parse("--snapshot-location-config a=1,", false), CLI::ParseError);
  EXPECT_EQ(bad.SnapshotLocationConfig.Data(), (installer::StringMap{{"a", "1"}}))
      << "entries before the malformed field stay";
}

TEST(InstallOptionsTest, NoSecretNeverOpensTheFile) {
  InstallOptions o = Passing();
  o.SecretFile = "/no/such/file";
  auto with_no_secret = o.AsKessaroServiceOptions();
  ASSERT_TRUE(with_no_secret) << with_no_secret.error().Message();
  EXPECT_FALSE(with_no_secret->SecretData);

  // With just this switch changed, the same path is opened and the conversion fails, which shows
  // that the first result did not come from the path being ignored.
  o.NoSecret = false;
  auto reading = o.AsKessaroServiceOptions();
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().Message(), "open /no/such/file: no such file or directory");
}

}  // namespace
}  // namespace kl::cli::install
