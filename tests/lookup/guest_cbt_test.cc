// Propagation of the change-tracking flag to guest machines against the API server simulator.
#include "lookup/guest_cbt.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/sim_cluster.h"
#include "testing/log_capture.h"

namespace kl::lookup {
namespace {

using nlohmann::json;

constexpr const char* kVmApiVersion = "vm.oxel.lumora/v1alpha1";
// Machines count as guests by the presence of this label, whatever its value.
constexpr const char* kGuestLabel = "infra.corvel.lumora/cluster-name";

// Runs each test against a fresh simulator that knows the VirtualMachine resource, with two
// namespaces so that cluster-wide listing is exercised.
class GuestCbtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::TestServer::Options o;
    // The definition is seeded through the options, so it has to be added before Start.
    o.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/crds/platform/virtualmachines.yaml"));
    sim_ = kubesim::TestServer::Start(o);
    client_.emplace(kl::testing::SimClient(*sim_));
    kl::testing::MustCreate(*sim_, kl::testing::Namespace("guests-a"));
    kl::testing::MustCreate(*sim_, kl::testing::Namespace("guests-b"));
  }

  // Creates a machine. The label value differs per namespace, so a selector on one value would
  // miss machines. A null advanced leaves advancedOptions out altogether, which is a different
  // case from a flag stored as false.
  json AddMachine(const std::string& ns, const std::string& name, bool guest, const json& advanced = nullptr) {
    json vm = {{"apiVersion", kVmApiVersion},
               {"kind", "VirtualMachine"},
               {"metadata", {{"name", name}, {"namespace", ns}}},
               {"spec", {{"className", "small"}, {"imageName", "ubuntu"}}}};
    if (guest) vm["metadata"]["labels"] = {{kGuestLabel, "guest-" + ns}};
    if (!advanced.is_null()) vm["spec"]["advancedOptions"] = advanced;
    return kl::testing::MustCreate(*sim_, vm);
  }
  // Dereferences the lookup directly, so the machine must exist.
  json Stored(const std::string& ns, const std::string& name) {
    return *sim_->store().Get(kVmApiVersion, "VirtualMachine", ns, name);
  }
  // Returns the recorded patch requests in order. Tests call ClearRequests after their setup so
  // that this covers only the call under test.
  std::vector<kubesim::RequestRecord> Patches() {
    std::vector<kubesim::RequestRecord> out;
    for (const auto& r : sim_->Requests()) {
      if (r.verb == "patch") out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<kubesim::TestServer> sim_;
  std::optional<kube::Client> client_;
  kl::testing::LogCapture logs_;
};

TEST_F(GuestCbtTest, ListingSelectsOnThePresenceOfEveryKeyAcrossPages) {
  // 401 of the 1203 indexes divide by three and stay unlabelled, which leaves 802 guests spread
  // over both namespaces. That is more than one page of 500, so the listing has to follow the
  // continuation to get the remaining 302.
  for (int i = 0; i < 1203; ++i) AddMachine(i % 2 == 0 ? "guests-a" : "guests-b", "vm-" + std::to_string(i), i % 3 != 0);
  sim_->ClearRequests();
  auto listed = getVirtualMachines(*client_, {kGuestLabel});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 802u);  // i % 3 != 0 for 0..1202
  for (const auto& vm : *listed) EXPECT_TRUE(vm["metadata"]["labels"].contains(kGuestLabel));
  int lists = 0;
  for (const auto& r : sim_->Requests()) {
    if (r.verb != "list") continue;
    ++lists;
    // The limit and the selector have to be repeated on the follow-up request too. Without the
    // selector, 1203 machines would take three pages.
    EXPECT_NE(r.path.find("limit=500"), std::string::npos) << r.path;
    EXPECT_NE(r.path.find("labelSelector="), std::string::npos) << r.path;
  }
  EXPECT_EQ(lists, 2) << "802 machines come in two pages of at most 500";

  // Every key must be present. No machine has the second one, so the result is empty, and that is
  // not an error.
  auto none = getVirtualMachines(*client_, {kGuestLabel, "another/key"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GuestCbtTest, TurningOnPatchesOnlyGuestMachinesThatNeedIt) {
  AddMachine("guests-a", "plain", true);
  // The sibling option is there to show that the patch merges into advancedOptions and does not
  // replace it.
  AddMachine("guests-a", "off", true, {{"changeBlockTracking", false}, {"defaultVolumeProvisioningOptions", {{"eagerZeroed", true}}}});
  AddMachine("guests-b", "on", true, {{"changeBlockTracking", true}});
  AddMachine("guests-b", "not-a-guest", false);
  sim_->ClearRequests();

  ASSERT_TRUE(SetGuestClustersCBTFlag(*client_, true, logs_.Logger()));

  EXPECT_EQ(Stored("guests-a", "plain")["spec"]["advancedOptions"], (json{{"changeBlockTracking", true}}));
  EXPECT_EQ(Stored("guests-a", "off")["spec"]["advancedOptions"],
            (json{{"changeBlockTracking", true}, {"defaultVolumeProvisioningOptions", {{"eagerZeroed", true}}}}));
  EXPECT_EQ(Stored("guests-a", "plain")["spec"]["className"], "small") << "the rest is kept";
  EXPECT_FALSE(Stored("guests-b", "not-a-guest")["spec"].contains("advancedOptions"));
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 2u) << "the machine already on and the unlabelled one are not touched";
  // Accepts either order, since only the set of patched machines matters here.
  for (const auto& p : patches) EXPECT_TRUE(p.name == "plain" || p.name == "off") << p.name;
  auto update = logs_.With("msg=\"Update CBT\"");
  ASSERT_EQ(update.size(), 1u);
  // The count is of guests listed, including the one already on, so it is 3 although only two are
  // patched.
  EXPECT_NE(update[0].find("flag=true QZV virtual machine count=3"), std::string::npos) << update[0];
}

TEST_F(GuestCbtTest, ThePatchHoldsOnlyTheFlag) {
  // The patch is held back by the server while another writer changes the machine after it was
  // listed: a patch carrying more than the flag would put the listed className back.
  AddMachine("guests-a", "vm", true, {{"changeBlockTracking", true}});
  sim_->ClearRequests();
  // The delay opens a one-second window between the listing and the patch taking effect, in which
  // the other writer must finish.
  sim_->InjectFault({.verb = "patch", .resource = "virtualmachines", .delay = std::chrono::milliseconds(1000)});
  std::thread other([this] {
    // Waits for the list request, so the edit comes after the function's own listing began. The
    // earlier ClearRequests keeps an older request from ending this wait.
    ASSERT_TRUE(kl::testing::WaitFor([this] { return sim_->Count("list", "virtualmachines") > 0; }));
    json edited = Stored("guests-a", "vm");
    edited["spec"]["className"] = "changed-meanwhile";
    ASSERT_TRUE(sim_->store().Update(edited));
  });
  auto r = SetGuestClustersCBTFlag(*client_, false, logs_.Logger());
  // Join before any fatal check: leaving the test with a joinable thread would end the whole
  // process.
  other.join();
  ASSERT_TRUE(r) << r.error().Message();
  json after = Stored("guests-a", "vm");
  EXPECT_EQ(after["spec"]["advancedOptions"], (json{{"changeBlockTracking", false}})) << "the key stays, set to false";
  EXPECT_EQ(after["spec"]["className"], "changed-meanwhile");
}

// An absent flag and a stored false both count as off, so only the third machine needs a patch.
TEST_F(GuestCbtTest, TurningOffTouchesOnlyMachinesThatAreOn) {
  AddMachine("guests-a", "absent", true);
  AddMachine("guests-a", "false", true, {{"changeBlockTracking", false}});
  AddMachine("guests-b", "true", true, {{"changeBlockTracking", true}});
  sim_->ClearRequests();
  ASSERT_TRUE(SetGuestClustersCBTFlag(*client_, false, logs_.Logger()));
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].name, "true");
  // Turning off must not write an explicit false where there was no flag.
  EXPECT_FALSE(Stored("guests-a", "absent")["spec"].contains("advancedOptions"));
}

TEST_F(GuestCbtTest, NoMachinesLogsZeroAndPatchesNothing) {
  AddMachine("guests-a", "not-a-guest", false);
  sim_->ClearRequests();
  ASSERT_TRUE(SetGuestClustersCBTFlag(*client_, true, logs_.Logger()));
  EXPECT_TRUE(Patches().empty());
  auto update = logs_.With("msg=\"Update CBT\"");
  // The summary line is written once even when there is nothing to do.
  ASSERT_EQ(update.size(), 1u);
  EXPECT_NE(update[0].find("QZV virtual machine count=0"), std::string::npos) << update[0];
}

TEST_F(GuestCbtTest, EveryFailedPatchIsLoggedAndTheLastReturned) {
  AddMachine("guests-a", "first", true);
  AddMachine("guests-a", "fine", true);
  AddMachine("guests-b", "second", true);
  // Each fault is tied to one machine by name, so "fine" can still succeed. The different statuses
  // and messages show which error is returned.
  sim_->InjectFault({.verb = "patch", .resource = "virtualmachines", .name = "first", .status = 500,
                     .message = "first machine broke"});
  sim_->InjectFault({.verb = "patch", .resource = "virtualmachines", .name = "second", .status = 422,
                     .message = "second machine broke"});
  auto r = SetGuestClustersCBTFlag(*client_, true, logs_.Logger());
  ASSERT_FALSE(r);
  // The error of the last failure comes back with the server's text unchanged. The earlier one is
  // found only in the log.
  EXPECT_EQ(r.error().Message(), "second machine broke");
  auto failed = logs_.With("msg=\"Failed to apply patch\"");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("VirtualMachine=first"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("first machine broke"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("VirtualMachine=second"), std::string::npos) << failed[1];
  EXPECT_EQ(Stored("guests-a", "fine")["spec"]["advancedOptions"]["changeBlockTracking"], true)
      << "a failure does not stop the others";

  // Calling again touches only the machines still off.
  sim_->ClearRequests();
  // This run expects success, so it relies on the injected faults being used up by the first one.
  ASSERT_TRUE(SetGuestClustersCBTFlag(*client_, true, logs_.Logger()));
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 2u);
  // Two patches, neither for "fine", leaves the two machines that failed before.
  EXPECT_NE(patches[0].name, "fine");
  EXPECT_NE(patches[1].name, "fine");
}

TEST_F(GuestCbtTest, AListFailureIsWrappedTwiceAndNothingChanges) {
  AddMachine("guests-a", "vm", true);
  sim_->InjectFault({.verb = "list", .resource = "virtualmachines", .status = 403, .message = "no listing"});
  // Clearing the recorded requests does not clear the injected fault.
  sim_->ClearRequests();
  auto r = SetGuestClustersCBTFlag(*client_, true, logs_.Logger());
  ASSERT_FALSE(r);
  // Each layer adds its own prefix in front of the server's text, and IsForbidden below must still
  // see the kind of error through both.
  EXPECT_EQ(r.error().Message(), "Failed to get VirtualMachines: Error getting virtualmachines in cluster: no listing");
  EXPECT_TRUE(IsForbidden(r.error()));
  EXPECT_TRUE(Patches().empty());
  // The summary is logged only after a successful listing.
  EXPECT_TRUE(logs_.With("Update CBT").empty());
}

}  // namespace
}  // namespace kl::lookup
