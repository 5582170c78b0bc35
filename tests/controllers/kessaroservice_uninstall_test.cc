// Deleting a KessaroService: the owner's uninstall removes the engine, the plugin's objects and
// change tracking and releases the object; an object that does not own the installation removes
// nothing and is released all the same.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kl::controllers::testing {
namespace {

// The schema keeps unknown fields, so it lists no properties of its own. Its group differs from
// the engine's definitions such as backups.engine.kessaro.lumora, which lets the test check the
// plugin's definition separately from those the operator installs.
json PluginCrd() {
  return json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"snapshots.backupdriver.kessaro.lumora","labels":{"component":"kessaro"}},
    "spec":{"group":"backupdriver.kessaro.lumora","scope":"Namespaced",
      "names":{"kind":"Snapshot","listKind":"SnapshotList","plural":"snapshots","singular":"snapshot"},
      "versions":[{"name":"v1alpha1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
}

// The single data entry is filler: the tests look these maps up by name and never read their
// content.
json ConfigMap(std::string_view name) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", std::string(name)}, {"namespace", kOperatorNs}}},
          {"data", {{"k", "v"}}}};
}

// One row of the parameterised test. The defaults describe an object that removes nothing, leaves
// no annotation and is released, so a row spells out only what differs from that.
struct Deletion {
  // Becomes the suffix of the generated test name, so it must be unique among the rows and hold
  // only letters, digits and underscores.
  std::string test_name;
  // Brings the cluster to the state before the deletion (the operator runs) and names the object.
  std::function<std::pair<std::string, std::string>(ServiceReconcilerTest&)> prepare;
  // Compared for equality, not just tested when true: false demands that the engine and plugin
  // objects are still there and that change tracking is still on.
  bool removes_installation = false;
  // False skips the engine checks. Without that, a row that removes nothing would demand a
  // Deployment that was never created.
  bool installed = true;               // the engine was installed before the deletion
  // The annotation on the operator's namespace after the deletion. An empty optional means it must
  // be absent, not that it goes unchecked.
  std::optional<std::string> want_annotation;
  bool released = true;                // the object is gone afterwards
  // Each entry is searched for as a substring. Neither the order of the lines nor how often they
  // occur is checked.
  std::vector<std::string> want_logs;  // in the operator's log
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Deletion& d, std::ostream* os) { *os << d.test_name; }

class DeletionTest : public ServiceReconcilerTest, public ::testing::WithParamInterface<Deletion> {
 public:
  // Creates what the operator expects to find from the plugin, as no test here runs the plugin
  // itself. The machine starts with changeBlockTracking already true, so an uninstall that
  // switches it off can be told from one that leaves it alone. The namespace is created before the
  // machine that lives in it.
  void SeedPlugin() {
    kl::testing::MustCreate(*sim_, Deployment(kOperatorNs, "backup-driver"));
    kl::testing::MustCreate(*sim_, ConfigMap(api::PluginFeatureStatesConfigMapName));
    kl::testing::MustCreate(*sim_, ConfigMap(api::PluginBlockedResourcesConfigMapName));
    kl::testing::MustCreate(*sim_, PluginCrd());
    kl::testing::MustCreate(*sim_, kl::testing::Namespace("guests"));
    kl::testing::MustCreate(*sim_, VirtualMachine("guests", "vm-on", true, {{"advancedOptions", {{"changeBlockTracking", true}}}}));
  }
  // Cluster-scoped objects, such as definitions and namespaces, are looked up with an empty ns.
  bool Present(const std::string& api_version, const std::string& kind, const std::string& ns, const std::string& name) {
    return Stored(api_version, kind, ns, name).has_value();
  }
};

// Installs the default object and waits until it is complete.
std::pair<std::string, std::string> Installed(ServiceReconcilerTest& t) {
  t.Install();
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(t.WaitForPhase("Completed"));
  return {kServiceNs, "default"};
}

// The order carries the test: the plugin objects exist before the operator starts, the row's
// preparation runs against the live operator, and the cluster is inspected only after the operator
// has stopped, so no later pass can change what is being checked.
TEST_P(DeletionTest, RemovesWhatTheOwnerInstalledAndReleasesTheObject) {
  const Deletion& c = GetParam();
  SeedPlugin();
  StartOperator();
  auto [ns, name] = c.prepare(*this);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // While a finalizer is set, this only marks the object for deletion. It disappears once the last
  // finalizer has been taken off, which is why the release is waited for separately.
  ASSERT_TRUE(sim_->store().Delete(kServiceApiVersion, "KessaroService", ns, name));
  if (c.released) {
    ASSERT_TRUE(kl::testing::WaitFor([&] { return !Service(ns, name); }, std::chrono::milliseconds(20000)))
        << logs_.Get();
  }
  // Expected for every row, including those where the uninstall is skipped: the event reports that
  // the deletion was handled, not that anything was removed.
  ASSERT_TRUE(WaitForEvent("Normal uninstalled kessaro: The uninstall of Kessaro v1.15.2_zentavo.1 was applied", ns,
                           name))
      << logs_.Get();
  // The object can vanish before the pass that released it has ended. Waiting for the closing line
  // lets that pass finish before the operator is stopped.
  ASSERT_TRUE(WaitForLog("Finish reconcile loop for " + ns + "/" + name, 1));
  StopOperator();

  bool removed = c.removes_installation;
  if (c.installed) {
    // Presence must be the opposite of removal. For the row Owner, removed is true and Present
    // must be false; for AnnotationAbsent, removed is false and Present must be true.
    EXPECT_EQ(Present("apps/v1", "Deployment", kOperatorNs, "kessaro"), !removed);
    EXPECT_EQ(Present("v1", "ServiceAccount", kOperatorNs, "kessaro"), !removed);
    EXPECT_EQ(Present("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "backups.engine.kessaro.lumora"),
              !removed);
    // Expected whatever the outcome, so it is compared with true and not with !removed.
    EXPECT_TRUE(Present("v1", "Secret", kOperatorNs, std::string(api::ServiceTokenSecretName)));
  }
  // These checks stand outside the installed condition because SeedPlugin creates the plugin's
  // objects for every row, even when the engine never got installed.
  EXPECT_EQ(Present("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "snapshots.backupdriver.kessaro.lumora"),
            !removed);
  EXPECT_EQ(Present("apps/v1", "Deployment", kOperatorNs, "backup-driver"), !removed);
  EXPECT_EQ(Present("v1", "ConfigMap", kOperatorNs, std::string(api::PluginFeatureStatesConfigMapName)), !removed);
  EXPECT_EQ(Present("v1", "ConfigMap", kOperatorNs, std::string(api::PluginBlockedResourcesConfigMapName)), !removed);
  auto vm = Stored("vm.oxel.lumora/v1alpha1", "VirtualMachine", "guests", "vm-on");
  // SeedPlugin set this to true, so an owner's uninstall must have written false, while any other
  // deletion leaves true.
  EXPECT_EQ((*vm)["spec"]["advancedOptions"]["changeBlockTracking"], !removed);
  // Never removed: the engine namespace, the token secret, the object-store secret.
  EXPECT_TRUE(Present("v1", "Namespace", "", kOperatorNs));
  EXPECT_TRUE(Present("v1", "Secret", kOperatorNs, std::string(api::ObjectStoreSecretName)));
  EXPECT_EQ(OperatorAnnotation(), c.want_annotation);
  EXPECT_EQ(Service(ns, name).has_value(), !c.released);

  std::string logs = logs_.Get();
  EXPECT_NE(logs.find("msg=\"Finalizing the KessaroService CR\" namespace=" + ns + " name=" + name), std::string::npos);
  for (const auto& line : c.want_logs) EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  std::string out = out_.text().Get();
  // Progress for single resources goes to the operator's output stream, captured in out_, and not
  // to its log. The Deployment's line must appear there exactly when the installation was removed.
  EXPECT_EQ(out.find("Deployment/kessaro: deleted\n") != std::string::npos, removed) << out;
  EXPECT_EQ(logs.find("attempting to delete resource"), std::string::npos) << "deletion lines stay off the log";
}

// Stops at the end of the message, so it matches whatever fields follow. A row that cares about
// the fields appends them.
const char* kNotOwner = "msg=\"Skipping the uninstall: the KessaroService does not own the installation\"";
// Also logged when an annotation exists but names a namespace other than the object's own, as the
// rows with elsewhere and second-svc show.
const char* kNoAnnotation = "msg=\"Expected annotation is not found, nothing more to do, uninstall complete!\"";

INSTANTIATE_TEST_SUITE_P(
    Deletions, DeletionTest,
    ::testing::Values(
        Deletion{.test_name = "Owner",
                 .prepare = Installed,
                 .removes_installation = true,
                 .want_logs = {"msg=\"Removed finalizer on KessaroService instance\" namespace=kessaro-svc "
                               "name=default",
                               "msg=\"Uninstalled Kessaro core resources\"",
                               "msg=\"Uninstalled Lumora plugin resources\"",
                               "msg=\"Update CBT\" flag=false"}},
        Deletion{.test_name = "OwnerWithAnotherPartysFinalizerOnly",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       auto p = Installed(f);
                       // Reads the object afresh after the installation. Assigning the whole list
                       // then drops the finalizers it carried and leaves just the foreign one, so
                       // the installation must go while the object stays.
                       auto svc = f.Service();
                       (*svc)["metadata"]["finalizers"] = {"example.com/keep"};
                       EXPECT_TRUE(f.sim_->store().Update(*svc));
                       return p;
                     },
                 .removes_installation = true,
                 .released = false},
        Deletion{.test_name = "AnnotationAbsent",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       auto p = Installed(f);
                       // Without the annotation nothing records an owner, so even the object that
                       // did the installing is treated as a non-owner and the engine stays.
                       auto ns = f.Stored("v1", "Namespace", "", kOperatorNs);
                       (*ns)["metadata"]["annotations"].erase("kessaro-service");
                       EXPECT_TRUE(f.sim_->store().Update(*ns));
                       return p;
                     },
                 .want_logs = {kNotOwner, kNoAnnotation}},
        Deletion{.test_name = "AnnotationNamesAnotherNamespace",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       auto p = Installed(f);
                       // The object lives in kessaro-svc, so the value elsewhere no longer matches
                       // it. The foreign value must survive the deletion unchanged.
                       f.SetOperatorAnnotation("elsewhere");
                       return p;
                     },
                 .want_annotation = "elsewhere",
                 .want_logs = {std::string(kNotOwner) + " namespace=kessaro-svc name=default annotationNs=kessaro-operator "
                                                        "owner=elsewhere",
                               kNoAnnotation}},
        Deletion{.test_name = "RefusedSecondObjectInAnotherNamespace",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       Installed(f);
                       kl::testing::MustCreate(*f.sim_, kl::testing::Namespace("second-svc"));
                       // Has the default name but the wrong namespace. The first object stays in
                       // place, and its installation and annotation must outlive the deletion of
                       // this one.
                       f.Install({}, "second-svc");
                       EXPECT_TRUE(f.WaitForPhase("Failed", "second-svc"));
                       return std::make_pair(std::string("second-svc"), std::string("default"));
                     },
                 .want_annotation = kServiceNs,
                 .want_logs = {kNotOwner, kNoAnnotation}},
        Deletion{.test_name = "RefusedNameInTheOwnersNamespace",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       Installed(f);
                       // The mirror image of the previous row: the namespace matches the
                       // annotation but the name does not. Comparing namespaces alone would take
                       // this object for the owner and remove the installation of default.
                       f.Install({}, kServiceNs, "other");
                       EXPECT_TRUE(f.WaitForEvent("Warning request ignored: KessaroService request with unexpected "
                                                  "name, other, is ignored. Expected: default",
                                                  kServiceNs, "other"));
                       return std::make_pair(std::string(kServiceNs), std::string("other"));
                     },
                 .want_annotation = kServiceNs,
                 .want_logs = {kNotOwner,
                               "msg=\"Leaving the annotation in place, the KessaroService never owned the "
                               "installation\""}},
        Deletion{.test_name = "NeverInstalled",
                 .prepare =
                     [](ServiceReconcilerTest& f) {
                       // These settings end in the phase Failed before any engine or annotation
                       // exists, so the deletion finds no owner.
                       f.Install({{"useprivateregistry", true}});
                       EXPECT_TRUE(f.WaitForPhase("Failed"));
                       return std::make_pair(std::string(kServiceNs), std::string("default"));
                     },
                 .installed = false,
                 .want_logs = {kNotOwner, kNoAnnotation}}),
    [](const ::testing::TestParamInfo<Deletion>& param_info) { return param_info.param.test_name; });

// The owner whose installation never took place: every core item is passed over as not found and
// the missing plugin objects are reported, and the object is released.
TEST_F(ServiceReconcilerTest, OwnerWhoseInstallationNeverHappenedIsReleased) {
  // Object, status and annotation are all written before the operator starts, so its first pass
  // already meets what looks like a completed installation. Neither the engine nor the plugin's
  // objects are created.
  json svc = Install();
  svc["status"] = {{"enabled", true}, {"installphase", "Completed"}, {"version", "v1.15.2_zentavo.1"}};
  ASSERT_TRUE(sim_->store().UpdateStatus(svc));
  SetOperatorAnnotation(kServiceNs);
  StartOperator();
  ASSERT_TRUE(sim_->store().Delete(kServiceApiVersion, "KessaroService", kServiceNs, "default"));
  ASSERT_TRUE(kl::testing::WaitFor([&] { return !Service(); }, std::chrono::milliseconds(20000))) << logs_.Get();
  ASSERT_TRUE(WaitForLog("Finish reconcile loop for kessaro-svc/default"));
  StopOperator();
  std::string out = out_.text().Get();
  // A missing object counts as deleted: the attempt, the not-found note and the deleted line must
  // follow one another directly.
  EXPECT_NE(out.find("CustomResourceDefinition/backups.engine.kessaro.lumora: attempting to delete resource\n"
                     "CustomResourceDefinition/backups.engine.kessaro.lumora: not found, proceeding\n"
                     "CustomResourceDefinition/backups.engine.kessaro.lumora: deleted\n"),
            std::string::npos)
      << out;
  // The other objects go first, the definitions last.
  EXPECT_LT(out.find("Deployment/kessaro: not found, proceeding"), out.find("CustomResourceDefinition/"));
  std::string logs = logs_.Get();
  EXPECT_NE(logs.find("msg=\"plugin backup-driver deployment not found\""), std::string::npos);
  EXPECT_EQ(logs_.Count("level=error logger=controllers.KessaroService"), 2U) << logs;
  // One line for each of the two plugin ConfigMaps, which this test does not seed.
  EXPECT_EQ(logs_.Count("msg=\"ConfigMap deployed by Lumora Kessaro Plugin was not found, ignoring\""), 2U);
  EXPECT_NE(logs.find("ConfigMap=kessaro-lumora-plugin-feature-states"), std::string::npos);
  EXPECT_EQ(OperatorAnnotation(), std::nullopt);
}

// Without the finalizer the object is gone at once: no pass sees it being deleted, so nothing is
// uninstalled and the annotation stays.
TEST_F(ServiceReconcilerTest, DeletionWithoutTheFinalizerUninstallsNothing) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  auto svc = Service();
  (*svc)["metadata"].erase("finalizers");
  ASSERT_TRUE(sim_->store().Update(*svc));
  ASSERT_TRUE(sim_->store().Delete(kServiceApiVersion, "KessaroService", kServiceNs, "default"));
  // Proves that the operator has handled the deletion. Without this wait, the zero count below
  // could merely mean that no pass had run yet.
  ASSERT_TRUE(WaitForLog("msg=\"Skipping the request to KessaroService instance that is not found\""));
  StopOperator();
  EXPECT_EQ(logs_.Count("Finalizing the KessaroService CR"), 0U);
  EXPECT_TRUE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro"));
  EXPECT_EQ(OperatorAnnotation(), kServiceNs);
}

// A failed read of the ownership keeps the object and tries again; nothing is deleted on a guess.
TEST_F(ServiceReconcilerTest, UnreadableOwnershipIsRetriedBeforeAnythingIsDeleted) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  // Injected after the installation has completed, so the installing passes do not use it up. With
  // a count of 1, the first matching read gets status 500 and the retry succeeds.
  sim_->InjectFault({.verb = "get", .resource = "namespaces", .name = kOperatorNs, .count = 1, .status = 500});
  ASSERT_TRUE(sim_->store().Delete(kServiceApiVersion, "KessaroService", kServiceNs, "default"));
  ASSERT_TRUE(kl::testing::WaitFor([&] { return !Service(); }, std::chrono::milliseconds(20000))) << logs_.Get();
  StopOperator();
  // Exactly one failure shows that the fault was hit and that the next read went through. The
  // checks below then confirm a full uninstall by the retry.
  EXPECT_EQ(logs_.Count("msg=\"Failed to read which KessaroService owns the installation. Will retry\""), 1U);
  EXPECT_FALSE(Stored("apps/v1", "Deployment", kOperatorNs, "kessaro"));
  EXPECT_EQ(OperatorAnnotation(), std::nullopt);
}

}  // namespace
}  // namespace kl::controllers::testing

namespace kl::controllers::testing {
namespace {

// The uninstall command deletes the object-store secret right after the object: the operator still
// removes the whole engine.
TEST_F(ServiceReconcilerTest, OwnerIsUninstalledAfterTheObjectStoreSecretWasDeleted) {
  StartOperator();
  Install();
  ASSERT_TRUE(WaitForPhase("Completed"));
  // Deleted ahead of the object, so every pass of the uninstall has to work without the secret.
  ASSERT_TRUE(sim_->store().Delete("v1", "Secret", kOperatorNs, std::string(api::ObjectStoreSecretName)));
  ASSERT_TRUE(sim_->store().Delete(kServiceApiVersion, "KessaroService", kServiceNs, "default"));
  ASSERT_TRUE(kl::testing::WaitFor([&] { return !Service(); }, std::chrono::milliseconds(20000))) << logs_.Get();
  StopOperator();
  EXPECT_NE(logs_.Get().find("msg=\"The object-store secret is gone, deriving the resources to delete without it\""),
            std::string::npos);
  // Of the three kinds, Deployment alone belongs to apps/v1; the other two are core objects in v1.
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"Deployment", "kessaro"}, {"Secret", "cloud-credentials"}, {"ServiceAccount", "kessaro"}}) {
    EXPECT_FALSE(Stored(kind == "Deployment" ? "apps/v1" : "v1", kind, kOperatorNs, name)) << kind << "/" << name;
  }
  EXPECT_FALSE(Stored("engine.kessaro.lumora/v1", "BackupStorageLocation", kOperatorNs, "default"));
  EXPECT_EQ(logs_.Count("Failed to uninstall kessaro core resources"), 0U);
}

}  // namespace
}  // namespace kl::controllers::testing
