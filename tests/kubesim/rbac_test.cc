// RBAC as kubesim enforces it: rule matching against Roles, ClusterRoles and their bindings, the real
// 403 texts, ClusterRole aggregation, escalation checks, impersonation and service-account tokens.
#include <gtest/gtest.h>

#include <thread>

#include "kubesim/object_meta.h"
#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

// Requests from differently privileged users go to a kubesim server seeded with this policy, and
// the tests compare status codes and exact refusal texts. RbacTest starts one server per test, so
// roles, tokens and deny rules added by one test do not reach another. Within a test the order
// matters: steps create roles, bindings or tokens, probe them, then often delete something and
// probe again. Eventually bridges the changes that background work in the server makes after a
// write has returned. RbacOffTest starts its own server with authorization switched off and no
// seeded policy.
const char* kPolicy = R"(
apiVersion: v1
kind: Namespace
metadata: {name: dev}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: builder, namespace: dev}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: allowed, namespace: dev}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: cm-reader}
rules: [{apiGroups: [""], resources: [configmaps], verbs: [get, list]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: readers}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cm-reader}
subjects: [{kind: Group, name: readers}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: cm-watcher}
rules: [{apiGroups: [""], resources: [configmaps], verbs: [watch]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: watchers}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cm-watcher}
subjects: [{kind: User, name: watcher}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: one-cm, namespace: dev}
rules:
- {apiGroups: [""], resources: [configmaps], resourceNames: [allowed], verbs: [get, list]}
- {apiGroups: [apps], resources: [deployments/status], verbs: [get]}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: alice-one, namespace: dev}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: one-cm}
subjects: [{kind: User, name: alice}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: cm-writer}
rules: [{apiGroups: [""], resources: [configmaps], verbs: [create, update, patch, delete]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: builder-writes, namespace: dev}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cm-writer}
subjects: [{kind: ServiceAccount, name: builder}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: paths}
rules: [{nonResourceURLs: [/metrics, /logs/*], verbs: [get]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: alice-paths}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: paths}
subjects: [{kind: User, name: alice}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: broken, namespace: dev}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: missing}
subjects: [{kind: User, name: carol}]
)";

class RbacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer::Options o;
    // The seed gives alice get and list on one named ConfigMap, while the readers group may get
    // and list ConfigMaps in all namespaces. The builder subject carries no namespace, so it is
    // taken from its binding, dev. Carol's binding points at a ClusterRole that does not exist,
    // which must end in a refusal and not in a failure of the server.
    o.seed_yaml = {kPolicy};
    ts_ = TestServer::Start(o);
  }
  std::unique_ptr<TestServer> ts_;
};

// Polls for up to 5 s.
template <class F>
bool Eventually(F f) {
  // The condition runs up to 101 times, so it must stand being repeated. The 5 s count the sleeps
  // alone; slow calls to the condition lengthen the wait.
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more try after the last sleep catches a change that arrived during it.
  return f();
}

// Each row is one request by one identity, checked against the seeded policy. Apart from the
// ConfigMaps the POST rows may create, the rows leave the server's objects alone, so they hardly
// depend on their order.
TEST_F(RbacTest, RequestsAreAllowedOrRefusedAsTheBindingsSay) {
  std::string sa = ts_->ServiceAccountToken("dev", "builder");
  struct Case {
    std::string who;  // user name (a token is made for it) or "sa"
    std::vector<std::string> groups;
    std::string method;
    std::string path;
    // A 404 here means that authorization passed and the target was then not found. That is how
    // the table tells deployments/status, which alice may get, from the deployment itself, where
    // she gets 403, although neither exists.
    long status;
    std::string message;  // for 403
  };
  const std::string cm = "/api/v1/namespaces/dev/configmaps";
  // The verb comes from the request and not just from the HTTP method: GET on a named object is
  // get, on a collection list, and with watch=true watch. Hence reader, holding get and list, is
  // refused the watch, while watcher is refused the plain list. The timeoutSeconds=1 ends the
  // granted watch so that the call returns.
  const std::vector<Case> cases = {
      {"alice", {}, "GET", cm + "/allowed", 200, ""},
      {"alice", {}, "GET", cm + "/other", 403,
       R"(configmaps "other" is forbidden: User "alice" cannot get resource "configmaps" in API group "" in the namespace "dev")"},
      {"alice", {}, "GET", cm, 403,
       R"(configmaps is forbidden: User "alice" cannot list resource "configmaps" in API group "" in the namespace "dev")"},
      // A list naming one object by field selector is authorized for that name.
      {"alice", {}, "GET", cm + "?fieldSelector=metadata.name%3Dallowed", 200, ""},
      {"alice", {}, "GET", "/apis/apps/v1/namespaces/dev/deployments/web/status", 404, ""},
      {"alice", {}, "GET", "/apis/apps/v1/namespaces/dev/deployments/web", 403,
       R"(deployments.apps "web" is forbidden: User "alice" cannot get resource "deployments" in API group "apps" in the namespace "dev")"},
      {"alice", {}, "GET", "/metrics", 404, ""},
      {"alice", {}, "GET", "/logs/kubelet", 404, ""},
      {"bob", {}, "GET", "/metrics", 403, R"(forbidden: User "bob" cannot get path "/metrics")"},
      {"bob", {}, "GET", "/apis", 200, ""},  // discovery for every authenticated user
      {"bob", {}, "GET", "/api/v1/namespaces", 403,
       R"(namespaces is forbidden: User "bob" cannot list resource "namespaces" in API group "" at the cluster scope)"},
      {"bob", {}, "GET", "/api/v1/namespaces/dev", 403,
       R"(namespaces "dev" is forbidden: User "bob" cannot get resource "namespaces" in API group "" in the namespace "dev")"},
      {"reader", {"readers"}, "GET", "/api/v1/configmaps", 200, ""},
      {"reader", {"readers"}, "GET", cm + "?watch=true&timeoutSeconds=1", 403,
       R"(configmaps is forbidden: User "reader" cannot watch resource "configmaps" in API group "" in the namespace "dev")"},
      {"reader", {"readers"}, "DELETE", cm + "/allowed", 403,
       R"(configmaps "allowed" is forbidden: User "reader" cannot delete resource "configmaps" in API group "" in the namespace "dev")"},
      {"watcher", {}, "GET", cm + "?watch=true&timeoutSeconds=1", 200, ""},
      {"watcher", {}, "GET", cm, 403,
       R"(configmaps is forbidden: User "watcher" cannot list resource "configmaps" in API group "" in the namespace "dev")"},
      {"sa", {}, "POST", cm, 201, ""},
      {"sa", {}, "POST", "/api/v1/namespaces/default/configmaps", 403,
       R"(configmaps is forbidden: User "system:serviceaccount:dev:builder" cannot create resource "configmaps" in API group "" in the namespace "default")"},
      {"carol", {}, "GET", cm + "/allowed", 403,
       R"(configmaps "allowed" is forbidden: User "carol" cannot get resource "configmaps" in API group "" in the namespace "dev": RBAC: clusterrole.rbac.authorization.k8s.io "missing" not found)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    // A user is added anew for each row, even when the name repeats, and the row uses the token
    // from its own call. The service account's token was fetched once before the loop.
    Api api(*ts_, c.who == "sa" ? sa : ts_->AddUser(c.who, c.groups));
    // The counter moves on for POST rows alone, giving made-0 and made-1. The second argument
    // stays empty because one row posts to dev and the other to default.
    std::string body = c.method == "POST" ? ConfigMap("made-" + std::to_string(n++), "").dump() : "";
    auto r = api.Call(c.method, c.path, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals are compared in full, since clients see this text. For other statuses the row's
    // message is empty and goes unchecked.
    if (c.status == 403) {
      EXPECT_EQ(r.object.value("message", ""), c.message);
      EXPECT_EQ(r.object.value("reason", ""), "Forbidden");
      EXPECT_EQ(r.object.value("code", 0), 403);
    }
  }
}

// An aggregated role starts with no rules and takes on those of the ClusterRoles whose labels
// match its selector. Dave is bound to the aggregated role alone, so his access shows when rules
// arrive and when they go.
TEST_F(RbacTest, AggregatedClusterRoleFollowsTheRolesItSelects) {
  Api admin(*ts_);
  Api dave(*ts_, ts_->AddUser("dave"));
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/clusterroles",
                       json::parse(R"({"metadata":{"name":"agg"},"aggregationRule":{"clusterRoleSelectors":[
                         {"matchLabels":{"example.com/agg":"true"}}]},"rules":[]})"))
                .status,
            201);
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
                       json::parse(R"({"metadata":{"name":"dave-agg"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
                         "kind":"ClusterRole","name":"agg"},"subjects":[{"kind":"User","name":"dave"}]})"))
                .status,
            201);
  const std::string path = "/api/v1/namespaces/dev/configmaps/allowed";
  // No role carries the label yet, so the binding exists but grants nothing.
  EXPECT_EQ(dave.Get(path).status, 403);
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/clusterroles",
                       json::parse(R"({"metadata":{"name":"part","labels":{"example.com/agg":"true"}},
                         "rules":[{"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}]})"))
                .status,
            201);
  // Creating the labelled role returns before its rules must have reached the aggregated one, so
  // the effect is polled for.
  EXPECT_TRUE(Eventually([&] { return dave.Get(path).status == 200; })) << "the aggregated role gained the rule";
  auto agg = admin.Get("/apis/rbac.authorization.k8s.io/v1/clusterroles/agg");
  // The rules are written into the aggregated role itself, so reading it shows what it grants. The
  // check is made after dave gained access, when the copy must already have happened.
  EXPECT_EQ(agg.object["rules"], json::parse(R"([{"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}])"));
  ASSERT_EQ(admin.Delete("/apis/rbac.authorization.k8s.io/v1/clusterroles/part").status, 200);
  EXPECT_TRUE(Eventually([&] { return dave.Get(path).status == 403; })) << "and lost it with the selected role";
  // The bootstrap admin/edit/view roles are aggregated the same way.
  auto view = admin.Get("/apis/rbac.authorization.k8s.io/v1/clusterroles/view");
  EXPECT_NE(view.body.find("configmaps"), std::string::npos) << view.body;
}

TEST_F(RbacTest, RolesAndBindingsCannotGrantMoreThanTheWriterHolds) {
  Api admin(*ts_);
  // This role lets eve create roles and bindings in dev, but the other rights she holds there are
  // just get and list on ConfigMaps. It has neither the escalate nor the bind verb, so what she
  // writes is measured against those rights.
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/namespaces/dev/roles",
                       json::parse(R"({"metadata":{"name":"rbac-admin"},"rules":[
                         {"apiGroups":["rbac.authorization.k8s.io"],"resources":["roles","rolebindings"],"verbs":["create"]},
                         {"apiGroups":[""],"resources":["configmaps"],"verbs":["get","list"]}]})"))
                .status,
            201);
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/namespaces/dev/rolebindings",
                       json::parse(R"({"metadata":{"name":"eve"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
                         "kind":"Role","name":"rbac-admin"},"subjects":[{"kind":"User","name":"eve"}]})"))
                .status,
            201);
  // The extra group is there to show up in the refusal, where it precedes the system:authenticated
  // group that the server adds.
  Api eve(*ts_, ts_->AddUser("eve", {"team"}));
  const std::string roles = "/apis/rbac.authorization.k8s.io/v1/namespaces/dev/roles";
  // One rule asks for two resources. Eve already holds the ConfigMap half, so the message must
  // list secrets alone: the rule is split up and compared piece by piece.
  auto refused = eve.Post(roles, json::parse(R"({"metadata":{"name":"more"},"rules":[
                            {"apiGroups":[""],"resources":["configmaps","secrets"],"verbs":["get","list"]}]})"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.object.value("message", ""),
            "roles.rbac.authorization.k8s.io \"more\" is forbidden: user \"eve\" (groups=[\"team\" \"system:authenticated\"]) "
            "is attempting to grant RBAC permissions not currently held:\n"
            "{APIGroups:[\"\"], Resources:[\"secrets\"], Verbs:[\"get\" \"list\"]}");
  // Get on its own is a subset of the get and list she holds, so this role may be created.
  EXPECT_EQ(eve.Post(roles, json::parse(R"({"metadata":{"name":"same"},"rules":[
                       {"apiGroups":[""],"resources":["configmaps"],"verbs":["get"]}]})"))
                .status,
            201);
  // Binding is checked like writing a role: the rules of the role referred to count, although eve
  // would not be writing those rules herself.
  auto bind_admin = eve.Post("/apis/rbac.authorization.k8s.io/v1/namespaces/dev/rolebindings",
                             json::parse(R"({"metadata":{"name":"up"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
                               "kind":"ClusterRole","name":"cluster-admin"},"subjects":[{"kind":"User","name":"eve"}]})"));
  EXPECT_EQ(bind_admin.status, 403);
  EXPECT_NE(bind_admin.object.value("message", "").find("is attempting to grant RBAC permissions not currently held"),
            std::string::npos);
  // This needs the role "same" created above. Its rules are within eve's own, and it does not
  // matter that the subject is another user, for whom the test never makes a token.
  EXPECT_EQ(eve.Post("/apis/rbac.authorization.k8s.io/v1/namespaces/dev/rolebindings",
                     json::parse(R"({"metadata":{"name":"ok"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
                       "kind":"Role","name":"same"},"subjects":[{"kind":"User","name":"frank"}]})"))
                .status,
            201)
      << "a role whose rules eve holds may be bound";
}

TEST_F(RbacTest, ImpersonationNeedsTheImpersonateVerb) {
  Api admin(*ts_);
  // Impersonation is an ordinary RBAC rule on the resource users, and resourceNames narrows it to
  // alice. It has to be bound cluster-wide, as users belong to no namespace.
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/clusterroles",
                       json::parse(R"({"metadata":{"name":"as-alice"},"rules":[
                         {"apiGroups":[""],"resources":["users"],"verbs":["impersonate"],"resourceNames":["alice"]}]})"))
                .status,
            201);
  ASSERT_EQ(admin.Post("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
                       json::parse(R"({"metadata":{"name":"imp"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",
                         "kind":"ClusterRole","name":"as-alice"},"subjects":[{"kind":"User","name":"imp"}]})"))
                .status,
            201);
  // Sends a GET with extra headers, built on the plain HTTP helper so that the Impersonate headers
  // can be added. The server's own CA is passed along to verify its certificate.
  auto call = [&](const std::string& token, std::vector<kl::net::Header> headers, const std::string& path) {
    kl::testing::HttpOptions o;
    o.ca_pem = ts_->CaPem();
    o.bearer_token = token;
    for (auto& h : headers) o.headers.push_back(h.name + ": " + h.value);
    return kl::testing::Http("GET", ts_->Url() + path, "", o);
  };
  std::string imp = ts_->AddUser("imp");
  auto as_alice = call(imp, {{"Impersonate-User", "alice"}}, "/api/v1/namespaces/dev/configmaps/allowed");
  // The user imp has no right to ConfigMaps, so the 200 can come only from alice's role.
  EXPECT_EQ(as_alice.status, 200) << as_alice.body;
  // The refusal concerns the impersonation, not the ConfigMap: it names imp and the users
  // resource, and the request never runs as bob.
  auto as_bob = call(imp, {{"Impersonate-User", "bob"}}, "/api/v1/namespaces/dev/configmaps/allowed");
  EXPECT_EQ(as_bob.status, 403);
  EXPECT_EQ(json::parse(as_bob.body).value("message", ""),
            R"(users "bob" is forbidden: User "imp" cannot impersonate resource "users" in API group "" at the cluster scope)");
  // Each impersonated group needs a permission of its own. Being allowed to act as alice does not
  // carry over to system:masters, and one refused header fails the whole request.
  auto with_group = call(imp, {{"Impersonate-User", "alice"}, {"Impersonate-Group", "system:masters"}}, "/api/v1/namespaces");
  EXPECT_EQ(with_group.status, 403);
  // The body is searched as raw JSON text, in which the quotes inside the message are escaped with
  // backslashes.
  EXPECT_NE(with_group.body.find(R"(groups \"system:masters\" is forbidden)"), std::string::npos) << with_group.body;
  // The admin may impersonate anyone; the request then has the impersonated user's rights.
  auto admin_as = call(ts_->AdminToken(), {{"Impersonate-User", "alice"}}, "/api/v1/namespaces/dev/configmaps");
  // Alice may list ConfigMaps only when the list names "allowed", so this plain list fails
  // although the admin's token was sent.
  EXPECT_EQ(admin_as.status, 403);
  EXPECT_NE(admin_as.body.find(R"(User \"alice\" cannot list)"), std::string::npos);
  // The lambda above sends GET requests only, so the options for this POST are filled in by hand.
  kl::testing::HttpOptions o;
  o.ca_pem = ts_->CaPem();
  o.bearer_token = ts_->AdminToken();
  o.headers = {"Impersonate-User: system:serviceaccount:dev:builder"};
  auto as_sa = kl::testing::Http("POST", ts_->Url() + "/apis/authentication.k8s.io/v1/selfsubjectreviews", "{}", o);
  EXPECT_EQ(as_sa.status, 201);
  // No group header was sent. The service account's groups follow from its user name, with the
  // namespace group taken from the "dev" part.
  EXPECT_EQ(json::parse(as_sa.body)["status"]["userInfo"]["groups"],
            json::parse(R"(["system:serviceaccounts","system:serviceaccounts:dev","system:authenticated"])"));
  EXPECT_EQ(call(imp, {{"Impersonate-Group", "g"}}, "/api").status, 500) << "a group without a user";
}

TEST_F(RbacTest, ServiceAccountTokensFromTokenRequestsAndSecrets) {
  Api admin(*ts_);
  const std::string token_path = "/api/v1/namespaces/dev/serviceaccounts/builder/token";
  auto issued = admin.Post(token_path, json::parse(R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest",
                                                     "spec":{"expirationSeconds":1200}})"));
  ASSERT_EQ(issued.status, 201) << issued.body;
  EXPECT_EQ(issued.object["spec"]["expirationSeconds"], 1200);
  // The request named no audience, so the server filled in its own default, which is also the one
  // it accepts for API calls.
  EXPECT_EQ(issued.object["spec"]["audiences"], json::array({"https://kubernetes.default.svc.cluster.local"}));
  std::string token = issued.object["status"].value("token", "");
  // This client is kept until the end of the test, where deleting the account must make its token
  // useless.
  Api sa(*ts_, token);
  EXPECT_EQ(sa.Post("/api/v1/namespaces/dev/configmaps", ConfigMap("by-token", "dev")).status, 201);
  auto who = sa.Post("/apis/authentication.k8s.io/v1/selfsubjectreviews", json::object());
  EXPECT_EQ(who.object["status"]["userInfo"]["username"], "system:serviceaccount:dev:builder") << who.body;
  EXPECT_EQ(who.object["status"]["userInfo"]["groups"],
            json::parse(R"(["system:serviceaccounts","system:serviceaccounts:dev","system:authenticated"])"));

  // The admin endpoint mints the same tokens for scripts driving the binary.
  auto minted = admin.Post("/kubesim/admin/token", {{"namespace", "dev"}, {"name", "builder"}});
  ASSERT_EQ(minted.status, 200) << minted.body;
  // The kubeconfig comes back with the token already inside, so a script can use it as it stands.
  EXPECT_NE(minted.object.value("kubeconfig", "").find(minted.object.value("token", "")), std::string::npos);
  EXPECT_EQ(Api(*ts_, minted.object.value("token", "")).Post("/api/v1/namespaces/dev/configmaps", ConfigMap("minted", "dev")).status,
            201);
  EXPECT_EQ(admin.Post("/kubesim/admin/token", {{"namespace", "dev"}, {"name", "nobody"}}).status, 404);

  struct Refusal {
    std::string path;
    json body;
    long status;
    std::string message;
  };
  // 500 s is below the minimum of 10 minutes, or 600 s, while the 1200 s asked for above pass. The
  // message shows an empty name because the request body has none.
  for (const auto& c : std::vector<Refusal>{
           {token_path, json::parse(R"({"spec":{"expirationSeconds":500}})"), 422,
            R"(TokenRequest.authentication.k8s.io "" is invalid: spec.expirationSeconds: Invalid value: 500: may not specify a duration less than 10 minutes)"},
           {"/api/v1/namespaces/dev/serviceaccounts/nobody/token", json::object(), 404,
            R"(serviceaccounts "nobody" not found)"},
       }) {
    auto r = admin.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.object.value("message", ""), c.message);
  }
  // A token for another audience does not authenticate here.
  auto other = admin.Post(token_path, json::parse(R"({"spec":{"audiences":["vault"]}})"));
  // Discovery under /api makes a good probe for tokens: authenticated users may read it without
  // further rights, so 401 here points at the token and not at a missing permission.
  EXPECT_EQ(Api(*ts_, other.object["status"].value("token", "")).Get("/api").status, 401);
  // A token bound to a Secret dies with it; every token of an account dies with the account.
  ASSERT_EQ(admin.Post("/api/v1/namespaces/dev/secrets", json::parse(R"({"metadata":{"name":"anchor"}})")).status, 201);
  auto bound = admin.Post(token_path, json::parse(R"({"spec":{"boundObjectRef":{"kind":"Secret","apiVersion":"v1","name":"anchor"}}})"));
  Api bound_api(*ts_, bound.object["status"].value("token", ""));
  // The token has to work first, otherwise the 401 after the deletion would prove nothing.
  EXPECT_EQ(bound_api.Get("/api").status, 200);
  ASSERT_EQ(admin.Delete("/api/v1/namespaces/dev/secrets/anchor").status, 200);
  // No polling is needed here: the token must be refused as soon as the Secret's deletion has
  // returned.
  EXPECT_EQ(bound_api.Get("/api").status, 401);

  // The token controller fills service-account-token Secrets.
  ASSERT_EQ(admin.Post("/api/v1/namespaces/dev/secrets",
                       json::parse(R"({"metadata":{"name":"builder-token","annotations":{
                         "kubernetes.io/service-account.name":"builder"}},"type":"kubernetes.io/service-account-token"})"))
                .status,
            201);
  json secret;
  // The token is added after the Secret has been created, so the test polls for it. The last
  // answer is kept outside the lambda, both for the failure output and for the checks that follow.
  ASSERT_TRUE(Eventually([&] {
    secret = admin.Get("/api/v1/namespaces/dev/secrets/builder-token").object;
    return secret.contains("data") && secret["data"].contains("token");
  })) << secret.dump();
  EXPECT_EQ(secret["data"]["namespace"], "ZGV2");  // "dev"
  EXPECT_EQ(secret["data"]["ca.crt"], Base64Encode(ts_->CaPem()));
  EXPECT_FALSE(secret["metadata"]["annotations"].value("kubernetes.io/service-account.uid", "").empty());
  // Secret data is base64 on the wire, so it is decoded once to get the bearer token itself. A
  // failed decode gives an empty optional, which must be ruled out before it is dereferenced.
  auto legacy = Base64Decode(secret["data"]["token"].get<std::string>());
  ASSERT_TRUE(legacy.has_value());
  Api legacy_api(*ts_, *legacy);
  EXPECT_EQ(legacy_api.Post("/api/v1/namespaces/dev/configmaps", ConfigMap("by-secret", "dev")).status, 201);
  ASSERT_EQ(admin.Delete("/api/v1/namespaces/dev/secrets/builder-token").status, 200);
  EXPECT_EQ(legacy_api.Get("/api").status, 401);
  // The first token was bound to no Secret, so only the loss of the account can end it.
  ASSERT_EQ(admin.Delete("/api/v1/namespaces/dev/serviceaccounts/builder").status, 200);
  EXPECT_EQ(sa.Get("/api").status, 401);
}

TEST_F(RbacTest, AccessReviewsAnswerForTheCaller) {
  Api alice(*ts_, ts_->AddUser("alice"));
  // Wraps the attributes in a spec and posts them as the given user. The answer concerns that same
  // user, so no subject is passed.
  auto review = [&](const Api& api, const json& attrs) {
    return api.Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", {{"spec", attrs}});
  };
  auto yes = review(alice, json::parse(R"({"resourceAttributes":{"namespace":"dev","verb":"get","resource":"configmaps","name":"allowed"}})"));
  // The review is created whatever its answer is; the verdict stands in status.allowed, not in the
  // HTTP status.
  EXPECT_EQ(yes.status, 201);
  EXPECT_EQ(yes.object["status"]["allowed"], true);
  // The reason names the binding as name/namespace, here alice-one in dev, followed by the role
  // and the subject that matched.
  EXPECT_EQ(yes.object["status"].value("reason", ""), R"(RBAC: allowed by RoleBinding "alice-one/dev" of Role "one-cm" to User "alice")");
  auto no = review(alice, json::parse(R"({"resourceAttributes":{"namespace":"dev","verb":"delete","resource":"configmaps"}})"));
  EXPECT_EQ(no.object["status"]["allowed"], false);
  auto path = review(alice, json::parse(R"({"nonResourceAttributes":{"path":"/metrics","verb":"get"}})"));
  EXPECT_EQ(path.object["status"]["allowed"], true);
  // A spec with neither resource nor path attributes asks nothing and is invalid.
  EXPECT_EQ(review(alice, json::object()).status, 422);
  // Deny rules are explicit refusals.
  ts_->Deny({.user = "alice", .verb = "get", .resource = "configmaps"});
  auto denied = review(alice, json::parse(R"({"resourceAttributes":{"namespace":"dev","verb":"get","resource":"configmaps","name":"allowed"}})"));
  EXPECT_EQ(denied.object["status"]["allowed"], false);
  EXPECT_EQ(denied.object["status"]["denied"], true);
  // Rules reviews list what the caller holds in a namespace.
  auto rules = alice.Post("/apis/authorization.k8s.io/v1/selfsubjectrulesreviews", {{"spec", {{"namespace", "dev"}}}});
  // The seeded role's rule is still listed although the deny rule now refuses get: the listing is
  // not an exact forecast of what a request will meet.
  EXPECT_NE(rules.body.find(R"("resourceNames":["allowed"])"), std::string::npos) << rules.body;
}

TEST(RbacOffTest, WithoutAuthorizationEveryUserMayDoEverythingButWhatDenyRulesRefuse) {
  TestServer::Options o;
  o.authorization = false;
  auto ts = TestServer::Start(o);
  Api bob(*ts, ts->AddUser("bob"));
  // Bob has no binding, so this create passes only because authorization is off. It also makes
  // sure the object exists, so the 403 below cannot be mistaken for a missing one.
  EXPECT_EQ(bob.Post("/api/v1/namespaces/default/configmaps", ConfigMap("c")).status, 201);
  ts->Deny({.user = "bob", .verb = "get", .resource = "configmaps"});
  EXPECT_EQ(bob.Get("/api/v1/namespaces/default/configmaps/c").status, 403);
}

}  // namespace
}  // namespace kl::kubesim::testing
