// `uninstall`, `upgrade` and `configure` end to end: the real binary against the API server simulator.
#include <gtest/gtest.h>

#include "e2e/cli_fixture.h"

namespace kl::e2e {
namespace {

// Runs the built binary with uninstall, upgrade and configure arguments and checks its exit code,
// its exact output and what it left in the simulator's store. Each test puts a KessaroService
// straight into the store, runs one or more commands, and compares the stored object or the logged
// writes with what was there before. The simulator is shared by a suite, so a fixture's SetUp must
// call CliTest::SetUp first to reset it. No operator is started here, so finalizers stay and
// status changes only when a test writes it.
const nlohmann::json kSpec = {{"plugins", {kl::testing::kAwsPlugin, kl::testing::kLumoraPlugin}},
                              {"version", "v1.15.2_zentavo.1"},
                              {"image", kl::testing::kEngineImage},
                              {"objectstoreprovider", "aws"},
                              {"bucket", "backups"},
                              {"namespace", kOperatorNs},
                              {"usevolumesnapshots", true},
                              {"upgradeoption", "Manual"}};

// The service with the install command's finalizer, so deletion leaves it visible until released.
nlohmann::json WithFinalizer(nlohmann::json svc) {
  // Replaces any finalizers already present. The braces make a one-element JSON array, which the
  // [0] lookup in the first uninstall test relies on.
  svc["metadata"]["finalizers"] = {"operator.kessaro.lumora/kessaroservice-cleanup"};
  return svc;
}

// Seeds the service in kServiceNs and adds the finalizer by a second write, passing on the object
// the store returned from the create.
class UninstallTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto svc = SeedService(kSpec);
    ASSERT_TRUE(sim_->store().Update(WithFinalizer(svc)));
  }
};

// The namespace is spelled out instead of built from kServiceNs, so a change to that constant
// needs a change here too.
const char* kSent =
    "Sent the request to the operator about uninstalling Kessaro in namespace kessaro-svc. Please remove the "
    "namespace via Lumora UI/Jentra if needed\n";

TEST_F(UninstallTest, DeletesTheObjectInTheForegroundAndTheSecret) {
  SeedSecret();
  auto r = Cli({"uninstall", "-n", kServiceNs});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kSent);
  EXPECT_EQ(r.err, "");
  auto svc = StoredService();
  ASSERT_TRUE(svc) << "the finalizer keeps the object until the operator releases it";
  // Kubernetes marks an object that waits on finalizers with a deletion timestamp, so this shows
  // that the delete was accepted although the object is still there.
  EXPECT_TRUE((*svc)["metadata"].contains("deletionTimestamp"));
  // With no dependents the foreground deletion completes at once; the operator's finalizer stays.
  EXPECT_EQ((*svc)["metadata"]["finalizers"][0], "operator.kessaro.lumora/kessaroservice-cleanup");
  // The secret was seeded without a finalizer, so its deletion takes effect at once.
  EXPECT_FALSE(StoredSecret());
}

// SeedSecret is not called, so there is no secret to delete. The exact match on the output shows
// that its absence is not reported as an error.
TEST_F(UninstallTest, AMissingSecretWritesOnlyTheRequestLine) {
  auto r = Cli({"uninstall", "--namespace", kServiceNs});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kSent);
}

// The service lives in kessaro-svc, but without a flag the command looks in kessaro. The secret is
// there to be deleted, so its survival shows that the failed lookup ends the command before any
// deletion.
TEST_F(UninstallTest, TheDefaultNamespaceIsKessaroAndNothingIsDeletedWhenTheObjectIsNotThere) {
  SeedSecret();
  auto r = Cli({"uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "An error occurred: The uninstall operation failed since Kessaro instance cannot be found in the "
            "namespace, kessaro: kessaroservices.operator.kessaro.lumora \"default\" not found\n");
  EXPECT_TRUE(StoredSecret());
  EXPECT_FALSE((*StoredService())["metadata"].contains("deletionTimestamp"));
}

TEST_F(UninstallTest, DeletionFailuresAreReportedAndTheCommandStillSucceeds) {
  SeedSecret();
  // Only the verb is given, so the rule covers deletes of both the service and the secret while
  // reads still work. The command therefore gets past its lookup and fails twice.
  sim_->Deny({.verb = "delete"});
  auto r = Cli({"uninstall", "-n", kServiceNs});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Only the start of each message is compared, because the rest is the error text of the failed
  // request. Both messages are expected on standard output, with standard error empty.
  const std::string svc_prefix =
      "Errors occur when uninstall: Failed to delete KessaroService default in namespace kessaro-svc: ";
  const std::string secret_prefix =
      "Errors occur when uninstall: Failed to delete Secret kessaro-lumora-operator-object-store-secret in "
      "namespace kessaro-operator: ";
  auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.out;
  std::string second = r.out.substr(newline + 1);
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(r.out.rfind(svc_prefix, 0), 0U) << r.out;
  EXPECT_EQ(second.rfind(secret_prefix, 0), 0U) << "the secret deletion is tried anyway:\n" << r.out;
  EXPECT_NE(second.find("forbidden"), std::string::npos);
  EXPECT_TRUE(StoredSecret());
}

class UpgradeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    nlohmann::json spec = kSpec;
    // Older than the version the tests ask for, so a successful upgrade has to change the stored
    // spec.
    spec["version"] = "v1.14.0";
    before_ = SeedService(spec, {{"version", "v1.14.0"}, {"installphase", "Completed"}, {"enabled", true}});
    // Makes the write counts in the tests start from zero.
    sim_->ClearRequests();
  }
  // The service as stored after its status was written, used as the baseline for comparisons.
  nlohmann::json before_;
};

// v1.16.0 is higher than the supported v1.15.2_zentavo.1 and is still refused, so being newer is
// not enough.
TEST_F(UpgradeTest, RefusesAMissingOrUnqualifiedVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"upgrade", "-n", kServiceNs}, "--version flag is required"},
      {{"upgrade", "-n", kServiceNs, "--version", "v1.16.0"},
       "version number v1.16.0 is unsupported. Supported version: [v1.15.2_zentavo.1]"},
  };
  for (const auto& c : cases) {
    auto r = Cli(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "An error occurred: " + c.want + "\n");
  }
  // Checked once after the loop, so it covers both refused runs.
  EXPECT_EQ(sim_->Writes(), 0);
}

TEST_F(UpgradeTest, PatchesOnlyTheVersion) {
  auto r = Cli({"upgrade", "--namespace", kServiceNs, "--version", "v1.15.2_zentavo.1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Waits for the write to show up in the log, then checks the exact count, since "at least one"
  // would also accept two.
  EXPECT_TRUE(kl::testing::WaitFor([] { return sim_->Writes() >= 1; }));
  EXPECT_EQ(sim_->Writes(), 1);
  EXPECT_EQ(sim_->Count("patch", "kessaroservices"), 1);
  auto after = *StoredService();
  // Built from the old spec with one field changed, so a patch that dropped or altered another
  // field would fail the comparison.
  nlohmann::json want_spec = before_["spec"];
  want_spec["version"] = "v1.15.2_zentavo.1";
  EXPECT_EQ(after["spec"], want_spec);
  // The status still says v1.14.0: the command asks for a version but does not report it as
  // applied.
  EXPECT_EQ(after["status"], before_["status"]);
}

TEST_F(UpgradeTest, LooksInKessaroByDefault) {
  auto r = Cli({"upgrade", "--version", "v1.15.2_zentavo.1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "An error occurred: The upgrade operation failed since Kessaro instance cannot be found in the "
            "namespace, kessaro: kessaroservices.operator.kessaro.lumora \"default\" not found\n");
}

// Has no SetUp of its own because each case needs a different spec and status.
class ConfigureTest : public CliTest {};

// The answer depends on the requested value and the status, not on the spec. If the two agree the
// command refuses, otherwise it sends a patch. Leaving the flag out counts as false: with status
// false it is refused as already disabled, and with status true it sends a disable request.
TEST_F(ConfigureTest, ComparesTheRequestWithTheAppliedState) {
  const std::string no_enable =
      "No request of enabling CBT will be sent to the operator as CBT is enabled in guest clusters";
  const std::string no_disable =
      "No request of disabling CBT will be sent to the operator as CBT is disabled in guest clusters";
  struct Case {
    std::vector<std::string> flags;
    bool spec_cbt;
    bool status_cbt;
    std::string want_out;  // empty: fails with want_err
    std::string want_err;
  };
  const Case cases[] = {
      {{}, false, false, "", no_disable},
      {{"--enable-cbt-in-guests"}, true, true, "", no_enable},
      // spec.guestcbtenabled already asks for it but the operator has not applied it yet: sent again.
      {{"--enable-cbt-in-guests"}, true, false, "Send the request to the operator about enabling CBT in guest clusters\n",
       ""},
      {{"--enable-cbt-in-guests=true"}, false, false,
       "Send the request to the operator about enabling CBT in guest clusters\n", ""},
      {{}, true, true, "Send the request to the operator about disabling CBT in guest clusters\n", ""},
      {{"--enable-cbt-in-guests=false"}, false, true,
       "Send the request to the operator about disabling CBT in guest clusters\n", ""},
  };
  for (const auto& c : cases) {
    // Resets the store for each row; otherwise SeedService would try to create a "default" service
    // that the previous row left behind.
    SetUp();
    nlohmann::json spec = kSpec;
    // The key is left out when false, matching how the stored spec represents a disabled setting.
    if (c.spec_cbt) spec["guestcbtenabled"] = true;
    nlohmann::json status = {{"installphase", "Completed"}, {"enabled", true}};
    if (c.status_cbt) status["guestcbtenabled"] = true;
    auto before = SeedService(spec, status);
    sim_->ClearRequests();

    std::vector<std::string> args = {"configure"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Cli(args);
    // Identifies the row in a failure message, for example "(no flag) spec=1 status=1".
    std::string label = (c.flags.empty() ? "(no flag)" : c.flags[0]) + " spec=" + std::to_string(c.spec_cbt) +
                        " status=" + std::to_string(c.status_cbt);
    auto after = *StoredService();
    if (c.want_out.empty()) {
      EXPECT_EQ(r.exit_code, 1) << label;
      EXPECT_EQ(r.err, "An error occurred: " + c.want_err + "\n") << label;
      EXPECT_EQ(sim_->Writes(), 0) << label;
      EXPECT_EQ(after["spec"], before["spec"]) << label;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << label << r.err;
    EXPECT_EQ(r.out, c.want_out) << label;
    // In two rows the spec already holds the requested value, such as enable with spec true and
    // status false. The stored spec then looks the same before and after, and only the request log
    // shows that a patch was sent.
    EXPECT_TRUE(kl::testing::WaitFor([] { return sim_->Count("patch", "kessaroservices") == 1; })) << label;
    // Takes the direction from the expected text. "disabling" does not contain "enabling", so the
    // two cannot be confused.
    bool enable = c.want_out.find("enabling") != std::string::npos;
    nlohmann::json want_spec = before["spec"];
    if (enable) {
      want_spec["guestcbtenabled"] = true;
    } else {
      want_spec.erase("guestcbtenabled");  // false is not serialised, so the key goes
    }
    EXPECT_EQ(after["spec"], want_spec) << label;
    EXPECT_EQ(after["status"], before["status"]) << label;
  }
}

TEST_F(ConfigureTest, FindsTheObjectInTheConfiguredServiceNamespace) {
  // The uninstall/upgrade default namespace is not consulted.
  kl::testing::MustCreate(*sim_, kl::testing::Namespace("kessaro"));
  // The null status is passed only to reach the namespace argument. The service is stored in
  // kessaro alone, so the error naming kessaro-svc shows where configure looked.
  SeedService(kSpec, nullptr, "kessaro");
  auto r = Cli({"configure", "--enable-cbt-in-guests"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "An error occurred: The configure operation failed since Kessaro instance cannot be found in the "
            "namespace, kessaro-svc: kessaroservices.operator.kessaro.lumora \"default\" not found\n");
}

}  // namespace
}  // namespace kl::e2e
