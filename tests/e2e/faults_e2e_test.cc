// The operator in controller mode (the real binary, `manager`) under the simulator's faults, driven by
// the real command-line tool: errors, conflicts, expired watches and slow answers on the operator's
// requests for a while, a SIGKILL in the middle of an installation and dropped watches. Once the
// faults stop, the lifecycle still ends as it should, nothing is created twice, the phase never moves
// backwards, the finalizer stays until the release, and the fields the operator's model does not know
// survive its updates.
//
// Faults target the operator's identity only (the simulator's admin user); the command-line tool
// runs as its own user and is never hit.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "e2e/faults_fixture.h"

namespace kl::e2e {
namespace {

using nlohmann::json;
using kl::kubesim::FaultRule;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kExistingInstance =
    "Failed to install Kessaro since there is existing Kessaro instance in the cluster. Error: The expected "
    "annotation already exists, kessaro-service=kessaro-svc";

using FaultsE2eTest = FaultsTest;

struct FaultCase {
  std::string name;
  std::vector<FaultRule> rules;  // every rule unlimited; the first one's status is what is counted
  int hits;                      // faulted answers (or, for delays, answers) per step before they stop
  bool drop_watches = false;     // end the open watches once the faults are in place
};

std::vector<FaultCase> FaultCases() {
  const std::vector<std::string> writes = {"create", "update", "patch", "delete", "deletecollection"};
  std::vector<FaultRule> conflicts;
  for (const auto& verb : writes) conflicts.push_back({.verb = verb, .count = -1, .status = 409});
  return {
      {"Error500OnEveryVerb", {{.count = -1, .status = 500}}, 12},
      {"Unavailable503OnEveryVerb", {{.count = -1, .status = 503}}, 12},
      {"Conflict409OnEveryWrite", conflicts, 6},
      {"Expired410OnEveryWatch", {{.verb = "watch", .count = -1, .status = 410}}, 6, true},
      {"Delay2sOnEveryVerb", {{.count = -1, .delay = milliseconds(2000)}}, 6},
  };
}

class LifecycleUnderFaults : public FaultsE2eTest, public ::testing::WithParamInterface<FaultCase> {};

// Faults through install, through enabling change tracking and through uninstall, each time until
// the operator met them for a while; then they stop, and each step must still end right.
TEST_P(LifecycleUnderFaults, EndsRightOnceFaultsStop) {
  const FaultCase& c = GetParam();
  StartOperator();

  int hit = UnderFaults(c.rules, c.hits, [&] { Install(); }, c.drop_watches);
  ASSERT_TRUE(WaitForTerminalPhase()) << Phase() << "\n" << operator_->Err();
  EXPECT_EQ(Phase(), "Completed") << Status().dump();
  EXPECT_TRUE(HasFinalizer());
  EXPECT_TRUE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro"));

  hit += UnderFaults(c.rules, c.hits, [&] {
    auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
    ASSERT_EQ(enable.exit_code, 0) << enable.err;
  }, c.drop_watches);
  ASSERT_TRUE(WaitFor([&] { return Status().value("guestcbtenabled", false); })) << operator_->Err();
  ASSERT_TRUE(WaitFor([&] {
    return Cbt("vm-1") == json{{"changeBlockTracking", true}} && Cbt("vm-2") == json{{"changeBlockTracking", true}};
  }));
  EXPECT_EQ(Cbt("vm-unlabelled"), json());
  EXPECT_EQ(Phase(), "Completed");
  EXPECT_TRUE(HasFinalizer());

  hit += UnderFaults(c.rules, c.hits, [&] {
    auto uninstall = AdminCli({"uninstall", "-n", kServiceNs});
    ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  }, c.drop_watches);
  ExpectReleased(/*removed=*/false);
  ExpectPhasesForward();
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());
  EXPECT_TRUE(operator_->Running()) << operator_->Err();
  std::cout << "faults survived (" << c.name << "): " << hit << " requests\n";
  RecordProperty("faults_survived", hit);
}

INSTANTIATE_TEST_SUITE_P(Faults, LifecycleUnderFaults, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

struct KillCase {
  std::string name;
  std::string verb;      // the operator's first request of this verb on this resource answered ...
  std::string resource;
  std::string subresource;
  int code;              // ... with this code is the moment of the kill
  std::string phase;     // the phase reached after the restart
};

class KilledDuringInstall : public FaultsE2eTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  static bool Answered(const KillCase& c) {
    for (const auto& r : sim_->Requests()) {
      if (r.user == kOperatorUser && r.verb == c.verb && r.resource == c.resource && r.subresource == c.subresource &&
          r.code == c.code) {
        return true;
      }
    }
    return false;
  }
};

// SIGKILL at a point of an installation, then a new process. An installation cut off before the
// object was marked initialized leaves the annotation of its attempt, so the next pass refuses the
// object as a second instance ("Failed"); one cut off after that mark ends "Completed". Either way
// nothing is created twice and the uninstall releases the object.
TEST_P(KilledDuringInstall, RestartEndsInTheSpecifiedPhase) {
  const KillCase& c = GetParam();
  StartOperator();
  // The engine's Deployment is held a while, so that the kill lands inside the installation.
  sim_->InjectFault({.user = kOperatorUser, .verb = "create", .group = "apps", .resource = "deployments",
                     .count = 1, .delay = milliseconds(3000)});
  Install();
  ASSERT_TRUE(WaitFor([&] { return Answered(c); })) << operator_->Err();
  KillOperator();
  sim_->ClearFaults();
  StartOperator();

  ASSERT_TRUE(WaitForTerminalPhase()) << Phase() << "\n" << operator_->Err();
  EXPECT_EQ(Phase(), c.phase) << Status().dump();
  if (c.phase == "Failed") {
    EXPECT_EQ(Status().value("installmessage", ""), kExistingInstance);
  } else {
    EXPECT_TRUE(Stored("v1", "Secret", kOperatorNs, "kessaro-token"));
  }
  EXPECT_TRUE(HasFinalizer());
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());

  auto uninstall = AdminCli({"uninstall", "-n", kServiceNs});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  ExpectReleased();
  ExpectPhasesForward();
}

INSTANTIATE_TEST_SUITE_P(
    Kill, KilledDuringInstall,
    ::testing::Values(KillCase{"AfterTheFirstDefinition", "create", "customresourcedefinitions", "", 201, "Failed"},
                      KillCase{"AfterInitialization", "update", "kessaroservices", "status", 200, "Completed"}),
    [](const ::testing::TestParamInfo<KillCase>& p) { return p.param.name; });

// Fields the operator's model does not know, at several levels of the objects it updates (the
// KessaroService's status writes and finalizer patch, the operator Namespace's annotation updates,
// the change-tracking patches of machines), are all still there after the lifecycle.
TEST_F(FaultsE2eTest, UpdatesKeepUnknownFields) {
  const json extra_meta = {{"labels", {{"example.com/kept", "yes"}}}, {"annotations", {{"example.com/note", "keep me"}}}};
  auto seed = [&](const std::string& api_version, const std::string& kind, const std::string& ns,
                  const std::string& name, const std::function<void(json&)>& add) {
    auto o = Stored(api_version, kind, ns, name);
    ASSERT_TRUE(o) << name;
    (*o)["metadata"]["labels"].update(extra_meta["labels"]);
    (*o)["metadata"]["annotations"].update(extra_meta["annotations"]);
    add(*o);
    ASSERT_TRUE(sim_->store().Update(*o).has_value()) << name;
  };
  seed("v1", "Namespace", "", kOperatorNs, [](json&) {});
  seed(kVmApiVersion, "VirtualMachine", kGuestsNs, "vm-1", [](json& vm) {
    vm["topLevelExtra"] = {{"a", 1}};
    vm["spec"]["futureField"] = {{"nested", {{"deeper", json::array({1, json{{"x", "y"}}})}}}};
    vm["spec"]["advancedOptions"] = {{"otherOption", "on"}};
  });
  Install();
  seed(kServiceApiVersion, "KessaroService", kServiceNs, "default", [](json&) {});
  auto vm_before = Stored(kVmApiVersion, "VirtualMachine", kGuestsNs, "vm-1");

  StartOperator();
  ASSERT_TRUE(WaitFor([&] { return Phase() == "Completed"; })) << operator_->Err();
  auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  ASSERT_TRUE(WaitFor([&] { return Status().value("guestcbtenabled", false); })) << operator_->Err();
  ASSERT_TRUE(WaitFor([&] { return Cbt("vm-1").value("changeBlockTracking", false); }));

  auto svc = StoredService();
  ASSERT_TRUE(svc);
  auto vm = Stored(kVmApiVersion, "VirtualMachine", kGuestsNs, "vm-1");
  ASSERT_TRUE(vm);
  for (const auto* o : {&*svc, &*vm}) {
    EXPECT_EQ((*o)["metadata"]["labels"].value("example.com/kept", ""), "yes") << o->dump();
    EXPECT_EQ((*o)["metadata"]["annotations"].value("example.com/note", ""), "keep me") << o->dump();
  }
  EXPECT_EQ((*vm)["topLevelExtra"], (*vm_before)["topLevelExtra"]);
  EXPECT_EQ((*vm)["spec"]["futureField"], (*vm_before)["spec"]["futureField"]);
  EXPECT_EQ((*vm)["spec"]["advancedOptions"], (json{{"otherOption", "on"}, {"changeBlockTracking", true}}));
  EXPECT_EQ((*vm)["spec"]["className"], "small");

  auto uninstall = AdminCli({"uninstall", "-n", kServiceNs});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  ExpectReleased();
  auto ns = Stored("v1", "Namespace", "", kOperatorNs);
  ASSERT_TRUE(ns);
  EXPECT_EQ((*ns)["metadata"]["labels"].value("example.com/kept", ""), "yes") << ns->dump();
  EXPECT_EQ((*ns)["metadata"]["annotations"].value("example.com/note", ""), "keep me") << ns->dump();
}

// Every watch ends under the operator before each step; each change made while the operator was
// between watches is still seen once it watches again.
TEST_F(FaultsE2eTest, DroppedWatchesMissNoEvent) {
  StartOperator();
  sim_->DropWatches();
  Install();
  ASSERT_TRUE(WaitFor([&] { return Phase() == "Completed"; })) << operator_->Err();

  sim_->DropWatches();
  auto enable = AdminCli({"configure", "--enable-cbt-in-guests"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  ASSERT_TRUE(WaitFor([&] { return Status().value("guestcbtenabled", false); })) << operator_->Err();
  ASSERT_TRUE(WaitFor([&] { return Cbt("vm-2").value("changeBlockTracking", false); }));

  sim_->DropWatches();
  auto uninstall = AdminCli({"uninstall", "-n", kServiceNs});
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
  ExpectReleased();
  ExpectPhasesForward();
  EXPECT_EQ(CreatedTwice(), std::vector<std::string>());
  EXPECT_TRUE(operator_->Running()) << operator_->Err();
}

// The service-namespace annotation cannot be cleared for a while during the finalize path: the
// object is still released, the annotation goes once the faults stop, and a new installation is
// not refused as a second instance.
TEST_F(FaultsE2eTest, AnnotationClearingFailureIsRetried) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitFor([&] { return Phase() == "Completed"; })) << operator_->Err();

  // The command waits for the release, which waits for the annotation to go: it runs meanwhile.
  // The faults last for eight failed updates: retries of a pass that still sees the object.
  std::future<kl::testing::ProcessResult> uninstall;
  int hit = UnderFaults({{.verb = "update", .resource = "namespaces", .name = kOperatorNs, .count = -1, .status = 500}},
                        8, [&] {
                          uninstall = std::async(std::launch::async,
                                                 [&] { return AdminCli({"uninstall", "-n", kServiceNs}); });
                        });
  EXPECT_GE(hit, 8);
  ASSERT_TRUE(WaitFor([&] { return !StoredService(); })) << ErrorLines();
  auto uninstalled = uninstall.get();
  ASSERT_EQ(uninstalled.exit_code, 0) << uninstalled.err;
  ExpectReleased();

  Install();
  ASSERT_TRUE(WaitForTerminalPhase()) << operator_->Err();
  EXPECT_EQ(Phase(), "Completed") << Status().dump();
}

}  // namespace
}  // namespace kl::e2e
