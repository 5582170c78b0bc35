// Error shapes, authentication, authorisation and bad input, checked over raw HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "tests/kubesim/api_client.h"

namespace kl::kubesim::testing {
namespace {

// Drives a kubesim server over HTTPS and compares its refusals with exact statuses, reasons and
// messages. The fixture starts a new server for each test, so stored objects, deny rules, injected
// faults and request counts do not carry over between tests. Most requests go through the admin
// client api_, while other identities get their own Api or hand-built options. ExpectStatus checks
// a complete failure object, and the bad-input table matches only the start of each message. The
// later tests also steer the server itself, through TestServer methods and through its admin
// endpoints.
const char* kCms = "/api/v1/namespaces/default/configmaps";

class ApiErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed defines the Widget resource, without which the example.com paths used below would
    // not exist.
    ts_ = TestServer::Start({.seed_yaml = {kWidgetCrd}});
    api_ = std::make_unique<Api>(*ts_);
  }
  // Declared before api_ so that it is destroyed after it: members go in reverse order, and api_
  // holds a reference to this server.
  std::unique_ptr<TestServer> ts_;
  std::unique_ptr<Api> api_;
};

// Checks every field of a failure answer. The code is compared twice, once as the HTTP status and
// once inside the body, because the two are sent separately and could differ.
void ExpectStatus(const Reply& r, int code, const std::string& reason, const std::string& message) {
  EXPECT_EQ(r.status, code) << r.body;
  // value() throws on anything but an object, so stop here first. The fatal assertion leaves only
  // this helper; the calling test carries on.
  ASSERT_TRUE(r.object.is_object()) << r.body;
  EXPECT_EQ(r.object.value("kind", ""), "Status");
  EXPECT_EQ(r.object.value("apiVersion", ""), "v1");
  EXPECT_EQ(r.object.value("status", ""), "Failure");
  EXPECT_EQ(r.object.value("code", 0), code);
  EXPECT_EQ(r.object.value("reason", ""), reason);
  EXPECT_EQ(r.object.value("message", ""), message);
}

TEST_F(ApiErrorsTest, MissingAndDuplicateObjects) {
  auto missing = api_->Get("/api/v1/namespaces/default/secrets/x");
  ExpectStatus(missing, 404, "NotFound", R"(secrets "x" not found)");
  // Compares the whole details object, so an extra key, such as a group for this core resource,
  // would fail too.
  EXPECT_EQ(missing.object["details"], (json{{"name", "x"}, {"kind", "secrets"}}));

  json deploy = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "x"}}}, {"spec", {{"replicas", 1}}}};
  EXPECT_EQ(api_->Post("/apis/apps/v1/namespaces/default/deployments", deploy).status, 201);
  auto dup = api_->Post("/apis/apps/v1/namespaces/default/deployments", deploy);
  // A resource in a named group appears as resource.group, here deployments.apps, while the core
  // secrets above appear bare.
  ExpectStatus(dup, 409, "AlreadyExists", R"(deployments.apps "x" already exists)");
  EXPECT_EQ(dup.object["details"]["group"], "apps");

  // The body names the same absent namespace as the path, so the answer is about the namespace
  // being missing and not about a mismatch between the two.
  ExpectStatus(api_->Post("/api/v1/namespaces/nope/configmaps", ConfigMap("c", "nope")), 404, "NotFound",
               R"(namespaces "nope" not found)");
}

TEST_F(ApiErrorsTest, StaleResourceVersionConflicts) {
  auto created = api_->Post("/api/v1/namespaces/default/secrets",
                            {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "x"}}}, {"stringData", {{"a", "b"}}}});
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.object["data"]["a"], "Yg==") << "stringData is stored base64-encoded";
  // Both copies carry the resourceVersion from the create. Storing fresh moves the server's
  // version on, so the later PUT of stale arrives with an outdated one and must get 409.
  json stale = created.object;
  json fresh = created.object;
  fresh["data"]["c"] = "ZA==";
  ASSERT_EQ(api_->Put("/api/v1/namespaces/default/secrets/x", fresh).status, 200);
  stale["data"]["e"] = "Zg==";
  ExpectStatus(api_->Put("/api/v1/namespaces/default/secrets/x", stale), 409, "Conflict",
               R"(Operation cannot be fulfilled on secrets "x": the object has been modified; please apply your changes to the latest version and try again)");
  // Without a resourceVersion a ConfigMap-like built-in updates unconditionally; a CR refuses.
  stale["metadata"].erase("resourceVersion");
  EXPECT_EQ(api_->Put("/api/v1/namespaces/default/secrets/x", stale).status, 200);
  json w = {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w1"}}}};
  ASSERT_EQ(api_->Post("/apis/example.com/v1/namespaces/default/widgets", w).status, 201);
  // The body is the one used for the create and has never held a resourceVersion, which is what
  // the 422 message asks for.
  ExpectStatus(api_->Put("/apis/example.com/v1/namespaces/default/widgets/w1", w), 422, "Invalid",
               R"(Widget.example.com "w1" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be specified for an update)");
}

// One row of the bad-input table: a request and the refusal expected for it. The body is a
// std::string because some rows build theirs at run time; the other texts are literals.
struct BadInputCase {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  const char* content_type;
  int code;
  const char* reason;
  // Matched only at the start of the message, so a row can leave out the detail that follows, such
  // as the parser's own wording.
  const char* message_prefix;
};

TEST_F(ApiErrorsTest, BadInputGetsTheServersStatus) {
  // The oversized row carries 3 * 1024 * 1024 = 3145728 letters, exactly the limit in its message,
  // so the JSON around them pushes the body over. The selector rows are percent-encoded:
  // a%20in%20b reads "a in b", which lacks the parenthesised value list that "in" needs.
  const std::vector<BadInputCase> cases = {
      {"malformed json", "POST", "/api/v1/namespaces/default/configmaps", "{not json", "application/json", 400,
       "BadRequest", "couldn't get version/kind; json parse error"},
      {"malformed yaml", "POST", "/api/v1/namespaces/default/configmaps", "a: [b", "application/yaml", 400,
       "BadRequest", "error converting YAML to JSON"},
      {"wrong kind", "POST", "/api/v1/namespaces/default/secrets", ConfigMap("c").dump(), "application/json", 400,
       "BadRequest", "the object provided is unrecognized (must be of type Secret)"},
      {"no name", "POST", "/api/v1/namespaces/default/configmaps", R"({"apiVersion":"v1","kind":"ConfigMap"})",
       "application/json", 422, "Invalid",
       R"(ConfigMap "" is invalid: metadata.name: Required value: name or generateName is required)"},
      {"resourceVersion on create", "POST", "/api/v1/namespaces/default/configmaps",
       R"({"metadata":{"name":"a","resourceVersion":"5"}})", "application/json", 500, "",
       "resourceVersion should not be set on objects to be created"},
      {"namespace mismatch", "POST", "/api/v1/namespaces/default/configmaps", ConfigMap("c", "other").dump(),
       "application/json", 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"oversized", "POST", "/api/v1/namespaces/default/configmaps",
       R"({"metadata":{"name":"big"},"data":{"x":")" + std::string(3 * 1024 * 1024, 'a') + R"("}})",
       "application/json", 413, "RequestEntityTooLarge", "Request entity too large: limit is 3145728"},
      {"strategic merge on a custom resource", "PATCH", "/apis/example.com/v1/namespaces/default/widgets/w",
       "{}", "application/strategic-merge-patch+json", 415, "UnsupportedMediaType",
       "the body of the request was in an unknown format"},
      {"bad label selector", "GET", "/api/v1/configmaps?labelSelector=a%20in%20b", "", "", 400, "BadRequest",
       "unable to parse requirement"},
      {"unsupported field selector", "GET", "/api/v1/configmaps?fieldSelector=spec.foo%3Dx", "", "", 400,
       "BadRequest", "field label not supported: spec.foo"},
      {"force on a merge patch", "PATCH", "/api/v1/namespaces/default/configmaps/x?force=true", "{}",
       "application/merge-patch+json", 422, "Invalid", "PatchOptions.meta.k8s.io \"\" is invalid: force"},
  };
  // The strategic merge row patches this widget. With it in place, the 415 is about the patch
  // format and cannot be confused with a missing object.
  ASSERT_EQ(api_->Post("/apis/example.com/v1/namespaces/default/widgets",
                       {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}})
                .status,
            201);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api_->Call(c.method, c.path, c.body, c.content_type);
    // Cut to 300 characters to keep failure output readable when a body is large.
    EXPECT_EQ(r.status, c.code) << r.body.substr(0, 300);
    // Fatal in the test body itself, so one non-JSON answer ends the loop and the remaining rows
    // do not run.
    ASSERT_TRUE(r.object.is_object()) << r.body.substr(0, 300);
    EXPECT_EQ(r.object.value("kind", ""), "Status");
    EXPECT_EQ(r.object.value("reason", ""), c.reason);
    // rfind with position 0 can match only at the very start, so 0 means the message begins with
    // the prefix.
    EXPECT_EQ(r.object.value("message", "").rfind(c.message_prefix, 0), 0u) << r.object.value("message", "");
  }
  // Nothing half-written: only the widget exists besides the seed.
  EXPECT_TRUE(ts_->store().List("v1", "ConfigMap", "default").empty());
  // Unknown paths answer like a real server.
  auto unknown = api_->Get("/apis/nope.example.com/v1/things");
  EXPECT_EQ(unknown.status, 404);
  // This answer is plain text and not a Status object, so the raw body is compared and
  // ExpectStatus cannot be used.
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(ApiErrorsTest, AuthenticationAndAuthorisation) {
  Api nobody(*ts_, "wrong-token");
  auto r = nobody.Get("/api/v1/namespaces");
  ExpectStatus(r, 401, "Unauthorized", "Unauthorized");

  // Deny rules refuse even what RBAC allows (bob may do everything as a member of system:masters).
  std::string bob = ts_->AddUser("bob", {"team", "system:masters"});
  // The group is written "core" here and "" in the next rule; both match the core API group, which
  // the messages print as "".
  ts_->Deny({.user = "bob", .verb = "get", .group = "core", .resource = "secrets", .ns = "ns"});
  ts_->Deny({.user = "bob", .verb = "list", .group = "", .resource = "namespaces"});
  Api as_bob(*ts_, bob);
  // No secret x was created, so 403 instead of 404 shows that authorisation is decided before the
  // object is looked up.
  ExpectStatus(as_bob.Get("/api/v1/namespaces/ns/secrets/x"), 403, "Forbidden",
               R"(secrets "x" is forbidden: User "bob" cannot get resource "secrets" in API group "" in the namespace "ns")");
  ExpectStatus(as_bob.Get("/api/v1/namespaces"), 403, "Forbidden",
               R"(namespaces is forbidden: User "bob" cannot list resource "namespaces" in API group "" at the cluster scope)");
  EXPECT_EQ(as_bob.Get("/api/v1/namespaces/default/secrets/x").status, 404) << "other namespaces stay allowed";

  // Client certificates: CN is the user, O the groups.
  auto cert = ts_->ClientCert("carol", {"admins", "system:masters"});
  // Built by hand because Api always sends a bearer token, and here the certificate alone must
  // identify the user.
  kl::testing::HttpOptions o;
  o.ca_pem = ts_->CaPem();
  o.client_cert_pem = cert.cert_pem;
  o.client_key_pem = cert.key_pem;
  // Drops the requests logged so far, so the single GET below is the only entry and log[0] is
  // certain to be it.
  ts_->ClearRequests();
  auto by_cert = kl::testing::Http("GET", ts_->Url() + "/api/v1/namespaces/default", "", o);
  EXPECT_EQ(by_cert.status, 200);
  auto log = ts_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].user, "carol");
  EXPECT_EQ(log[0].verb, "get");
  EXPECT_EQ(log[0].resource, "namespaces");
  EXPECT_EQ(log[0].code, 200);
}

TEST_F(ApiErrorsTest, FaultsFailOrDelayTheNextMatchingRequests) {
  ASSERT_EQ(api_->Post("/api/v1/namespaces/default/configmaps", ConfigMap("c")).status, 201);
  ts_->InjectFault({.verb = "get", .resource = "configmaps", .name = "c", .count = 2, .status = 503});
  auto first = api_->Get("/api/v1/namespaces/default/configmaps/c");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.headers["retry-after"], "1");
  EXPECT_EQ(api_->Get("/api/v1/namespaces/default/configmaps/c").status, 503);
  EXPECT_EQ(api_->Get("/api/v1/namespaces/default/configmaps/c").status, 200) << "only two requests fail";
  // Over the admin endpoint, same effect.
  auto added = api_->Post("/kubesim/admin/faults", {{"verb", "create"}, {"resource", "configmaps"}, {"status", 409}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The fault was added without a count and hits one request. The repeat gets 201, which also
  // proves the refused create stored nothing.
  EXPECT_EQ(api_->Post("/api/v1/namespaces/default/configmaps", ConfigMap("d")).status, 409);
  EXPECT_EQ(api_->Post("/api/v1/namespaces/default/configmaps", ConfigMap("d")).status, 201);
  // The admin endpoint is refused to others.
  Api bob(*ts_, ts_->AddUser("bob"));
  EXPECT_EQ(bob.Post("/kubesim/admin/faults", {{"status", 500}}).status, 403);
  // Counters.
  EXPECT_EQ(ts_->Count("get", "configmaps"), 3);
  EXPECT_EQ(ts_->Writes("configmaps"), 3);
  auto counters = api_->Get("/kubesim/admin/counters");
  EXPECT_EQ(counters.object["get configmaps"], 3) << counters.body;
}

TEST_F(ApiErrorsTest, RestartKeepsOrLosesTheStoreOnTheSamePort) {
  ASSERT_EQ(api_->Post("/api/v1/namespaces/default/configmaps", ConfigMap("kept")).status, 201);
  std::string url = ts_->Url();
  ts_->Restart(true);
  // api_ keeps working across restarts only because address, CA and the token it copied when
  // constructed all stay valid.
  EXPECT_EQ(ts_->Url(), url);
  EXPECT_EQ(api_->Get("/api/v1/namespaces/default/configmaps/kept").status, 200);
  ts_->Restart(false);
  EXPECT_EQ(api_->Get("/api/v1/namespaces/default/configmaps/kept").status, 404);
  EXPECT_EQ(api_->Get("/api/v1/namespaces/default").status, 200) << "initial namespaces come back";

  // The same over the admin endpoint.
  ASSERT_EQ(api_->Post(kCms, ConfigMap("again")).status, 201);
  ASSERT_EQ(api_->Post("/kubesim/admin/restart?keepStore=false", json::object()).status, 200);
  long status = 0;
  // The restart may still be under way after its 200, so poll up to 100 times with 50 ms pauses,
  // about 5 s plus request time. Http is called directly because Api would record a test failure
  // for a connection refused while the server is down.
  for (int i = 0; i < 100 && status != 404; ++i) {
    kl::testing::HttpOptions o;
    o.ca_pem = ts_->CaPem();
    o.bearer_token = ts_->AdminToken();
    status = kl::testing::Http("GET", ts_->Url() + std::string(kCms) + "/again", "", o).status;
    if (status != 404) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 404) << "the restart dropped the store";
}

}  // namespace
}  // namespace kl::kubesim::testing
