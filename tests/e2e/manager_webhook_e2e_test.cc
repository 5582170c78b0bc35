// Webhook mode of the real binary: the simulator calls it through a MutatingWebhookConfiguration over
// TLS, presenting the API server's client certificate, for VirtualMachine creates and updates.
#include <gtest/gtest.h>

#include "e2e/manager_fixture.h"

namespace kl::e2e {
namespace {

// Tests seed the service first, then call StartRegistered, then send machines through client_.
// Checks read the stored object back, so they see the result after any patch.
class WebhookModeTest : public ManagerTest {
 protected:
  // Webhook mode with client verification in force, registered, caches synced.
  kl::testing::BackgroundProcess& StartRegistered() {
    SeedCapability(true);
    // Chosen before the start because the same number goes into the flag and into the polling done
    // by Ready.
    probe_port_ = FreePort();
    auto& p = StartWebhook({"--health-probe-addr", "127.0.0.1:" + std::to_string(probe_port_)});
    // Machines created through the API before this point would not pass through the webhook.
    RegisterWebhook();
    // Readiness is awaited so that the first admission finds filled caches; a create sent earlier
    // could be decided without the seeded service.
    EXPECT_TRUE(kl::testing::WaitFor([this] { return Ready(); }, std::chrono::seconds(30))) << p.Err();
    // Set only here, so Create and direct uses of client_ need StartRegistered first.
    client_.emplace(kl::testing::SimClient(*sim_));
    return p;
  }
  bool Ready() const {
    return HttpGet("http://127.0.0.1:" + std::to_string(probe_port_) + "/readyz").first == 200;
  }
  Result<void> Create(json vm) const { return client_->Create(vm); }

  int probe_port_ = 0;
  std::optional<kube::Client> client_;
};

TEST_F(WebhookModeTest, TrackingIsTurnedOnWhenTheServiceAsks) {
  SeedService(true);
  auto& p = StartRegistered();
  ASSERT_TRUE(p.Err().find("webhook client verfication is enabled") != std::string::npos) << p.Err();
  // Drops the requests made during start-up, such as the initial lists that fill the caches, so
  // that the counts below cover the admissions alone.
  sim_->ClearRequests();

  ASSERT_TRUE(Create(Machine("plain", {{"className", "small"}})));
  // Carries a second option beside the flag, to show that the patch changes the flag and keeps its
  // neighbour.
  ASSERT_TRUE(Create(Machine("off", {{"advancedOptions", {{"changeBlockTracking", false},
                                                         {"defaultVolumeProvisioningOptions", {{"thinProvisioned", true}}}}}})));
  EXPECT_EQ(StoredMachine("plain")->at("spec"), (json{{"className", "small"}, {"advancedOptions", {{"changeBlockTracking", true}}}}));
  EXPECT_EQ(StoredMachine("off")->at("spec")["advancedOptions"],
            (json{{"changeBlockTracking", true}, {"defaultVolumeProvisioningOptions", {{"thinProvisioned", true}}}}));

  // An update that turns the flag off is turned back on.
  auto off = *StoredMachine("plain");
  off["spec"]["advancedOptions"]["changeBlockTracking"] = false;
  ASSERT_TRUE(client_->Update(off));
  EXPECT_EQ(StoredMachine("plain")->at("spec")["advancedOptions"]["changeBlockTracking"], true);

  // Served from the caches: the admissions read no Namespace from the server, and the KessaroService
  // only once, by name, to confirm the change of an existing machine (the update above).
  int service_reads = 0;
  for (const auto& r : sim_->Requests()) {
    // Watches are the streams that keep the caches current, not reads made for an admission.
    if (r.verb == "watch") continue;
    EXPECT_NE(r.resource, "namespaces") << r.verb << " " << r.path;
    if (r.resource == "kessaroservices") {
      ++service_reads;
      EXPECT_EQ(r.verb, "get") << r.path;
    }
  }
  EXPECT_EQ(service_reads, 1);
  // Two creates and one update.
  EXPECT_EQ(CountLines(p.Err(), "msg=\"Handling CBT webhook for guest cluster virtual machine\""), 3);
  EXPECT_NE(LineWith(p.Err(), "Handling CBT webhook").find(" logger=webhook.CBT-OXEL "), std::string::npos);
}

// The first three flags set up the service: whether it exists, whether it asks for tracking, and
// whether its namespace is recorded. An empty logged text means that no log line is checked.
struct LeftAloneCase {
  const char* name;
  bool service;
  bool guest_cbt;
  bool annotate;
  const char* logged;
};

class LeftAloneTest : public WebhookModeTest, public ::testing::WithParamInterface<LeftAloneCase> {};

TEST_P(LeftAloneTest, MachinesAreLeftAloneUnlessTheServiceAsks) {
  const auto& c = GetParam();
  if (c.service) SeedService(c.guest_cbt, c.annotate);
  // Records a namespace with no service in it, so the lookup has a place to search and finds
  // nothing there.
  if (!c.service && c.annotate) RecordServiceNamespace();
  auto& p = StartRegistered();
  // The three machines cover the flag being absent, false and true; none may change.
  ASSERT_TRUE(Create(Machine("plain")));
  ASSERT_TRUE(Create(Machine("off", {{"advancedOptions", {{"changeBlockTracking", false}}}})));
  ASSERT_TRUE(Create(Machine("on", {{"advancedOptions", {{"changeBlockTracking", true}}}})));
  EXPECT_FALSE(StoredMachine("plain")->at("spec").contains("advancedOptions"));
  EXPECT_EQ(StoredMachine("off")->at("spec")["advancedOptions"]["changeBlockTracking"], false) << "never turned off";
  EXPECT_EQ(StoredMachine("on")->at("spec")["advancedOptions"]["changeBlockTracking"], true) << "never turned off";
  if (*c.logged != 0) {
    // One line per machine created above.
    EXPECT_EQ(CountLines(p.Err(), c.logged), 3) << p.Err();
  }
}

// NoServiceRecorded has a service that asks for tracking, yet it has no effect because its
// namespace was not recorded.
INSTANTIATE_TEST_SUITE_P(Cases, LeftAloneTest,
                         ::testing::Values(LeftAloneCase{"ServiceDoesNotAsk", true, false, true, ""},
                                           LeftAloneCase{"NoServiceRecorded", true, true, false,
                                                         "msg=\"Kessaro Service not enabled to check CBT flag\""},
                                           LeftAloneCase{"ServiceMissing", false, false, true,
                                                         "msg=\"Could not retrieve Kessaro Service to check CBT flag\""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WebhookModeTest, AServiceAskingLaterAffectsLaterMachines) {
  SeedService(false);
  StartRegistered();
  ASSERT_TRUE(Create(Machine("before")));
  auto svc = *sim_->store().Get("operator.kessaro.lumora/v1alpha1", "KessaroService", kServiceNs, "default");
  svc["spec"]["guestcbtenabled"] = true;
  // Written straight to the store, so the manager learns of it through its watch, after a delay.
  ASSERT_TRUE(sim_->store().Update(svc));
  // The change reaches the webhook's cache shortly: a machine created once it has is patched.
  int n = 0;
  // The cache cannot be observed from here, so each attempt probes it with a new machine: after-0,
  // after-1 and so on. A fresh name is needed because a repeated create would fail as a duplicate.
  // The stored machine is read only if the create succeeded.
  ASSERT_TRUE(kl::testing::WaitFor(
      [&] {
        std::string name = "after-" + std::to_string(n++);
        return Create(Machine(name)) && StoredMachine(name)->at("spec").contains("advancedOptions");
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(StoredMachine("before")->at("spec").contains("advancedOptions")) << "existing machines are not revisited";
}

TEST_F(WebhookModeTest, TheUpdateThatRemovesFinalizersOfADeletedMachinePassesUnchanged) {
  SeedService(true);
  auto& p = StartRegistered();
  // Stored before the webhook existed: tracking off, two finalizers.
  json vm = Machine("leaving", {{"advancedOptions", {{"changeBlockTracking", false}}}});
  // Two finalizers make the release take two updates; after the first the machine still exists, so
  // its spec can be checked.
  vm["metadata"]["finalizers"] = {"vm.oxel.lumora/a", "vm.oxel.lumora/b"};
  // Goes to the simulator directly rather than through client_, so the webhook does not see this
  // create and the flag stays false.
  kl::testing::MustCreate(*sim_, vm);
  // With finalizers present, a delete only sets deletionTimestamp. The object is read again before
  // each update so that it carries the current resource version.
  ASSERT_TRUE(client_->Delete(*StoredMachine("leaving")));
  auto deleting = *StoredMachine("leaving");
  ASSERT_TRUE(deleting["metadata"].contains("deletionTimestamp"));

  deleting["metadata"]["finalizers"] = {"vm.oxel.lumora/b"};
  ASSERT_TRUE(client_->Update(deleting));
  EXPECT_EQ(StoredMachine("leaving")->at("spec")["advancedOptions"]["changeBlockTracking"], false)
      << "no patch for a machine being deleted";
  auto last = *StoredMachine("leaving");
  last["metadata"].erase("finalizers");
  ASSERT_TRUE(client_->Update(last));
  EXPECT_FALSE(StoredMachine("leaving")) << "released";
  // The two updates; neither the direct create nor the delete is counted.
  EXPECT_EQ(CountLines(p.Err(), "msg=\"Handling CBT webhook for guest cluster virtual machine\""), 2);
}

TEST_F(WebhookModeTest, AnUndecodableMachineIsRefusedWith400) {
  SeedService(true);
  StartRegistered();
  // A string where an object is expected, so decoding fails before the service's wish matters.
  auto r = Create(Machine("odd", {{"advancedOptions", "on"}}));
  ASSERT_FALSE(r);
  // Asserted because the next line dereferences the pointer.
  ASSERT_NE(r.error().Status(), nullptr);
  EXPECT_EQ(r.error().Status()->code, 400);
  EXPECT_EQ(r.error().Message(),
            "admission webhook \"cbt.vm.oxel.lumora\" denied the request: json: cannot unmarshal string into Go struct "
            "field VirtualMachineSpec.advancedOptions of type v1alpha1.VirtualMachineAdvancedOptions");
  EXPECT_FALSE(StoredMachine("odd"));
}

TEST_F(WebhookModeTest, AMissingServingCertificateStopsTheManager) {
  std::filesystem::remove(tmp_->path() + "/" + kCertDir + "/tls.crt");
  // RunToEnd is used because the process should exit by itself; the certificate is removed
  // beforehand so that the first load fails.
  auto r = RunToEnd({"--webhook-port", std::to_string(FreePort())});
  EXPECT_EQ(r.exit_code, 1);
  auto line = LineWith(r.err, "msg=\"problem running manager\"");
  EXPECT_NE(line.find("level=error logger=setup "), std::string::npos) << r.err;
  EXPECT_NE(line.find("unable to load webhook server certificate"), std::string::npos) << line;
}

}  // namespace
}  // namespace kl::e2e
