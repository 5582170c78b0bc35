// deploy/ applied with the installed kubectl to the API server simulator (RBAC on): what it creates,
// and what its two service accounts may and may not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "api/names.h"
#include "e2e/kubectl.h"
#include "testing/sim_cluster.h"

namespace kl::e2e {
namespace {

using nlohmann::json;

// Applies deploy/ once to a simulator that the whole suite shares, then lets each case examine the
// outcome. SetUpTestSuite seeds the platform's definitions, starts the simulator and keeps the
// result of the apply, and SetUp stops a case when that apply failed. Stored reads objects
// directly from the simulator's store, Run goes through kubectl, and CanI builds on Run to ask
// about one permission. Because the state is shared, the two cases that create objects of their
// own delete them at the end.
constexpr const char* kNs = "svc-kessaro-lumora";  // the namespace of deploy/kustomization.yaml
// Kubernetes names a service account's user system:serviceaccount:<namespace>:<name>, and --as
// needs that full form. The namespace part has to stay equal to kNs.
constexpr const char* kOperatorSa = "system:serviceaccount:svc-kessaro-lumora:kessaro-lumora-operator";
constexpr const char* kWebhookSa = "system:serviceaccount:svc-kessaro-lumora:kessaro-lumora-webhook";

// Gives the name constants a std::string form, because operator+ does not join a std::string with
// a string_view.
std::string S(std::string_view v) { return std::string(v); }

// The fixture's state is static, so one server and one apply serve all cases. A case must not rely
// on another having run before it, nor leave objects behind that a later one would see.
class DeployTest : public ::testing::Test {
 protected:
  // Without kubectl it returns early and sim_ stays null, which SetUp turns into a skip. The order
  // matters: the seeds must be in options before Start, and Run uses both sim_ and scratch_, so
  // the apply comes last.
  static void SetUpTestSuite() {
    if (FindKubectl().empty()) return;
    kubesim::TestServer::Options options;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KL_SOURCE_DIR) + "/deploy/crds/platform")) {
      if (entry.path().extension() == ".yaml")
        options.seed_yaml.push_back(
            kl::testing::ReadSourceFile("deploy/crds/platform/" + entry.path().filename().string()));
    }
    // Stays behind the definitions in the list. Their own order is whatever the directory iterator
    // yields, so they must not depend on one another's position.
    options.seed_yaml.push_back(kl::testing::ReadSourceFile("deploy/demo/platform.yaml"));
    // release() hands ownership to the static pointer, and TearDownTestSuite deletes it.
    sim_ = kubesim::TestServer::Start(options).release();
    scratch_ = new kl::testing::TempDir();
    first_apply_ = new kl::testing::ProcessResult(Run({"apply", "-k", std::string(KL_SOURCE_DIR) + "/deploy"}));
  }
  // Deletes in reverse order of creation. It also runs after a skipped suite, where the pointers
  // are null and delete does nothing.
  static void TearDownTestSuite() {
    delete first_apply_;
    delete scratch_;
    delete sim_;
    sim_ = nullptr;
  }
  // The null check comes first because first_apply_ is null too when kubectl is absent. A fatal
  // failure in SetUp keeps the test body from running, so a broken apply is reported with
  // kubectl's output instead of as many missing objects.
  void SetUp() override {
    if (sim_ == nullptr) GTEST_SKIP() << "kubectl not installed";
    // Every case reads what the first apply wrote; say why when it did not.
    ASSERT_EQ(first_apply_->exit_code, 0) << first_apply_->out << first_apply_->err;
  }

  // Uses the simulator's default kubeconfig. A case that must act as a service account calls
  // Kubectl itself with that account's kubeconfig.
  static kl::testing::ProcessResult Run(std::vector<std::string> args) {
    return Kubectl(sim_->KubeconfigPath(), scratch_->path(), std::move(args));
  }
  // Pass an empty ns for cluster-scoped kinds. A missing object is recorded as a failure with its
  // kind and name, and the caller gets an empty object, so the error result is not dereferenced.
  static json Stored(const std::string& api_version, const std::string& kind, const std::string& ns,
                     const std::string& name) {
    auto r = sim_->store().Get(api_version, kind, ns, name);
    EXPECT_TRUE(r.has_value()) << kind << " " << ns << "/" << name;
    return r ? *r : json::object();
  }
  // "yes" or "no" from `kubectl auth can-i` for the account.
  static std::string CanI(const std::string& user, std::vector<std::string> args) {
    // Puts the subcommand before the question: {"create", "events", "-n", "kessaro"} runs as `auth
    // can-i create events -n kessaro --as=<user>`.
    args.insert(args.begin(), {"auth", "can-i"});
    args.push_back("--as=" + user);
    auto r = Run(args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // can-i exits 1 for "no"; anything else is kubectl failing, which the answer alone would hide.
    if (r.exit_code != 0 && r.exit_code != 1) out += " (exit " + std::to_string(r.exit_code) + ": " + r.err + ")";
    // Trailing newlines are gone, so callers can compare with plain "yes" or "no". With an exit
    // code of 2, say, the appended text makes the string equal to neither, and the comparison
    // fails with the cause in view. Standard error is otherwise left out, so a warning there does
    // not change the answer.
    return out;
  }

  // Null means that kubectl was not found.
  static inline kubesim::TestServer* sim_ = nullptr;
  static inline kl::testing::TempDir* scratch_ = nullptr;
  static inline kl::testing::ProcessResult* first_apply_ = nullptr;
};

// Spelled the way kubectl apply prints them: kind, API group and name, with no group for core
// kinds such as serviceaccount. The case below looks for these entries but does not notice extra
// ones, so an object added to deploy/ has to be added here by hand.
const std::vector<std::string> kObjects = {
    "customresourcedefinition.apiextensions.k8s.io/kessaroservices.operator.kessaro.lumora",
    "serviceaccount/kessaro-lumora-operator",
    "serviceaccount/kessaro-lumora-webhook",
    "role.rbac.authorization.k8s.io/kessaro-lumora-operator",
    "clusterrole.rbac.authorization.k8s.io/kessaro-lumora-operator",
    "clusterrole.rbac.authorization.k8s.io/kessaro-lumora-webhook",
    "rolebinding.rbac.authorization.k8s.io/kessaro-lumora-operator",
    "clusterrolebinding.rbac.authorization.k8s.io/kessaro-lumora-operator",
    "clusterrolebinding.rbac.authorization.k8s.io/kessaro-lumora-webhook",
    "service/kessaro-lumora-webhook",
    "deployment.apps/kessaro-lumora-operator",
    "deployment.apps/kessaro-lumora-webhook",
    "poddisruptionbudget.policy/kessaro-lumora-webhook",
    "mutatingwebhookconfiguration.admissionregistration.k8s.io/kessaro-lumora-cbt-webhook",
};

// Applying twice must be idempotent: the first output reports every listed object as created, the
// second reports none.
TEST_F(DeployTest, ApplyCreatesEveryObjectAndASecondApplyCreatesNothing) {
  for (const auto& o : kObjects) {
    EXPECT_NE(first_apply_->out.find(o + " created\n"), std::string::npos) << o << "\n" << first_apply_->out;
  }
  auto again = Run({"apply", "-k", std::string(KL_SOURCE_DIR) + "/deploy"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.find(" created"), std::string::npos) << again.out;
  // A server-side dry run sends the objects through the API server without storing them. Only the
  // names are compared, because the word after a name depends on whether kubectl sees a
  // difference.
  auto dry = Run({"apply", "-k", std::string(KL_SOURCE_DIR) + "/deploy", "--dry-run=server"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  for (const auto& o : kObjects) EXPECT_NE(dry.out.find(o + " "), std::string::npos) << o << "\n" << dry.out;
  // With -o name each line is one kind/name pair, so the newline in the comparison below makes
  // sure the name ends there and is not the start of a longer one.
  auto listed = Run({"get", "deployments,serviceaccounts,services,roles,rolebindings", "-n", kNs, "-o", "name"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const char* name : {"deployment.apps/kessaro-lumora-operator", "deployment.apps/kessaro-lumora-webhook",
                           "serviceaccount/kessaro-lumora-operator", "service/kessaro-lumora-webhook",
                           "role.rbac.authorization.k8s.io/kessaro-lumora-operator"}) {
    EXPECT_NE(listed.out.find(std::string(name) + "\n"), std::string::npos) << listed.out;
  }
}

TEST_F(DeployTest, KessaroServiceDefinitionHasStatusAndPrinterColumns) {
  json crd =
      Stored("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "kessaroservices." + S(api::OperatorApiGroup));
  // Fatal, because the next line indexes the first version.
  ASSERT_EQ(crd["spec"]["versions"].size(), 1U);
  const json& v = crd["spec"]["versions"][0];
  EXPECT_EQ(v["name"], S(api::OperatorApiVersion));
  // Comparing the whole object also rules out a second subresource such as scale.
  EXPECT_EQ(v["subresources"], (json{{"status", json::object()}}));
  std::vector<std::pair<std::string, std::string>> columns;
  for (const auto& c : v["additionalPrinterColumns"]) columns.emplace_back(c["name"], c["jsonPath"]);
  // The vectors compare in order, so this fixes the left-to-right order of the columns as well as
  // their paths.
  EXPECT_EQ(columns, (std::vector<std::pair<std::string, std::string>>{{"Phase", ".status.installphase"},
                                                                       {"Version", ".status.version"},
                                                                       {"CBT", ".status.guestcbtenabled"},
                                                                       {"Age", ".metadata.creationTimestamp"}}));

  // What kubectl shows for an installed object.
  json svc = {{"apiVersion", S(api::OperatorApiGroup) + "/v1alpha1"},
              {"kind", "KessaroService"},
              {"metadata", {{"name", "default"}, {"namespace", "kessaro"}}},
              {"spec", {{"version", S(api::QualifiedVersion)}}}};
  // The status goes in with a second write, based on the object that Create returned, as a kind
  // with a status subresource expects: a plain create is not the way to set it.
  auto created = sim_->store().Create(svc);
  ASSERT_TRUE(created.has_value());
  (*created)["status"] = {
      {"installphase", "Completed"}, {"version", S(api::QualifiedVersion)}, {"guestcbtenabled", true}};
  ASSERT_TRUE(sim_->store().UpdateStatus(*created).has_value());
  auto get = Run({"get", "kessaroservices", "-n", "kessaro"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  std::istringstream lines(get.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::istringstream h(header), r(row);
  // Splitting on white space works because no expected cell contains a space. An empty cell would
  // shift the rest to the left, which is why the row's size is checked before its values.
  std::vector<std::string> hw{std::istream_iterator<std::string>(h), {}};
  std::vector<std::string> rw{std::istream_iterator<std::string>(r), {}};
  EXPECT_EQ(hw, (std::vector<std::string>{"NAME", "PHASE", "VERSION", "CBT", "AGE"})) << get.out;
  ASSERT_EQ(rw.size(), 5U) << get.out;
  // Compares the first four cells and leaves out AGE, which depends on when the test runs.
  EXPECT_EQ(std::vector<std::string>(rw.begin(), rw.begin() + 4),
            (std::vector<std::string>{"default", "Completed", S(api::QualifiedVersion), "true"}));
  // The store is shared with the other cases, so the object must go.
  ASSERT_TRUE(sim_->store().Delete(svc["apiVersion"], "KessaroService", "kessaro", "default").has_value());
}

// Returns a pointer into the argument, so pass a named object that outlives it, never a temporary.
// The whole path down to the first container must exist, because a const json does not create
// missing keys.
const json* Container(const json& deployment) { return &deployment["spec"]["template"]["spec"]["containers"][0]; }

// Compares whole arguments: "--webhook-port=9443" matches neither another port nor a flag and
// value given as two separate arguments.
bool HasArg(const json& container, const std::string& arg) {
  const auto& args = container["args"];
  return std::find(args.begin(), args.end(), json(arg)) != args.end();
}

TEST_F(DeployTest, ControllerDeploymentRunsLeaderElectedWithProbesAndALockedDownContainer) {
  json d = Stored("apps/v1", "Deployment", kNs, "kessaro-lumora-operator");
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"], "kessaro-lumora-operator");
  const json& c = *Container(d);
  // Checked by position and not with HasArg, since a subcommand has to come before its flags.
  EXPECT_EQ(c["args"][0], "manager");
  EXPECT_TRUE(HasArg(c, "--enable-leader-election"));
  EXPECT_FALSE(HasArg(c, "--webhook-port=9443")) << "controller mode has no webhook port";
  EXPECT_TRUE(HasArg(c, "--health-probe-addr=:8081"));
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"], "/healthz");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"], "/readyz");
  // Pins the image tag, so a change of the tag in deploy/ needs the same change here.
  EXPECT_EQ(c["image"], "registry.corvel.example/kessaro/kessaro-lumora:1.8.2");
  for (const json* ctx : {&c["securityContext"], &pod["securityContext"]}) EXPECT_FALSE(ctx->is_null());
  // runAsNonRoot sits on the pod and covers all its containers. The three settings after it exist
  // only at container level in Kubernetes, so they are read from c.
  EXPECT_EQ(pod["securityContext"]["runAsNonRoot"], true);
  EXPECT_EQ(c["securityContext"]["readOnlyRootFilesystem"], true);
  EXPECT_EQ(c["securityContext"]["allowPrivilegeEscalation"], false);
  EXPECT_EQ(c["securityContext"]["capabilities"]["drop"], json::array({"ALL"}));
}

// Follows the chain that brings the certificates to the server: the TMPDIR variable gives the
// mount path, the mount gives the volume's name, and the volume's projected sources give the file
// names. With TMPDIR=/x, the mount has to be at /x/k8s-webhook-server/serving-certs. A change to
// one link has to be carried through the others.
TEST_F(DeployTest, WebhookDeploymentServesTheCertificatesWhereTheServerLooks) {
  json d = Stored("apps/v1", "Deployment", kNs, "kessaro-lumora-webhook");
  EXPECT_EQ(d["spec"]["replicas"], 2);
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["serviceAccountName"], "kessaro-lumora-webhook");
  const json& c = *Container(d);
  EXPECT_EQ(c["args"][0], "manager");
  EXPECT_TRUE(HasArg(c, "--webhook-port=9443"));
  EXPECT_EQ(c["securityContext"]["readOnlyRootFilesystem"], true);
  std::string tmpdir;
  for (const auto& e : c["env"]) {
    if (e["name"] == "TMPDIR") tmpdir = e["value"];
  }
  ASSERT_FALSE(tmpdir.empty());
  // The volume mounted at <TMPDIR>/k8s-webhook-server/serving-certs holds the three files by those names.
  std::string volume;
  for (const auto& m : c["volumeMounts"]) {
    if (m["mountPath"] == tmpdir + "/k8s-webhook-server/serving-certs") volume = m["name"];
  }
  ASSERT_FALSE(volume.empty()) << c["volumeMounts"].dump();
  std::set<std::string> paths;
  for (const auto& v : pod["volumes"]) {
    // Other volumes are skipped before "projected" is read, as they need not have that key.
    if (v["name"] != volume) continue;
    for (const auto& source : v["projected"]["sources"]) {
      // A projected source is an object keyed by its kind, such as secret or configMap. Iterating
      // over the keys collects the items without caring which kind supplies a file.
      for (const auto& [kind, ref] : source.items()) {
        for (const auto& item : ref["items"]) paths.insert(item["path"]);
      }
    }
  }
  // Equality of sets, so an additional file fails the check just as a missing one does.
  EXPECT_EQ(paths, (std::set<std::string>{"tls.crt", "tls.key", S(api::WebhookClientCAFile)}));
  // Something writable for TMPDIR itself on a read-only root file system.
  bool tmp_mounted = std::any_of(c["volumeMounts"].begin(), c["volumeMounts"].end(),
                                 [&](const json& m) { return m["mountPath"] == tmpdir; });
  EXPECT_TRUE(tmp_mounted);

  json service = Stored("v1", "Service", kNs, "kessaro-lumora-webhook");
  // Kubernetes would accept a selector that names a subset of the pod's labels. This asks for
  // equality, so a label added to the pod template alone fails here.
  EXPECT_EQ(service["spec"]["selector"], d["spec"]["template"]["metadata"]["labels"]);
  // The Service refers to the container port by name. Together with the next line and the
  // --webhook-port argument above, this ties the Service to the port the server listens on.
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"], c["ports"][0]["name"]);
  EXPECT_EQ(c["ports"][0]["containerPort"], 9443);
}

TEST_F(DeployTest, WebhookRegistrationMatchesOnlyVirtualMachineCreateAndUpdateAndNeverBlocks) {
  json mwc =
      Stored("admissionregistration.k8s.io/v1", "MutatingWebhookConfiguration", "", "kessaro-lumora-cbt-webhook");
  ASSERT_EQ(mwc["webhooks"].size(), 1U);
  const json& w = mwc["webhooks"][0];
  // With Ignore, the API server admits the machine even when the webhook cannot be reached, which
  // is the "never blocks" of the test's name.
  EXPECT_EQ(w["failurePolicy"], "Ignore");
  EXPECT_EQ(w["sideEffects"], "None");
  EXPECT_EQ(w["admissionReviewVersions"], json::array({"v1"}));
  // 443 is the port of the Service, not the 9443 of the container.
  EXPECT_EQ(
      w["clientConfig"]["service"],
      (json{{"name", "kessaro-lumora-webhook"}, {"namespace", kNs}, {"path", S(api::CBTWebhookPath)}, {"port", 443}}));
  ASSERT_EQ(w["rules"].size(), 1U);
  EXPECT_EQ(w["rules"][0]["apiGroups"], json::array({S(api::VirtualMachineApiGroup)}));
  EXPECT_EQ(w["rules"][0]["apiVersions"], json::array({"v1alpha1"}));
  EXPECT_EQ(w["rules"][0]["resources"], json::array({"virtualmachines"}));
  EXPECT_EQ(w["rules"][0]["operations"], json::array({"CREATE", "UPDATE"}));
  // The API server evaluates the selector itself, so objects that do not match it are never sent
  // to the webhook.
  EXPECT_EQ(w["objectSelector"]["matchExpressions"][0]["key"], S(api::GuestClusterNameLabel));
}

// One question for CanI. want is compared with its complete answer, so it must be exactly "yes" or
// "no".
struct Right {
  const char* user;
  std::vector<std::string> args;  // verb resource[/name] [-n ns]
  const char* want;
};

// Many rows come in pairs that mark where a grant ends: updating the namespace svc-kessaro-lumora
// is a "yes" and updating kessaro a "no", so the rule must be tied to a name. In RBAC, "bind" lets
// an account reference a role whose permissions it lacks, and "escalate" lets it write a role
// wider than its own rights. The table therefore allows bind for cluster-admin alone of the two
// roles asked about, and refuses escalate.
TEST_F(DeployTest, AccountsHoldWhatTheOperatorDoesAndNothingBroader) {
  const std::string backup_driver_role = S(api::BackupDriverRoleName);
  const std::vector<Right> rights = {
      // Controller mode, cluster-wide.
      {kOperatorSa, {"list", "namespaces"}, "yes"},
      {kOperatorSa, {"update", "namespaces/svc-kessaro-lumora"}, "yes"},
      {kOperatorSa, {"update", "namespaces/kessaro"}, "no"},
      {kOperatorSa, {"get", "secrets", "-n", "guests"}, "yes"},
      {kOperatorSa, {"list", "secrets", "-n", "guests"}, "no"},
      {kOperatorSa, {"create", "events", "-n", "kessaro"}, "yes"},
      {kOperatorSa, {"watch", "deployments"}, "yes"},
      {kOperatorSa, {"create", "deployments", "-n", "kessaro"}, "no"},
      {kOperatorSa,
       {"update", "kessaroservices.operator.kessaro.lumora/default", "--subresource=status", "-n", "kessaro"},
       "yes"},
      {kOperatorSa, {"create", "kessaroservices.operator.kessaro.lumora", "-n", "kessaro"}, "no"},
      {kOperatorSa, {"patch", "virtualmachines.vm.oxel.lumora", "-n", "guests"}, "yes"},
      {kOperatorSa, {"create", "providerserviceaccounts.infra.corvel.lumora", "-n", "guests"}, "yes"},
      {kOperatorSa, {"create", "customresourcedefinitions"}, "yes"},
      {kOperatorSa, {"delete", "customresourcedefinitions/backups.engine.kessaro.lumora"}, "yes"},
      {kOperatorSa, {"delete", "customresourcedefinitions/kessaroservices.operator.kessaro.lumora"}, "no"},
      {kOperatorSa, {"deletecollection", "customresourcedefinitions"}, "yes"},
      {kOperatorSa, {"bind", "clusterroles/cluster-admin"}, "yes"},
      {kOperatorSa, {"bind", "clusterroles/admin"}, "no"},
      {kOperatorSa, {"escalate", "clusterroles/" + backup_driver_role}, "no"},
      {kOperatorSa, {"patch", "clusterroles/" + backup_driver_role}, "yes"},
      {kOperatorSa, {"patch", "clusterroles/kessaro-lumora-operator"}, "no"},
      {kOperatorSa, {"delete", "clusterrolebindings/kessaro-svc-kessaro-lumora"}, "yes"},
      {kOperatorSa, {"delete", "clusterrolebindings/kessaro-lumora-operator"}, "no"},
      {kOperatorSa, {"impersonate", "serviceaccounts"}, "no"},
      // Controller mode, in the operator namespace.
      {kOperatorSa, {"get", "configmaps/kessaro-lumora-plugin-config", "-n", kNs}, "yes"},
      {kOperatorSa, {"update", "configmaps/kessaro-lumora-plugin-config", "-n", kNs}, "no"},
      {kOperatorSa, {"get", "configmaps/other", "-n", kNs}, "no"},
      {kOperatorSa, {"create", "secrets", "-n", kNs}, "yes"},
      {kOperatorSa, {"create", "secrets", "-n", "kessaro"}, "no"},
      {kOperatorSa, {"delete", "secrets/cloud-credentials", "-n", kNs}, "yes"},
      {kOperatorSa, {"delete", "secrets/" + S(api::ObjectStoreSecretName), "-n", kNs}, "no"},
      {kOperatorSa, {"update", "deployments/backup-driver", "-n", kNs}, "yes"},
      {kOperatorSa, {"update", "deployments/kessaro-lumora-operator", "-n", kNs}, "no"},
      {kOperatorSa, {"update", "leases/kessaro-lumora-operator-leader", "-n", kNs}, "yes"},
      {kOperatorSa, {"update", "leases/other", "-n", kNs}, "no"},
      {kOperatorSa, {"create", "daemonsets", "-n", kNs}, "no"},
      // Webhook mode.
      {kWebhookSa, {"list", "namespaces"}, "yes"},
      {kWebhookSa, {"get", "kessaroservices.operator.kessaro.lumora/default", "-n", "kessaro"}, "yes"},
      {kWebhookSa, {"watch", "kessaroservices.operator.kessaro.lumora"}, "yes"},
      {kWebhookSa, {"patch", "kessaroservices.operator.kessaro.lumora", "-n", "kessaro"}, "no"},
      {kWebhookSa, {"get", "capabilities.capabilities.corvel.lumora/" + S(api::CapabilitiesObjectName)}, "yes"},
      {kWebhookSa, {"get", "capabilities.capabilities.corvel.lumora/other"}, "no"},
      {kWebhookSa, {"get", "secrets", "-n", kNs}, "no"},
      {kWebhookSa, {"patch", "virtualmachines.vm.oxel.lumora", "-n", "guests"}, "no"},
      {kWebhookSa, {"update", "namespaces/svc-kessaro-lumora"}, "no"},
      {kWebhookSa, {"create", "events", "-n", "kessaro"}, "no"},
  };
  // A few kubectl processes at a time.
  constexpr std::size_t kParallel = 6;
  // Works in batches: rows 0 to 5, then 6 to 11, and so on, with std::min cutting the last one
  // short. A batch is collected in full before the next starts, so no more than kParallel
  // processes run at once.
  for (std::size_t start = 0; start < rights.size(); start += kParallel) {
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = start; i < std::min(rights.size(), start + kParallel); ++i) {
      // launch::async forces a thread, where the default policy could put off the call until get()
      // and run the questions one by one. i is captured by value because the loop changes it while
      // the threads run.
      answers.push_back(std::async(std::launch::async, [&, i] { return CanI(rights[i].user, rights[i].args); }));
    }
    for (std::size_t i = start; i < std::min(rights.size(), start + kParallel); ++i) {
      std::string args;
      for (const auto& a : rights[i].args) args += " " + a;
      // answers starts afresh in each batch, hence the offset: row 8 in the batch from 6 is
      // answers[2]. get() waits for its answer, so failures appear in table order.
      EXPECT_EQ(answers[i - start].get(), rights[i].want) << rights[i].user << args;
    }
  }
}

// The two writes that RBAC escalation prevention guards, as the operator's account makes them: the
// engine's binding to cluster-admin and the backup driver's role. Anything beyond them is refused.
TEST_F(DeployTest, OperatorAccountMayWriteTheEngineBindingAndTheBackupDriverRoleOnly) {
  // Real writes with the account's own credentials are needed here, because `auth can-i` evaluates
  // a verb on a resource and does not look at the content of a role or binding, which is what
  // escalation prevention judges.
  std::string kubeconfig = sim_->KubeconfigForServiceAccount(kNs, "kessaro-lumora-operator", "operator.kubeconfig");
  auto as_operator = [&](const std::string& file, const std::string& yaml) {
    std::string path = scratch_->Write(file, yaml);
    // create sends just the new object, so a refusal concerns that write and not a preceding read,
    // as it could with apply.
    return Kubectl(kubeconfig, scratch_->path(), {"create", "-f", path});
  };
  // ROLE is a placeholder. The replacement is case-sensitive, so it leaves roleRef and ClusterRole
  // alone.
  const std::string binding = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: kessaro-svc-kessaro-lumora}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: ROLE}
subjects: [{kind: ServiceAccount, name: kessaro, namespace: svc-kessaro-lumora}]
)";
  auto engine = as_operator("crb.yaml", std::regex_replace(binding, std::regex("ROLE"), "cluster-admin"));
  EXPECT_EQ(engine.exit_code, 0) << engine.err;
  // The name changes along with the role. The first binding already exists under its name, and a
  // clash over the name would be a different failure from the refusal wanted here.
  auto other = as_operator("crb2.yaml", std::regex_replace(std::regex_replace(binding, std::regex("ROLE"), "admin"),
                                                           std::regex("kessaro-svc-kessaro-lumora"), "other"));
  EXPECT_NE(other.exit_code, 0);
  EXPECT_NE(other.err.find("forbidden"), std::string::npos) << other.err;

  const std::string group = S(api::BackupDriverApiGroup);
  // The account has no "escalate", so this role is accepted only while the account itself holds
  // every permission listed in it. GROUP is filled in once for both roles below, NAME separately
  // for each.
  std::string role = R"(apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: NAME}
rules:
- {apiGroups: [GROUP], resources: [backuprepositoryclaims, snapshots, clonefromsnapshots, deletesnapshots], verbs: [get, list, watch, update, create, delete]}
- {apiGroups: [GROUP], resources: [snapshots/status, clonefromsnapshots/status, deletesnapshots/status], verbs: [get, update, patch]}
- {apiGroups: [""], resources: [namespaces], verbs: [get]}
- {apiGroups: [""], resources: [persistentvolumeclaims], verbs: [get, list, watch]}
- {apiGroups: [""], resources: [persistentvolumeclaims/status], verbs: [get]}
)";
  role = std::regex_replace(role, std::regex("GROUP"), group);
  auto driver = as_operator("role.yaml", std::regex_replace(role, std::regex("NAME"), S(api::BackupDriverRoleName)));
  EXPECT_EQ(driver.exit_code, 0) << driver.err;
  // The same role plus one rule, appended at the end of the rules list. The rights table shows
  // that the account may get secrets but not list them, so this single rule is what causes the
  // refusal.
  std::string wider = std::regex_replace(role, std::regex("NAME"), "wider") +
                      "- {apiGroups: [\"\"], resources: [secrets], verbs: [list]}\n";
  auto refused = as_operator("wider.yaml", wider);
  EXPECT_NE(refused.exit_code, 0);
  // This wording sets the escalation check apart from a plain refusal to create cluster roles.
  EXPECT_NE(refused.err.find("attempting to grant RBAC permissions not currently held"), std::string::npos)
      << refused.err;
  // Removes the two objects that were accepted; the refused ones were not stored. The result is
  // ignored because a failed create above has already been reported and leaves nothing to delete.
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"ClusterRoleBinding", "kessaro-svc-kessaro-lumora"}, {"ClusterRole", S(api::BackupDriverRoleName)}}) {
    (void)sim_->store().Delete("rbac.authorization.k8s.io/v1", kind, "", name);
  }
}

}  // namespace
}  // namespace kl::e2e
